/*
 * Puts a status, a body and exactly two headers into a reply; the JSON form hands its content on
 * to the text form.
 */
#include "http/api/route_replies.h"

#include <utility>

namespace http {
namespace server3 {

void text_reply(reply& rep, reply::status_type status, std::string content, const std::string& content_type) {
    rep.status = status;
    rep.content = std::move(content);
    rep.headers.clear();
    // Measured on the reply's content, since the parameter has been moved from.
    rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back({"Content-Type", content_type});
}

void json_reply(reply& rep, reply::status_type status, std::string content) {
    text_reply(rep, status, std::move(content), content_types::json);
}

}  // namespace server3
}  // namespace http
