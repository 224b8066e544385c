// Bytes a peer on the LAN sends to the tablet stand-in's HTTP port: one or more requests, read
// with the server's own limits and answered by its own routing.
#include "tools/tablet/Http.h"

#include <cstdint>
#include <string>

namespace {

// A fresh stand-in per input, so each input is replayed alike.
tablet::Tablet makeTablet() { return tablet::Tablet(tablet::Options{}, "fuzzkey123"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    auto stand = makeTablet();
    boost::asio::const_buffer rest(data, size);
    // Pipelined requests one after another, as a kept-alive connection would bring them.
    for (int requests = 0; requests < 16; ++requests) {
        tablet::http::RequestParser parser;
        tablet::http::limit(parser);
        parser.eager(true);
        boost::system::error_code error;
        while (rest.size() > 0 && !parser.is_done()) {
            const auto used = parser.put(rest, error);
            rest += used;
            if (error == http::error::need_more) {
                if (used == 0) break;
                error = {};
                continue;
            }
            if (error) return 0;
        }
        if (!parser.is_done()) {
            parser.put_eof(error);
            if (error || !parser.is_done()) return 0;
        }
        auto response = tablet::http::respond(parser.get(), stand);
        if (response.result_int() < 200 || response.result_int() > 599) __builtin_trap();
        if (rest.size() == 0) break;
    }
    return 0;
}
