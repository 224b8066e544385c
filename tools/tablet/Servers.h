#pragma once

#include "AcceptLoop.h"
#include "Http.h"
#include "Tablet.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tablet {

// The picture socket: WebSocket sessions on the acceptor, for as long as it is open.
void acceptPictures(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Tablet& tablet);

// The ink page, the draw and viewer pages, and the ink and picture they show.
void acceptHttp(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Tablet& tablet);

// A page's live socket, opened by `opening` on an HTTP connection.
void serveLive(boost::asio::ip::tcp::socket socket, AcceptLoop::SlotPtr slot, http::Request opening,
               http::LiveRequest request, Tablet& tablet);

}  // namespace tablet
