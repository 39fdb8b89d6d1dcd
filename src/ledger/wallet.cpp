#include "ledger/wallet.h"

#include "ledger/atomicfile.h"
#include "ledger/ecdsacrypto.h"
#include "ledger/fileio.h"
#include "ledger/filestamp.h"
#include "ledger/textutil.h"

#include <cstring>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using fileio::ReadResult;
using textutil::startsWith;
using textutil::trim;

constexpr mode_t kKeyFileMode = 0600;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One wallet file as an operation read it.
struct FileState {
    ReadResult result = ReadResult::Missing;
    int error = 0;  // errno when the file is there but could not be read
    std::string text;

    bool exists() const { return result != ReadResult::Missing; }
    bool unreadable() const { return result == ReadResult::Unreadable; }
    // Read, and nothing in it but blanks and line ends: it holds no key.
    bool blank() const { return result == ReadResult::Read && trim(text).empty(); }
};

// The store as one operation sees it.
struct Store {
    std::vector<CWallet::account> accounts;
    std::string active;
    std::string creator;
    // Lines that are neither choices nor accounts the reader could take (a
    // damaged or cut-short account line, say). They may hold a key, so every
    // rewrite puts them back as they are.
    std::vector<std::string> unread;
    // Whether any line had the form of a choice or an account line.
    bool storeLines = false;
};

// Both files as one operation read them.
struct Files {
    FileState legacyFile;
    FileState storeFile;
    bool legacyPair = false;  // the legacy file yielded a key pair
    std::string legacyPrivate;
    std::string legacyPublic;
    Store store;
};

FileState readKeyFile(const char* path) {
    FileState file;
    file.result = fileio::readWhole(path, file.text, &file.error);
    return file;
}

// A key that reads back from the store exactly as written: not empty, no tab
// or line feed (they would split the line), and no blank at either end (the
// choice lines are trimmed when read, so such an id could never be chosen).
bool storable(const std::string& text) {
    return !text.empty() && text.find_first_of("\t\n") == std::string::npos && trim(text) == text;
}

// The text after the first occurrence of label up to the next line feed;
// npos in found when the label is missing.
std::string valueAfter(const std::string& text, const std::string& label, std::size_t& found) {
    found = text.find(label);
    if (found == std::string::npos) return std::string();
    const std::size_t start = found + label.size();
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The legacy file: the texts after the first "private:" and the first
// "public:", each up to the next line feed, both required and not empty.
// Nothing is trimmed.
bool parseLegacy(const std::string& text, std::string& privateKey, std::string& publicKey) {
    std::size_t p = 0, q = 0;
    std::string priv = valueAfter(text, "private:", p);
    std::string pub = valueAfter(text, "public:", q);
    if (p == std::string::npos || q == std::string::npos || priv.empty() || pub.empty()) return false;
    privateKey = std::move(priv);
    publicKey = std::move(pub);
    return true;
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
            store.storeLines = true;
        } else if (startsWith(line, "creator:")) {
            store.creator = trim(std::string_view(line).substr(8));
            store.storeLines = true;
        } else if (startsWith(line, "wallet\t")) {
            store.storeLines = true;
            const std::vector<std::string> fields = splitTabs(line);
            CWallet::account entry;
            if (fields.size() >= 5) entry = CWallet::account{fields[1], fields[2], fields[3], fields[4]};
            if (entry.id.empty()) entry.id = entry.publicKey;
            if (!entry.privateKey.empty() && !entry.publicKey.empty())
                store.accounts.push_back(std::move(entry));
            else
                store.unread.push_back(line);
        } else if (!trim(line).empty()) {
            store.unread.push_back(line);
        }
    }
    if (!store.accounts.empty()) {
        if (store.active.empty()) store.active = store.accounts.front().id;
        if (store.creator.empty()) store.creator = store.accounts.front().id;
    }
}

Files readFiles() {
    Files files;
    files.legacyFile = readKeyFile(CWallet::LEGACY_WALLET_FILE);
    if (files.legacyFile.result == ReadResult::Read)
        files.legacyPair = parseLegacy(files.legacyFile.text, files.legacyPrivate, files.legacyPublic);
    files.storeFile = readKeyFile(CWallet::WALLET_STORE_FILE);
    if (files.storeFile.result == ReadResult::Read) parseStore(files.storeFile.text, files.store);
    return files;
}

