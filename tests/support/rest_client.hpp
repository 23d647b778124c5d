#pragma once
// A plain HTTP/1.1 client for the tests of the REST listener: one request on a
// fresh loopback connection, the whole answer (head and body) as text.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace support {

// `request` should ask the server to close ("Connection: close"); the answer
// is read until it does. Empty when nothing listens on `port`.
inline std::string rest_exchange(unsigned short port, const std::string& request) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  net::write(socket, net::buffer(request), ec);
  std::string answer;
  net::read(socket, net::dynamic_buffer(answer), ec);
  return answer;
}

// GET `target` with the given extra header lines (each ending in "\r\n").
inline std::string rest_get(unsigned short port, const std::string& target, const std::string& headers = "") {
  return rest_exchange(port,
                       "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
}

// The body of an answer (after the blank line that ends its head).
inline std::string rest_body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace support
