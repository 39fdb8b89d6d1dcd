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
// CWallet holds no data: every operation reads the files afresh and rewrites
// them whole. Rewrites are atomic (temporary file, flush, rename) and the files
// are always created readable and writable by their owner only, since they
// hold private keys in clear text. Every operation holds one process-wide
// recursive mutex from its first file access to its last, so no operation ever
// reads a file that another thread is rewriting.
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

    // True when the store reads and holds an account. Otherwise, when the
    // legacy file yields a key pair, writes a store holding just that pair
    // (label "Main", active and creator) and returns that write's success.
    static bool ensureWalletStore();

    // The active account's pair; without a usable store, the legacy pair.
    static bool read(std::string& privateKey, std::string& publicKey);
    // The creator account's pair; without a usable store, the legacy pair.
    static bool readCreatorAccount(std::string& privateKey, std::string& publicKey);
    // The pair of the account found by x (id first, then public key, account
    // by account); an empty x means the active account.
    static bool readAccount(std::string x, std::string& privateKey, std::string& publicKey);

    // The store's active and creator ids; empty without a store.
    static std::string activeAccountId();
    static std::string creatorAccountId();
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

    // The label as stored: blanks, tabs, carriage returns and line feeds cut
    // at both ends, those left inside turned into blanks, "Account" when
    // nothing is left.
    static std::string safeLabel(const std::string& label);
};
