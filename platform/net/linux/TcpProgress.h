#pragma once

#include <cstdint>
#include <optional>

namespace platform::net {

// Bytes of a TCP socket's output the peer has acknowledged (TCP_INFO); none where not known.
// Apart from the connection because <linux/tcp.h> and Asio's <netinet/tcp.h> do not mix.
std::optional<std::uint64_t> tcpBytesAcked(int socket);

}  // namespace platform::net