// Both files as last read and parsed, with where each read stands. The
// wallet routes read the wallet several times per request, so the parse is
// kept while both stamps hold; a file that could not be read is read again
// on every call. Guarded by CWallet::walletMutex().
struct KeptFiles {
    CFileReadMark legacyRead;
    CFileReadMark storeRead;
    Files files;
};
KeptFiles g_keptFiles;

// Both files as they are now: the kept parse while both stamps hold, else
// read and parsed afresh (and kept when both could be read or are absent).
// Called with CWallet::walletMutex() held.
Files loadFiles() {
    const CFileStamp legacy = CFileStamp::of(CWallet::LEGACY_WALLET_FILE);
    const CFileStamp store = CFileStamp::of(CWallet::WALLET_STORE_FILE);
    KeptFiles& kept = g_keptFiles;
    if (kept.legacyRead.holds(legacy) && kept.storeRead.holds(store)) return kept.files;
    kept.legacyRead.set(legacy);
    kept.storeRead.set(store);
    kept.files = readFiles();
    if (kept.files.legacyFile.unreadable() || kept.files.storeFile.unreadable()) {
        kept.legacyRead.clear();
        kept.storeRead.clear();
    }
    return kept.files;
}

// Whether the kept read of the file at path found it readable, its stamp
// still holding. Called with CWallet::walletMutex() held.
bool keptReadable(const std::string& path) {
    const KeptFiles& kept = g_keptFiles;
    if (path == CWallet::LEGACY_WALLET_FILE)
        return kept.files.legacyFile.result == ReadResult::Read &&
               kept.legacyRead.holds(CFileStamp::of(CWallet::LEGACY_WALLET_FILE));
    if (path == CWallet::WALLET_STORE_FILE)
        return kept.files.storeFile.result == ReadResult::Read &&
               kept.storeRead.holds(CFileStamp::of(CWallet::WALLET_STORE_FILE));
    return false;
}

std::string storeText(const Store& store) {
    std::string text = "active:" + store.active + "\ncreator:" + store.creator + "\n";
    for (const CWallet::account& entry : store.accounts)
        text += "wallet\t" + entry.id + "\t" + CWallet::safeLabel(entry.label) + "\t" + entry.privateKey + "\t" +
                entry.publicKey + "\n";
    for (const std::string& line : store.unread) text += line + "\n";
    return text;
}

// Rewrites the store. A store file that is there but could not be read is
// never replaced: what it holds is unknown.
bool saveStore(const Files& files, std::string* error = nullptr) {
    if (files.storeFile.unreadable()) {
        if (error) *error = std::strerror(files.storeFile.error);
        return false;
    }
    return CAtomicFile::write(CWallet::WALLET_STORE_FILE, storeText(files.store), kKeyFileMode, error);
}

// The first account whose id equals x or, failing that for this account,
// whose public key does.
std::size_t findAccount(const Store& store, const std::string& x) {
    for (std::size_t i = 0; i < store.accounts.size(); ++i)
        if (store.accounts[i].id == x || store.accounts[i].publicKey == x) return i;
    return kNone;
}

bool namesAccount(const Store& store, const std::string& id) { return !id.empty() && findAccount(store, id) != kNone; }

// The first account that holds this private key (compared without the
// blanks and line ends around it).
std::size_t accountHolding(const Store& store, const std::string& privateKey) {
    const std::string_view key = trim(privateKey);
    for (std::size_t i = 0; i < store.accounts.size(); ++i)
        if (!key.empty() && trim(store.accounts[i].privateKey) == key) return i;
    return kNone;
}

// Whether the legacy file may be replaced without losing a key: it is not
// there, holds nothing, or its private key is one the store (as on disk)
// holds. A file that cannot be read, or that holds text but no private key
// that can be found, is kept.
bool legacyReplaceable(const Files& files) {
    if (!files.legacyFile.exists() || files.legacyFile.blank()) return true;
    if (files.legacyFile.unreadable()) return false;
    std::size_t found = 0;
    const std::string priv = valueAfter(files.legacyFile.text, "private:", found);
    return found != std::string::npos && accountHolding(files.store, priv) != kNone;
}

