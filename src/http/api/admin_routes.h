// The operator's routes: the admin page ("/admin"), whether the command
// route is enabled ("/api/admin/status"), the command route
// ("/api/admin/command", which runs one read or job command and wraps its
// output), and two chain diagnostics: "/api/forks" (stored same-slot block
// variants) and "/api/reorgs" (the last change of tip).
//
// The admin key is the rest of the first "admin_api_key:" line of
// "settings.dat", exactly as stored (a blank or carriage return before the
// line end belongs to it); no line, an empty key or no file disable the
// keyed routes. The key is a password checked over the network: it is
// read from a header or a POST body only, refused unread in a query or in
// a request from another site, compared in constant time, every failed
// comparison counts in the failed-key limiter of the wallet routes
// (wallet_access.h), and keys, targets and bodies are never logged.
//
// The fork view and the reorganisation record come from the store summary
// (CStoreSummary) that "/api/status" uses, read once per store generation.
#pragma once

#include <string>

#include "http/api/route.h"

class CBlockDB;

namespace http {
namespace server3 {

// The admin key as defined above, read from the file on every call.
std::string configured_admin_api_key();

// The admin key rule of the command route and the chain reset: true when
// the call sends the admin key (check_route_key of wallet_access.h: in the
// X-Admin-Api-Key header or as "api_key" in a POST body). Otherwise false
// with the refusal in the reply: 403 {"status":"error","message":M} with
// disabled_message as M when no key is configured, the refusals every
// keyed route shares, or 401 {"status":"error","message":"Invalid or
// missing admin API key."}.
bool admit_admin_call(const route_call& call, const char* disabled_message);

// The wrapped output of one admin command (compared after lowercase, not
// trimmed): {"status":"ok","command":c,"output":...}, or the "Unsupported
// admin command." object.
std::string admin_command_json(CBlockDB& db, const std::string& command);

// The answer of "/api/forks": the fork-variant count and the first 100
// variants.
std::string forks_json(CBlockDB& db);
// The answer of "/api/reorgs": the last reorganisation record.
std::string reorg_json(CBlockDB& db);

// "/admin", "/api/admin/status", "/api/admin/command", "/api/forks",
// "/api/reorgs".
const route_table& admin_routes();

}  // namespace server3
}  // namespace http
