#pragma once
// Boost.Asio and Boost.Beast for the service's HTTP side; every file of the service includes
// them through this header.

// Boost 1.74's Asio does not compile under C++20 with GCC 12 unless <utility> comes before
// the first Asio header.
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace glimmer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

}  // namespace glimmer
