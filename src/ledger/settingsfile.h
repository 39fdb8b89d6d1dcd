// The node's settings file "settings.dat" in the working directory: text
// lines ended by line feeds, each a known prefix ("fee:", "admin_api_key:",
// "exchange_api_key:", "wallet_api_key:", "trusted_proxy:",
// "max_time_offset:" and the outside services' lines below) followed by its value. The operator
// writes the key lines; every reader takes the lines of its own prefix and
// ignores the rest.
//
// Every call sees the file as it is now: its text is kept while the file's
// stamp holds (CFileStamp) and read again once the file changed. It is only
// ever replaced whole (atomic rewrite), so a reader sees the old file or the
// new one. It may hold API keys, so whoever writes it creates it readable and
// writable by its owner only (settings_file_mode).
#pragma once

#include <cstdint>

#include <string>
#include <vector>

#include <sys/types.h>

class CSettingsFile {
public:
    static constexpr char API_SETTINGS_FILE[] = "settings.dat";
    static constexpr mode_t settings_file_mode = 0600;
    // The address of the reverse proxy whose forwarding headers name the
    // client for the gossip rate limits.
    static constexpr char TRUSTED_PROXY_PREFIX[] = "trusted_proxy:";

    // The line prefixes, each named once here for every reader and writer.
    // The default fee of a transfer the node makes.
    static constexpr char FEE_SETTING[] = "fee:";
    // The key of the admin command route.
    static constexpr char ADMIN_API_KEY_SETTING[] = "admin_api_key:";
    // The key of the exchange withdrawal routes.
    static constexpr char EXCHANGE_API_KEY_SETTING[] = "exchange_api_key:";
    // The key that lets a client off the loopback change wallet accounts.
    static constexpr char WALLET_API_KEY_SETTING[] = "wallet_api_key:";
    // Seconds the network time offset may reach either way, when more than
    // the default window (CLocalPeerClient::timeWindowSeconds).
    static constexpr char MAX_TIME_OFFSET_SETTING[] = "max_time_offset:";
    // Outside services of the network layer, each off while its line is
    // absent (CServiceSettings reads them).
    static constexpr char RELAY_ENDPOINT_SETTING[] = "relay_endpoint:";
    static constexpr char PEER_EXCHANGE_ENDPOINT_SETTING[] = "peer_exchange_endpoint:";
    static constexpr char STUN_SERVER_SETTING[] = "stun_server:";
    static constexpr char STUN_PORT_SETTING[] = "stun_port:";
    static constexpr char ICE_UFRAG_SETTING[] = "ice_ufrag:";
    static constexpr char ICE_PASSWORD_SETTING[] = "ice_password:";
    static constexpr char ICE_LOCAL_ADDRESS_SETTING[] = "ice_local_address:";
    // The bound of the log file in KiB, a whole number above 0.
    static constexpr char LOG_LIMIT_SETTING[] = "log_limit_kib:";

    // The rest of every line that begins with prefix, in file order, exactly
    // as stored: nothing is trimmed, so a blank or a carriage return before
    // the line feed belongs to the value. Empty when the file cannot be read.
    static std::vector<std::string> lineValues(const std::string& prefix);

    // The rest of the first line that begins with prefix, exactly as stored.
    // Empty when the file cannot be read or holds no such line; a first such
    // line with nothing after the prefix also gives empty, whatever later
    // lines hold.
    static std::string firstLineValue(const std::string& prefix);

    // The log file's bound in bytes: the first "log_limit_kib:" line's
    // KiB, at least 256 (so that the largest message, a block's text of
    // 128 KiB, always fits), or CFileLogger::DEFAULT_SIZE_BOUND when there
    // is no such line or its value is no whole number from 1 to 2^32.
    static std::uint64_t logSizeBound();

    // The most fee a transfer the node makes may carry.
    static constexpr double MAX_FEE = 0.1;

    // True when the text, after leading C white space, is one decimal
    // number: digits, optionally a point and digits (a digit on one side of
    // it at least), optionally "e" or "E" with an optional sign and digits
    // ("1e-07", as API answers write small amounts), and nothing after it.
    // A sign, hexadecimal, "inf", "nan", a blank inside or after the number,
    // and a value too large for a double are refused. amount is the value,
    // read in the C locale whatever the process's locale; 0 when refused.
    static bool parseAmount(const std::string& text, double& amount);
    // A fee: parseAmount's number from 0 to MAX_FEE, or a "-" before a
    // number whose value is zero ("-0", which is written as 0). fee is the
    // value; 0 when refused.
    static bool parseFee(const std::string& text, double& fee);
    // The default fee of the transfers the node makes: the rest of the
    // first "fee:" line (at a line start) that passes parseFee; lines that
    // fail are skipped. 0 without the file or such a line.
    static double defaultFee();
    // Sets the default fee: false for a fee outside 0 to MAX_FEE; otherwise
    // the file is replaced whole (CAtomicFile, mode settings_file_mode) by
    // every line that does not begin with "fee:", in order, and then the
    // line "fee:" with the fee in the stream's default form. A file that
    // exists but cannot be read whole is left as it is (false): rewriting
    // it from nothing would lose the operator's key lines. A symbolic link
    // is read through and replaced by the new file.
    static bool writeDefaultFee(double fee);
};
