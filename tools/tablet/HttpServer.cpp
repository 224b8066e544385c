#include "Pages.h"
#include "Servers.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tablet {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& request, http::status status, std::string contentType, std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

Response notFound(const Request& request) { return reply(request, http::status::not_found, "text/plain", "not found\n"); }

// Everything lives under /KEY/, like the iPad's overlay address.
Response route(const Request& request, Tablet& tablet) {
    const std::string target(request.target());
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    const auto query = question == std::string::npos ? std::string() : target.substr(question + 1);
    const auto base = "/" + tablet.key;
    if (path == base) {
        auto response = reply(request, http::status::moved_permanently, "text/plain", "");
        response.set(http::field::location, base + "/");
        return response;
    }
    if (path.rfind(base + "/", 0) != 0) return notFound(request);
    const auto rest = path.substr(base.size() + 1);
    const bool get = request.method() == http::verb::get;
    const bool post = request.method() == http::verb::post;

    if (get && rest.empty()) return reply(request, http::status::ok, "text/html; charset=utf-8", pages::ink);
    if (get && rest == "ink.js") return reply(request, http::status::ok, "text/javascript; charset=utf-8", pages::script);
    if (get && rest == "draw") return reply(request, http::status::ok, "text/html; charset=utf-8", pages::stage(true));
    if (get && rest == "viewer") return reply(request, http::status::ok, "text/html; charset=utf-8", pages::stage(false));
    if (get && rest == "state") {
        nlohmann::json state = {{"ink", tablet.ink.version()}, {"picture", tablet.pictureVersion},
                                {"pictures", tablet.pictures}, {"name", tablet.name}};
        return reply(request, http::status::ok, "application/json", state.dump());
    }
    if (get && rest == "picture.jpg") {
        if (!tablet.latestPicture) return notFound(request);
        return reply(request, http::status::ok, "image/jpeg",
                     std::string(tablet.latestPicture->begin(), tablet.latestPicture->end()));
    }
    if (rest == "ink") {
        if (get) {
            if (query == "after=" + std::to_string(tablet.ink.version())) {
                return reply(request, http::status::no_content, "application/json", "");
            }
            return reply(request, http::status::ok, "application/json", tablet.ink.document().dump());
        }
        if (request.method() == http::verb::put) {
            auto document = nlohmann::json::parse(request.body(), nullptr, false);
            if (!tablet.ink.replace(document)) return reply(request, http::status::bad_request, "text/plain", "bad ink\n");
            tablet.event("ink version=" + std::to_string(tablet.ink.version()));
            return reply(request, http::status::ok, "application/json", tablet.ink.document().dump());
        }
    }
    if (post && rest == "ink/stroke") {
        auto stroke = nlohmann::json::parse(request.body(), nullptr, false);
        if (!tablet.ink.putStroke(stroke)) return reply(request, http::status::bad_request, "text/plain", "bad stroke\n");
        return reply(request, http::status::ok, "application/json", "{}");
    }
    if (post && rest == "ink/clear") {
        tablet.ink.clear();
        tablet.event("ink version=" + std::to_string(tablet.ink.version()));
        return reply(request, http::status::ok, "application/json", "{}");
    }
    return notFound(request);
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Tablet& tablet) : stream_(std::move(socket)), tablet_(tablet) {}

    void read() {
        request_ = {};
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, request_,
                         [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
                             if (code) return self->close();
                             self->respond();
                         });
    }

private:
    void respond() {
        auto response = std::make_shared<Response>(route(request_, tablet_));
        response->keep_alive(request_.keep_alive());
        response->prepare_payload();
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](const boost::system::error_code& code, std::size_t) {
                              if (code || !response->keep_alive()) return self->close();
                              self->read();
                          });
    }

    void close() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    Tablet& tablet_;
    beast::flat_buffer buffer_;
    Request request_;
};

void acceptNext(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet) {
    acceptor->async_accept([acceptor, &tablet](const boost::system::error_code& code, tcp::socket socket) {
        if (code == asio::error::operation_aborted) return;
        if (!code) std::make_shared<HttpSession>(std::move(socket), tablet)->read();
        acceptNext(acceptor, tablet);
    });
}

}  // namespace

void acceptHttp(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet) { acceptNext(std::move(acceptor), tablet); }

}  // namespace tablet
