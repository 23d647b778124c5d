// relay-floor [PORT]: a plain byte relay on 127.0.0.1, the floor against which
// a message router is measured. Connections are joined in pairs in the order
// they are accepted (the 1st with the 2nd, the 3rd with the 4th...), and every
// byte read from one side of a pair is written to the other, unchanged. When
// either side closes or fails, both are closed. Prints
// "relay-floor listening on 127.0.0.1:<port>" once it accepts connections and
// runs until SIGTERM or SIGINT. PORT 0 (the default) lets the system choose.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"

namespace relay_floor {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using base::use_nothrow;

// Per direction: one read buffer, so what a pair holds is bounded.
constexpr std::size_t kChunk = 64 * 1024;

struct Pair {
  tcp::socket a;
  tcp::socket b;
  void close() {
    boost::system::error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }
};

net::awaitable<void> copy(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
  auto buf = std::make_unique<std::array<char, kChunk>>();
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(net::buffer(*buf), use_nothrow);
    if (rec) break;
    auto [wec, m] = co_await net::async_write(to, net::buffer(buf->data(), n), use_nothrow);
    if (wec) break;
  }
  pair->close();  // ends the other direction too
}

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "relay-floor: %s\n", ex.what());
  }
}

net::awaitable<void> accept_pairs(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec1, a] = co_await acceptor.async_accept(use_nothrow);
    if (ec1) co_return;
    auto [ec2, b] = co_await acceptor.async_accept(use_nothrow);
    if (ec2) co_return;
    boost::system::error_code ignored;
    a.set_option(tcp::no_delay(true), ignored);
    b.set_option(tcp::no_delay(true), ignored);
    auto pair = std::make_shared<Pair>(Pair{std::move(a), std::move(b)});
    auto ex = acceptor.get_executor();
    net::co_spawn(ex, copy(pair, pair->a, pair->b), log_exception);
    net::co_spawn(ex, copy(pair, pair->b, pair->a), log_exception);
  }
}

int run(int argc, char** argv) {
  unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  if (argc > 2 || port > 65535) {
    std::fprintf(stderr, "usage: relay-floor [PORT]\n");
    return 2;
  }
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  net::co_spawn(ioc, accept_pairs(acceptor), log_exception);
  std::printf("relay-floor listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  ioc.run();
  return 0;
}

}  // namespace relay_floor

int main(int argc, char** argv) {
  try {
    return relay_floor::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay-floor: %s\n", e.what());
    return 1;
  }
}
