// The service's HTTP side: one thread per connection, blocking Beast reads and writes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "service/src/state.hpp"

namespace service {

// Serves one accepted connection until the peer closes it (runs on its own thread).
void serve_connection(boost::asio::ip::tcp::socket socket, State& state, std::string base_url);

}  // namespace service