// Rewrites the legacy file with a pair, unless that would lose its key.
bool saveLegacy(const Files& files, const std::string& privateKey, const std::string& publicKey) {
    if (!legacyReplaceable(files)) return false;
    return CAtomicFile::write(CWallet::LEGACY_WALLET_FILE, "private:" + privateKey + "\npublic:" + publicKey + "\n",
                              kKeyFileMode);
}

// Appends the legacy pair to the store when no account holds its private
// key, so that the legacy file's key is always kept in the store too: "Main"
// in a store without accounts, "Account" otherwise. A pair the store could
// not hold as it is (a CRLF file, say) stays in the legacy file only. True
// when it appended.
bool addLegacyAccount(Files& files) {
    if (!files.legacyPair || !storable(files.legacyPrivate) || !storable(files.legacyPublic)) return false;
    if (accountHolding(files.store, files.legacyPrivate) != kNone) return false;
    const char* label = files.store.accounts.empty() ? "Main" : "Account";
    files.store.accounts.push_back(
        CWallet::account{files.legacyPublic, label, files.legacyPrivate, files.legacyPublic});
    return true;
}

// The account a choice that names nothing falls back to: the one holding
// the legacy file's key, else the first.
std::string fallbackAccountId(const Files& files) {
    const std::size_t index = files.legacyPair ? accountHolding(files.store, files.legacyPrivate) : kNone;
    if (index != kNone) return files.store.accounts[index].id;
    return files.store.accounts.empty() ? std::string() : files.store.accounts.front().id;
}

// Before a store is written, a choice that names no account counts as empty:
// the active id takes activeFallback, the creator id the first account's id.
// Without this a dangling "active:" line would make every read fail and every
// start-up add another key.
void settleChoices(Store& store, const std::string& activeFallback) {
    if (!namesAccount(store, store.active)) store.active = activeFallback;
    if (!namesAccount(store, store.creator))
        store.creator = store.accounts.empty() ? std::string() : store.accounts.front().id;
}

// ensureWalletStore's work: both files read, the legacy key added to the
// store when the store lacks it (the choices then settled, so a dangling
// active choice falls back to that key), leaving in files what the files
// hold once it is done (so callers need not read them again). True when the
// store holds an account.
bool ensureAndLoad(Files& files) {
    files = loadFiles();
    if (files.storeFile.unreadable()) return false;
    const Store before = files.store;
    if (addLegacyAccount(files)) {
        settleChoices(files.store, fallbackAccountId(files));
        if (!saveStore(files)) files.store = before;
    }
    return !files.store.accounts.empty();
}

// The chosen account's pair (the creator's, else the active one's) in files
// as ensureAndLoad left them (`stored` its result); without a usable store,
// the legacy pair.
bool chosenPair(const Files& files, bool stored, bool creator, std::string& privateKey, std::string& publicKey) {
    if (!stored) {
        if (!files.legacyPair) return false;
        privateKey = files.legacyPrivate;
        publicKey = files.legacyPublic;
        return true;
    }
    const Store& store = files.store;
    const std::size_t index = findAccount(store, creator ? store.creator : store.active);
    if (index == kNone) return false;
    privateKey = store.accounts[index].privateKey;
    publicKey = store.accounts[index].publicKey;
    return true;
}

bool readChosen(bool creator, std::string& privateKey, std::string& publicKey) {
    Files files;
    const bool stored = ensureAndLoad(files);
    return chosenPair(files, stored, creator, privateKey, publicKey);
}

// setActiveAccount and setCreatorAccount: the account found by x becomes the
// creator (or the active) choice and the store is rewritten; a choice that
// names no account is settled as for every write, so the other choice falls
// back to the first account. The legacy file follows the active account once
// the store says so. False when x names no account or the store cannot be
// written.
bool chooseAccount(const std::string& x, bool creator) {
    Lock lock(CWallet::walletMutex());
    Files files;
    ensureAndLoad(files);
    Store& store = files.store;
    const std::size_t index = findAccount(store, x);
    if (index == kNone) return false;
    const CWallet::account chosen = store.accounts[index];
    (creator ? store.creator : store.active) = chosen.id;
    // The choice just made names an account, so only the other one can fall back.
    settleChoices(store, store.accounts.front().id);
    if (!saveStore(files)) return false;
    if (!creator) saveLegacy(files, chosen.privateKey, chosen.publicKey);
    return true;
}

