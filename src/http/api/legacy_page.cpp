/*
 * Builds one HTML string from top to bottom and hands it to the reply with status 200. Text that
 * comes from the wallet file or the request passes through html_escape first.
 */
#include "http/api/legacy_page.h"

#include "http/server/mime_types.h"
#include "http/api/route_replies.h"
#include "ledger/networktime.h"
#include "ledger/wallet.h"

namespace http {
namespace server3 {

// A single pass over the input, so the ampersand of a reference just written is not escaped again:
// a<b becomes a&lt;b, not a&amp;lt;b.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void legacy_page(reply& rep, const std::string& path) {
    const std::string br = "<br>";
    std::string page = "Varnel Client v0.0.1. " + br + br;
    // Without a wallet file the key line is left out altogether. read fills both keys, but only
    // the public one may go into the page.
    if (CWallet::fileExists(CWallet::LEGACY_WALLET_FILE)) {
        std::string private_key, public_key;
        CWallet::read(private_key, public_key);
        page += "Public Key: " + html_escape(public_key) + br;
    }
    page += "Balance 0" + br;
    page += "My Transactions 0" + br + br;
    page += "Network Users 0" + br;
    page += "Pending Users 0" + br;
    page += "Time " + std::to_string(CNetworkTime::getEpoch()) + br;
    page += "Block Time 0" + br;
    page += "Block Creator Key " + br + br;
    page += "Blocks Stored 0" + br;
    page += "Network Transactions 0" + br;
    page += "Pending Transactions 0" + br;
    page += "Request " + html_escape(path) + br;
    text_reply(rep, reply::ok, std::move(page), mime_types::extension_to_type("html"));
}

}  // namespace server3
}  // namespace http
