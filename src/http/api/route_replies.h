// Filling a reply for an API route: the content types the routes answer
// with, and the one way an answer is put into a reply, with exactly the two
// headers every answer carries.
#pragma once

#include <string>

#include "http/server/reply.h"

namespace http {
namespace server3 {

namespace content_types {
constexpr char json[] = "application/json";
constexpr char text[] = "text/plain";
constexpr char html[] = "text/html";
}  // namespace content_types

// Sets status and content and replaces the headers by exactly
// "Content-Length" (the content's size in bytes) and "Content-Type".
void text_reply(reply& rep, reply::status_type status, std::string content, const std::string& content_type);

// text_reply with the JSON content type: the answer of every route that
// answers with a JSON object or a block or record text.
void json_reply(reply& rep, reply::status_type status, std::string content);

}  // namespace server3
}  // namespace http
