/*
 * Answers plain HTTP requests from the state of one Tablet and recognises the request that opens
 * its live WebSocket. respond passes a request to route, which picks the page, data or ink
 * operation by path and method, and then compares ink versions to decide whether to call
 * changed(). liveRequest is a separate check that only reads the tablet. limit has to be applied
 * to a parser before it reads a request.
 */
#include "Http.h"

#include "Pages.h"

#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

namespace tablet::http {

namespace {

namespace beast = boost::beast;
using field = beast::http::field;
using status = beast::http::status;
using verb = beast::http::verb;

Response reply(const Request& request, status code, std::string contentType, std::string body) {
    Response response{code, request.version()};
    response.set(field::content_type, contentType);
    response.set(field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

Response notFound(const Request& request) { return reply(request, status::not_found, "text/plain", "not found\n"); }

// Everything lives under /KEY/, like the iPad's overlay address.
Response route(const Request& request, Tablet& tablet) {
    const std::string target(request.target());
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    const auto query = question == std::string::npos ? std::string() : target.substr(question + 1);
    const auto base = "/" + tablet.key;
    // The trailing slash matters to relative addresses in a page: from "/abc" a browser resolves
    // "ink.js" to "/ink.js", from "/abc/" to "/abc/ink.js". The query is not carried over.
    if (path == base) {
        auto response = reply(request, status::moved_permanently, "text/plain", "");
        response.set(field::location, base + "/");
        return response;
    }
    // rfind at position 0 is a prefix test. Including the slash keeps a key "abc" from matching a
    // path such as "/abcd/ink".
    if (path.rfind(base + "/", 0) != 0) return notFound(request);
    const auto rest = path.substr(base.size() + 1);
    const bool get = request.method() == verb::get;
    const bool post = request.method() == verb::post;

    if (get && rest.empty()) return reply(request, status::ok, "text/html; charset=utf-8", pages::ink);
    if (get && rest == "ink.js") return reply(request, status::ok, "text/javascript; charset=utf-8", pages::script);
    if (get && rest == "manifest.webmanifest") {
        return reply(request, status::ok, "application/manifest+json", pages::manifest);
    }
    if (get && rest == "icon.svg") return reply(request, status::ok, "image/svg+xml", pages::icon);
    if (get && rest == "draw") return reply(request, status::ok, "text/html; charset=utf-8", pages::stage(true));
    if (get && rest == "viewer") return reply(request, status::ok, "text/html; charset=utf-8", pages::stage(false));
    if (get && rest == "state") {
        nlohmann::json state = {{"ink", tablet.ink.version()},
                                {"picture", tablet.pictureVersion},
                                {"pictures", tablet.pictures},
                                {"name", tablet.name}};
        return reply(request, status::ok, "application/json", state.dump());
    }
    if (get && rest == "picture.jpg") {
        if (!tablet.latestPicture) return notFound(request);
        return reply(request, status::ok, "image/jpeg",
                     std::string(tablet.latestPicture->begin(), tablet.latestPicture->end()));
    }
    // Methods other than GET and PUT fall through to the not-found answer at the end.
    if (rest == "ink") {
        if (get) {
            // The whole query text is compared: at version 7 only "after=7" gets the empty 204.
            // Another number, higher or lower, or an added parameter gets the full document.
            if (query == "after=" + std::to_string(tablet.ink.version())) {
                return reply(request, status::no_content, "application/json", "");
            }
            return reply(request, status::ok, "application/json", tablet.ink.document().dump());
        }
        if (request.method() == verb::put) {
            // With exceptions turned off, malformed JSON becomes a discarded value that goes to
            // replace, instead of throwing out of the request.
            auto document = nlohmann::json::parse(request.body(), nullptr, false);
            if (!tablet.ink.replace(document)) return reply(request, status::bad_request, "text/plain", "bad ink\n");
            tablet.event("ink version=" + std::to_string(tablet.ink.version()));
            return reply(request, status::ok, "application/json", tablet.ink.document().dump());
        }
    }
    if (post && rest == "ink/stroke") {
        auto stroke = nlohmann::json::parse(request.body(), nullptr, false);
        // Unlike a replacement or a clear, an accepted stroke reports no event here.
        if (!tablet.ink.putStroke(stroke)) return reply(request, status::bad_request, "text/plain", "bad stroke\n");
        return reply(request, status::ok, "application/json", "{}");
    }
    if (post && rest == "ink/clear") {
        tablet.ink.clear();
        tablet.event("ink version=" + std::to_string(tablet.ink.version()));
        return reply(request, status::ok, "application/json", "{}");
    }
    return notFound(request);
}

}  // namespace

// A header or body over its limit fails while it is being read, so an oversized document never
// reaches route.
void limit(RequestParser& parser) {
    parser.header_limit(8 * 1024);
    parser.body_limit(Ink::maxDocumentBytes);
}

Response respond(const Request& request, Tablet& tablet) {
    // Comparing versions around route covers every ink operation in one place, so a new one needs
    // no notification of its own as long as it moves the version.
    const auto before = tablet.ink.version();
    auto response = route(request, tablet);
    if (tablet.ink.version() != before) tablet.changed();
    response.keep_alive(request.keep_alive());
    // Sets the length headers from the body, so it has to follow everything that changes the body.
    response.prepare_payload();
    return response;
}

std::optional<LiveRequest> liveRequest(const Request& request, const Tablet& tablet) {
    if (!beast::websocket::is_upgrade(request)) return std::nullopt;
    const std::string target(request.target());
    const auto question = target.find('?');
    if (target.substr(0, question) != "/" + tablet.key + "/live") return std::nullopt;
    LiveRequest live;
    // Pictures are on unless the query is exactly "pictures=0"; "pictures=0&x=1" leaves them on.
    live.pictures = question == std::string::npos || target.substr(question + 1) != "pictures=0";
    return live;
}

}  // namespace tablet::http
