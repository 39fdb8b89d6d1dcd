#include "ledger/wallet.h"

#include "ledger/atomicfile.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/textutil.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr mode_t kKeyFileMode = 0600;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The store as one operation sees it.
struct Store {
    std::vector<CWallet::account> accounts;
    std::string active;
    std::string creator;
};

bool readWholeFile(const char* path, std::string& text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

bool canOpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

using textutil::startsWith;
using textutil::trim;

// A key that reads back from the store exactly as written: not empty, no tab
// or line feed (they would split the line), and no blank at either end (the
// choice lines are trimmed when read, so such an id could never be chosen).
bool storable(const std::string& text) {
    return !text.empty() && text.find_first_of("\t\n") == std::string::npos && trim(text) == text;
}

// The legacy file: the texts after the first "private:" and the first
// "public:", each up to the next line feed, both required and not empty.
// Nothing is trimmed.
bool loadLegacy(std::string& privateKey, std::string& publicKey) {
    std::string text;
    if (!readWholeFile(CWallet::LEGACY_WALLET_FILE, text)) return false;
    const std::size_t p = text.find("private:");
    const std::size_t q = text.find("public:");
    if (p == std::string::npos || q == std::string::npos) return false;
    auto valueAfter = [&text](std::size_t start) {
        const std::size_t end = text.find('\n', start);
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    std::string priv = valueAfter(p + 8);
    std::string pub = valueAfter(q + 7);
    if (priv.empty() || pub.empty()) return false;
    privateKey = std::move(priv);
    publicKey = std::move(pub);
    return true;
}

bool saveLegacy(const std::string& privateKey, const std::string& publicKey) {
    return CAtomicFile::write(CWallet::LEGACY_WALLET_FILE, "private:" + privateKey + "\npublic:" + publicKey + "\n",
                              kKeyFileMode);
}

// Tab-separated fields: an empty field between two tabs counts, a tab that
// ends the line adds none.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    return fields;
}

void parseStore(const std::string& text, Store& store) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;

        if (startsWith(line, "active:")) {
            store.active = trim(std::string_view(line).substr(7));
        } else if (startsWith(line, "creator:")) {
            store.creator = trim(std::string_view(line).substr(8));
        } else if (startsWith(line, "wallet\t")) {
            const std::vector<std::string> fields = splitTabs(line);
            if (fields.size() < 5) continue;
            CWallet::account entry{fields[1], fields[2], fields[3], fields[4]};
            if (entry.id.empty()) entry.id = entry.publicKey;
            if (!entry.privateKey.empty() && !entry.publicKey.empty()) store.accounts.push_back(std::move(entry));
        }
    }
    if (!store.accounts.empty()) {
        if (store.active.empty()) store.active = store.accounts.front().id;
        if (store.creator.empty()) store.creator = store.accounts.front().id;
    }
}

// False (with an empty store) when the file cannot be opened.
bool loadStore(Store& store) {
    store = Store();
    std::string text;
    if (!readWholeFile(CWallet::WALLET_STORE_FILE, text)) return false;
    parseStore(text, store);
    return true;
}

std::string storeText(const Store& store) {
    std::string text = "active:" + store.active + "\ncreator:" + store.creator + "\n";
    for (const CWallet::account& entry : store.accounts)
        text += "wallet\t" + entry.id + "\t" + CWallet::safeLabel(entry.label) + "\t" + entry.privateKey + "\t" +
                entry.publicKey + "\n";
    return text;
}

