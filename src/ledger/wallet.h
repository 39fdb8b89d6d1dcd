// The node's key pairs, kept in two plain-text files in the working directory:
// the legacy file "wallet.dat" with one pair, and the account store
// "wallets.dat" with any number of named accounts plus two choices among them,
// the active account (console, API, carry-forward worker) and the creator
// account (blocks and heartbeats).
//
// "wallet.dat":  "private:" key LF "public:" key LF
// "wallets.dat": "active:" id LF "creator:" id LF, then per account
//                "wallet" TAB id TAB label TAB private key TAB public key LF
//
// CWallet holds no data of its own: every operation sees the files as they
// are now (their parse is kept while both files' stamps hold, CFileStamp,
// and read again once either changed) and rewrites them whole. Rewrites are
// atomic (temporary file, flush, rename) and the files are always created
// readable and writable by their owner only, since they hold private keys in
// clear text. Every operation holds one process-wide recursive mutex from its
// first file access to its last, so no operation ever reads a file that
// another thread is rewriting.
//
// No key that either file holds is ever dropped or overwritten: every
// operation first adds the legacy file's key to the store when no account
// there holds it; a store rewrite puts back every line it could not read as
// an account; a file that is there but cannot be read is never replaced; and
// the legacy file is replaced only when the store holds its private key.
//
// Output parameters are set only when an operation succeeds.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class CWallet {
public:
    struct account {
        std::string id;          // the compressed public key for every account the node makes
        std::string label;       // display label
        std::string privateKey;  // 64 hex digits
        std::string publicKey;   // 66 upper-case hex digits, the address
    };

    static constexpr char LEGACY_WALLET_FILE[] = "wallet.dat";
    static constexpr char WALLET_STORE_FILE[] = "wallets.dat";

    // The mutex every operation holds. Recursive, so a caller that needs
    // several operations to see one state may hold it around them.
    static std::recursive_mutex& walletMutex();

    // True when the store reads and holds an account. When the legacy file
    // yields a key pair that no account holds, the pair is added to the
    // store first ("Main" in a store without accounts, "Account" otherwise)
    // and a choice that names no account falls back to it; without any
    // other account the result is that write's success.
    static bool ensureWalletStore();

    // The active account's pair; without a usable store, the legacy pair.
    static bool read(std::string& privateKey, std::string& publicKey);
    // The public key of that pair, the one the node's status names; empty
    // when there is none.
    static std::string activePublicKey();
    // The creator account's pair; without a usable store, the legacy pair.
    static bool readCreatorAccount(std::string& privateKey, std::string& publicKey);
    // The pair of the account found by x (id first, then public key, account
    // by account); an empty x means the active account.
    static bool readAccount(std::string x, std::string& privateKey, std::string& publicKey);

    // The store's active and creator ids; empty without a store.
    static std::string activeAccountId();
    static std::string creatorAccountId();

    // What readCreatorAccount, activeAccountId and creatorAccountId give,
    // read in one operation: for a caller that shows all three.
    struct choices {
        bool creatorFound = false;                        // readCreatorAccount's result
        std::string creatorPrivateKey, creatorPublicKey;  // set when creatorFound
        std::string activeId, creatorId;
    };
    static choices readChoices();

    // Every account in store order; empty without a store.
    static std::vector<account> listAccounts();

    // Stores a key pair: rewrites the legacy file with it and, in the store,
    // updates every account with this public key or appends a new one ("Main"
    // in an empty store, "Account" otherwise). False, with nothing written,
    // for a key that is empty, holds a tab or line feed, or starts or ends
    // with a blank. The result is the success of the store rewrite.
    static bool write(std::string privateKey, std::string publicKey);

    // Makes a fresh key pair and appends it to the store under the cleaned
    // label; the legacy file is left alone. False, with nothing written, when
    // the key cannot be made.
    static bool createAccount(std::string label, account& created);

    // Chooses the account found by x as active (and rewrites the legacy file
    // with its pair) or as creator. False, with no file changed, when x names
    // no account.
    static bool setActiveAccount(std::string x);
    static bool setCreatorAccount(std::string x);

    // Whether the node has a wallet: for "wallet.dat", true when either file
    // can be opened for reading; for any other name, whether it can.
    static bool fileExists(std::string name);

    // What start-up found in the two files and what it did about them.
    struct startup_check {
        enum class outcome {
            none,     // neither file exists: the caller makes and stores a new key
            ready,    // privateKey and publicKey hold the active account's pair
            refused,  // the node must not start; reason names the file, no file was changed
        };
        outcome result = outcome::none;
        std::string privateKey;
        std::string publicKey;
        // One sentence per repair made (or damage kept as it is), for the
        // operator; never holds a private key.
        std::vector<std::string> notes;
        std::string reason;
    };

    // Start-up's look at the wallet, before any other operation. Every key
    // that either file holds is kept:
    // - refused: a file that is there but cannot be read (permissions, a
    //   directory in its place), a legacy file with text but no key pair, a
    //   store with text but no choice or account line at all, two files of
    //   which neither yields a key pair, or a repair that cannot be written;
    // - otherwise the legacy key is added to the store when no account holds
    //   it, an active choice that names no account falls back to the legacy
    //   key's account (else the first account), a creator choice to the
    //   first account, and the store is rewritten only when one of these
    //   changed it; its unreadable lines stay in it.
    static startup_check checkAtStartup();

    // The label as stored: blanks, tabs, carriage returns and line feeds cut
    // at both ends, those left inside turned into blanks, "Account" when
    // nothing is left.
    static std::string safeLabel(const std::string& label);
};