bool canOpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

std::string cannotRead(const char* name, const FileState& file) {
    return quoted(name) + " cannot be read (" + std::strerror(file.error) + ").";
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
    Files files;
    return ensureAndLoad(files);
}

bool CWallet::read(std::string& privateKey, std::string& publicKey) {
    Lock lock(walletMutex());
    return readChosen(false, privateKey, publicKey);
}

std::string CWallet::activePublicKey() {
    std::string privateKey, publicKey;
    if (!read(privateKey, publicKey)) return std::string();
    return publicKey;
}

bool CWallet::readCreatorAccount(std::string& privateKey, std::string& publicKey) {
    Lock lock(walletMutex());
    return readChosen(true, privateKey, publicKey);
}

bool CWallet::readAccount(std::string x, std::string& privateKey, std::string& publicKey) {
    Lock lock(walletMutex());
    Files files;
    ensureAndLoad(files);
    const Store& store = files.store;
    const std::size_t index = findAccount(store, x.empty() ? store.active : x);
    if (index == kNone) return false;
    privateKey = store.accounts[index].privateKey;
    publicKey = store.accounts[index].publicKey;
    return true;
}

std::string CWallet::activeAccountId() {
    Lock lock(walletMutex());
    Files files;
    ensureAndLoad(files);
    return files.store.active;
}

std::string CWallet::creatorAccountId() {
    Lock lock(walletMutex());
    Files files;
    ensureAndLoad(files);
    return files.store.creator;
}

CWallet::choices CWallet::readChoices() {
    Lock lock(walletMutex());
    Files files;
    const bool stored = ensureAndLoad(files);
    choices c;
    c.creatorFound = chosenPair(files, stored, true, c.creatorPrivateKey, c.creatorPublicKey);
    c.activeId = files.store.active;
    c.creatorId = files.store.creator;
    return c;
}

std::vector<CWallet::account> CWallet::listAccounts() {
    Lock lock(walletMutex());
    Files files;
    ensureAndLoad(files);
    return files.store.accounts;
}

bool CWallet::write(std::string privateKey, std::string publicKey) {
    if (!storable(privateKey) || !storable(publicKey)) return false;
    Lock lock(walletMutex());
    // The legacy key is in the store before the legacy file is rewritten
    // (ensureAndLoad adds it), so a key that lived only there is never lost.
    Files files;
    ensureAndLoad(files);
    saveLegacy(files, privateKey, publicKey);

    Store& store = files.store;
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
    return saveStore(files);
}

bool CWallet::createAccount(std::string label, account& created) {
    CECDSACrypto crypto;
    std::string privateKey, uncompressed, publicKey;
    if (!crypto.RandomPrivateKey(privateKey) || !crypto.GetPublicKey(privateKey, uncompressed, publicKey) ||
        !storable(privateKey) || !storable(publicKey))
        return false;

    Lock lock(walletMutex());
    Files files;
    ensureAndLoad(files);
    account entry{publicKey, safeLabel(label), privateKey, publicKey};
    files.store.accounts.push_back(entry);
    settleChoices(files.store, entry.id);
    if (!saveStore(files)) return false;
    created = std::move(entry);
    return true;
}

bool CWallet::setActiveAccount(std::string x) { return chooseAccount(x, false); }

bool CWallet::setCreatorAccount(std::string x) { return chooseAccount(x, true); }

bool CWallet::fileExists(std::string name) {
    Lock lock(walletMutex());
    // A file whose kept read still holds was opened and read whole; a stat
    // tells that, where an open and a close would cost more.
    const auto readable = [](const std::string& path) { return keptReadable(path) || canOpenForReading(path); };
    if (name == LEGACY_WALLET_FILE && readable(WALLET_STORE_FILE)) return true;
    return readable(name);
}