// A store file that is there and not empty but yielded no account may be a
// damaged copy of real keys: it is moved to "wallets.dat.bad-<unix time>"
// (owner-only) rather than overwritten. False when it cannot be moved.
bool moveAsideAccountlessStore() {
    struct stat info {};
    if (::stat(CWallet::WALLET_STORE_FILE, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return true;
    const std::string base = std::string(CWallet::WALLET_STORE_FILE) + ".bad-" + std::to_string(std::time(nullptr));
    for (int n = 0; n < 1000; ++n) {
        const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        struct stat existing {};
        if (::lstat(name.c_str(), &existing) == 0 || errno != ENOENT) continue;
        if (::rename(CWallet::WALLET_STORE_FILE, name.c_str()) != 0) return false;
        if (::lstat(name.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) ::chmod(name.c_str(), kKeyFileMode);
        return true;
    }
    return false;
}

// Rewrites the store. hadAccounts tells whether the store this operation read
// held any account; when it did not, an old non-empty file is kept aside.
bool saveStore(const Store& store, bool hadAccounts) {
    if (!hadAccounts && !moveAsideAccountlessStore()) return false;
    return CAtomicFile::write(CWallet::WALLET_STORE_FILE, storeText(store), kKeyFileMode);
}

// The first account whose id equals x or, failing that for this account,
// whose public key does.
std::size_t findAccount(const Store& store, const std::string& x) {
    for (std::size_t i = 0; i < store.accounts.size(); ++i)
        if (store.accounts[i].id == x || store.accounts[i].publicKey == x) return i;
    return kNone;
}

bool namesAccount(const Store& store, const std::string& id) { return !id.empty() && findAccount(store, id) != kNone; }

// Before a store is written, a choice that names no account counts as empty:
// the active id takes activeFallback, the creator id the first account's id.
// Without this a dangling "active:" line would make every read fail and every
// start-up add another key.
void settleChoices(Store& store, const std::string& activeFallback) {
    if (!namesAccount(store, store.active)) store.active = activeFallback;
    if (!namesAccount(store, store.creator))
        store.creator = store.accounts.empty() ? std::string() : store.accounts.front().id;
}

// ensureWalletStore's work, leaving in store what the store file holds once it
// is done (so callers need not read it again).
bool ensureAndLoad(Store& store) {
    if (loadStore(store) && !store.accounts.empty()) return true;
    std::string privateKey, publicKey;
    // A legacy pair that the store could not hold as it is (a CRLF file, say)
    // stays in the legacy file only.
    if (!loadLegacy(privateKey, publicKey) || !storable(privateKey) || !storable(publicKey)) return false;
    Store fresh;
    fresh.accounts.push_back(CWallet::account{publicKey, "Main", privateKey, publicKey});
    fresh.active = publicKey;
    fresh.creator = publicKey;
    if (!saveStore(fresh, false)) {
        loadStore(store);
        return false;
    }
    store = std::move(fresh);
    return true;
}

bool readChosen(bool creator, std::string& privateKey, std::string& publicKey) {
    Store store;
    if (!ensureAndLoad(store)) return loadLegacy(privateKey, publicKey);
    const std::size_t index = findAccount(store, creator ? store.creator : store.active);
    if (index == kNone) return false;
    privateKey = store.accounts[index].privateKey;
    publicKey = store.accounts[index].publicKey;
    return true;
}

// setActiveAccount and setCreatorAccount: the account found by x becomes the
// creator (or the active) choice and the store is rewritten; a choice that
// names no account is settled as for every write, so the other choice falls
// back to the first account. The legacy file follows the active account once
// the store says so. False when x names no account or the store cannot be
// written.
bool chooseAccount(const std::string& x, bool creator) {
    Lock lock(CWallet::walletMutex());
    Store store;
    ensureAndLoad(store);
    const std::size_t index = findAccount(store, x);
    if (index == kNone) return false;
    const CWallet::account chosen = store.accounts[index];
    (creator ? store.creator : store.active) = chosen.id;
    // The choice just made names an account, so only the other one can fall back.
    settleChoices(store, store.accounts.front().id);
    if (!saveStore(store, true)) return false;
    if (!creator) saveLegacy(chosen.privateKey, chosen.publicKey);
    return true;
}

}  // namespace

std::recursive_mutex& CWallet::walletMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string CWallet::safeLabel(const std::string& label) {
    std::string cleaned(trim(label));
    for (char& c : cleaned)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return cleaned.empty() ? std::string("Account") : cleaned;
}

bool CWallet::ensureWalletStore() {
    Lock lock(walletMutex());
    Store store;
    return ensureAndLoad(store);
}

bool CWallet::read(std::string& privateKey, std::string& publicKey) {
    Lock lock(walletMutex());
    return readChosen(false, privateKey, publicKey);
}

bool CWallet::readCreatorAccount(std::string& privateKey, std::string& publicKey) {
    Lock lock(walletMutex());
    return readChosen(true, privateKey, publicKey);
}

bool CWallet::readAccount(std::string x, std::string& privateKey, std::string& publicKey) {
    Lock lock(walletMutex());
    Store store;
    ensureAndLoad(store);
    const std::size_t index = findAccount(store, x.empty() ? store.active : x);
    if (index == kNone) return false;
    privateKey = store.accounts[index].privateKey;
    publicKey = store.accounts[index].publicKey;
    return true;
}

std::string CWallet::activeAccountId() {
    Lock lock(walletMutex());
    Store store;
    ensureAndLoad(store);
    return store.active;
}

std::string CWallet::creatorAccountId() {
    Lock lock(walletMutex());
    Store store;
    ensureAndLoad(store);
    return store.creator;
}

std::vector<CWallet::account> CWallet::listAccounts() {
    Lock lock(walletMutex());
    Store store;
    ensureAndLoad(store);
    return store.accounts;
}

bool CWallet::write(std::string privateKey, std::string publicKey) {
    if (!storable(privateKey) || !storable(publicKey)) return false;
    Lock lock(walletMutex());
    // A usable legacy pair is moved into the store before the legacy file is
    // rewritten, so a key that lives only there is never lost.
    Store store;
    ensureAndLoad(store);
    saveLegacy(privateKey, publicKey);

    const bool hadAccounts = !store.accounts.empty();
    const std::size_t activeIndex = findAccount(store, store.active);
    const std::size_t creatorIndex = findAccount(store, store.creator);
    bool found = false;
    for (account& entry : store.accounts) {
        if (entry.publicKey == publicKey) {
            entry.privateKey = privateKey;
            entry.id = publicKey;
            found = true;
        }
    }
    if (!found) store.accounts.push_back(account{publicKey, hadAccounts ? "Account" : "Main", privateKey, publicKey});
    // A choice that named an account by the id just replaced follows it.
    if (activeIndex != kNone && !namesAccount(store, store.active)) store.active = store.accounts[activeIndex].id;
    if (creatorIndex != kNone && !namesAccount(store, store.creator)) store.creator = store.accounts[creatorIndex].id;
    settleChoices(store, publicKey);
    return saveStore(store, hadAccounts);
}

bool CWallet::createAccount(std::string label, account& created) {
    CECDSACrypto crypto;
    std::string privateKey, uncompressed, publicKey;
    if (!crypto.RandomPrivateKey(privateKey) || !crypto.GetPublicKey(privateKey, uncompressed, publicKey) ||
        !storable(privateKey) || !storable(publicKey))
        return false;

    Lock lock(walletMutex());
    Store store;
    ensureAndLoad(store);
    const bool hadAccounts = !store.accounts.empty();
    account entry{publicKey, safeLabel(label), privateKey, publicKey};
    store.accounts.push_back(entry);
    settleChoices(store, entry.id);
    if (!saveStore(store, hadAccounts)) return false;
    created = std::move(entry);
    return true;
}

bool CWallet::setActiveAccount(std::string x) { return chooseAccount(x, false); }

bool CWallet::setCreatorAccount(std::string x) { return chooseAccount(x, true); }

bool CWallet::fileExists(std::string name) {
    Lock lock(walletMutex());
    if (name == LEGACY_WALLET_FILE && canOpenForReading(WALLET_STORE_FILE)) return true;
    return canOpenForReading(name);
}
