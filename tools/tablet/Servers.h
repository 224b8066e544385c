#pragma once

#include "Tablet.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tablet {

// The picture socket: WebSocket sessions on the acceptor, for as long as it is open.
void acceptPictures(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Tablet& tablet);

// The ink page, the draw and viewer pages, and the ink and picture they show.
void acceptHttp(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Tablet& tablet);

}  // namespace tablet