CWallet::startup_check CWallet::checkAtStartup() {
    Lock lock(walletMutex());
    startup_check check;
    auto refuse = [&check](const std::string& reason) {
        check.result = startup_check::outcome::refused;
        check.reason = reason;
        check.notes.clear();
        return check;
    };

    Files files = loadFiles();
    if (files.legacyFile.unreadable()) return refuse(cannotRead(LEGACY_WALLET_FILE, files.legacyFile));
    if (files.storeFile.unreadable()) return refuse(cannotRead(WALLET_STORE_FILE, files.storeFile));
    if (!files.legacyFile.exists() && !files.storeFile.exists()) return check;  // outcome::none
    if (files.legacyFile.exists() && !files.legacyFile.blank() && !files.legacyPair)
        return refuse(quoted(LEGACY_WALLET_FILE) + " holds no key pair that can be read.");
    if (files.storeFile.exists() && !files.storeFile.blank() && !files.store.storeLines)
        return refuse(quoted(WALLET_STORE_FILE) + " holds no line of a wallet store.");

    Store& store = files.store;
    const Store before = store;
    const bool added = addLegacyAccount(files);
    if (added)
        check.notes.push_back(
            (files.storeFile.exists() && !files.storeFile.blank()
                 ? "added the key of " + quoted(LEGACY_WALLET_FILE) + ", which " + quoted(WALLET_STORE_FILE) +
                       " did not hold, to it as a new account: "
                 : "made " + quoted(WALLET_STORE_FILE) + " from the key of " + quoted(LEGACY_WALLET_FILE) + ": ") +
            textutil::printable(files.legacyPublic) + ".");
    else if (files.legacyPair && accountHolding(store, files.legacyPrivate) == kNone)
        check.notes.push_back("the key of " + quoted(LEGACY_WALLET_FILE) + " has a blank, tab or line end in it that " +
                              quoted(WALLET_STORE_FILE) + " cannot hold; " + quoted(LEGACY_WALLET_FILE) +
                              " is kept as it is.");

    if (store.accounts.empty()) {
        if (!files.legacyPair)
            return refuse("neither " + quoted(LEGACY_WALLET_FILE) + " nor " + quoted(WALLET_STORE_FILE) +
                          " holds a key pair that can be read.");
        // The pair that only the legacy file can hold, as read() serves it.
        check.result = startup_check::outcome::ready;
        check.privateKey = files.legacyPrivate;
        check.publicKey = files.legacyPublic;
        return check;
    }

    settleChoices(store, fallbackAccountId(files));
    const std::size_t legacyIndex = files.legacyPair ? accountHolding(store, files.legacyPrivate) : kNone;
    const bool fromLegacy = legacyIndex != kNone && store.accounts[legacyIndex].id == store.active;
    if (store.active != before.active && !before.accounts.empty())
        check.notes.push_back("the active account named in " + quoted(WALLET_STORE_FILE) +
                              " is not one it holds; the active account is now " + textutil::printable(store.active) +
                              (fromLegacy ? ", the key of " + quoted(LEGACY_WALLET_FILE) : std::string()) + ".");
    if (store.creator != before.creator && !before.accounts.empty())
        check.notes.push_back("the creator account named in " + quoted(WALLET_STORE_FILE) +
                              " is not one it holds; the creator account is now the first one, " +
                              textutil::printable(store.creator) + ".");
    if (store.unread.size() == 1)
        check.notes.push_back("a line of " + quoted(WALLET_STORE_FILE) +
                              " is not an account that can be read; it is kept in the file as it is.");
    else if (!store.unread.empty())
        check.notes.push_back(std::to_string(store.unread.size()) + " lines of " + quoted(WALLET_STORE_FILE) +
                              " are not accounts that can be read; they are kept in the file as they are.");

    if (added || store.active != before.active || store.creator != before.creator) {
        std::string error;
        if (!saveStore(files, &error))
            return refuse(quoted(WALLET_STORE_FILE) + " cannot be rewritten (" + error + ").");
    }
    const std::size_t index = findAccount(store, store.active);
    check.result = startup_check::outcome::ready;
    check.privateKey = store.accounts[index].privateKey;
    check.publicKey = store.accounts[index].publicKey;
    return check;
}
