// The Web HUD's listening socket on the IPv4 loopback address.
#pragma once

#include "host_inspect/error.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace studio::ui {

// Opens a socket that child processes do not inherit, binds it to
// 127.0.0.1:`port` and listens with a backlog of 128, then hands it to
// `acceptor`. A port that another socket serves fails at the bind (on Windows
// the socket claims the port exclusively, so no later socket can share it).
// The error is the system's own text, such as "Address already in use".
[[nodiscard]] host_inspect::Result<void> open_loopback_listener(asio::ip::tcp::acceptor& acceptor,
                                                                std::uint16_t port);

}  // namespace studio::ui
