#pragma once

#include "Tablet.h"

#include <boost/beast/http.hpp>

#include <optional>

namespace tablet::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The limits every request is read with: a few KB of header, and a body as large as the largest
// ink document the stand-in keeps.
void limit(RequestParser& parser);

// The answer to one request, ready to write. Watchers hear of the ink it changed.
Response respond(const Request& request, Tablet& tablet);

// What a page asks of the live socket: none when the request is no WebSocket opening for /KEY/live.
struct LiveRequest {
    bool pictures = true;  // false with ?pictures=0: the ink only
};
std::optional<LiveRequest> liveRequest(const Request& request, const Tablet& tablet);

}  // namespace tablet::http
