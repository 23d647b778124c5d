#pragma once
// A raw peer for router tests: one TCP connection to a router on 127.0.0.1
// that sends and receives whole messages, with bounded waits. Blocking; one
// thread per peer.

#include <poll.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "tevrpc/message.hpp"
#include "tevrpc/transport/interceptor.hpp"

namespace router_test {

using namespace std::chrono_literals;
namespace net = boost::asio;

class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
    socket_.set_option(net::ip::tcp::no_delay(true));
  }

  void send_bytes(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }
  // Like send_bytes; false when the router closed the connection meanwhile.
  bool try_send_bytes(const std::string& bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
    return !ec;
  }
  // Sends `m` with its lengths set as every builder sets them.
  void send(tevrpc::TevRpcMessage m) {
    m.set_header_lengths();
    std::string out;
    (void)m.write_to(out);
    send_bytes(out);
  }

  // The next message, or nullopt when none came within `limit` or the router closed.
  std::optional<tevrpc::TevRpcMessage> recv(std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (buf_.size() >= 16) {
        std::uint32_t size = static_cast<std::uint8_t>(buf_[0]) | (static_cast<std::uint8_t>(buf_[1]) << 8) |
                             (static_cast<std::uint8_t>(buf_[2]) << 16) |
                             (static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf_[3])) << 24);
        if (buf_.size() >= size) {
          tevrpc::ByteReader in{std::string_view(buf_)};
          auto m = tevrpc::TevRpcMessage::read_from(in);
          if (!m) return std::nullopt;
          buf_.erase(0, in.position());
          return std::move(m).value();
        }
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // True when the router closes the connection within `limit` (messages before that are skipped).
  bool closed_within(std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_some(deadline)) return eof_;
    }
    return eof_;
  }

  // Handshake; returns the answer.
  std::optional<tevrpc::TevRpcMessage> handshake(std::uint16_t flags = 0) {
    tevrpc::TevRpcMessage::Handshake h;
    h.hdr.flags = flags;
    h.msg = tevrpc::TevRpcHandshakeMsg{1, 0, 1, 0, 0, 0};
    send(std::move(h));
    return recv();
  }

  // Handshakes and keeps the id that the router gave.
  tevrpc::TevId join() {
    auto a = handshake();
    id = a ? a->hdr().dst_id : 0;
    return id;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tevrpc::TevId id = 0;

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    boost::system::error_code ec;
    auto n = socket_.read_some(net::buffer(chunk), ec);
    if (ec) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, n);
    return true;
  }

  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  std::string buf_;
  bool eof_ = false;
};

// Behaves like a bridge between routers: takes every message for another
// router (base 0x10000 is this one) and gives back Handshakes and local ones.
class CapturingInterceptor : public tevrpc::transport::MessageInterceptor {
 public:
  struct Seen {
    std::mutex mutex;
    std::vector<tevrpc::TevRpcMessage> taken;  // guarded by mutex
  };
  explicit CapturingInterceptor(std::shared_ptr<Seen> s) : seen_(std::move(s)) {}
  std::optional<tevrpc::TevRpcMessage> intercept_outgoing(tevrpc::TevRpcMessage m) override {
    return take(std::move(m));
  }
  std::optional<tevrpc::TevRpcMessage> intercept_incoming(tevrpc::TevRpcMessage m) override {
    return take(std::move(m));
  }
  std::unique_ptr<tevrpc::transport::MessageInterceptor> box_clone() const override {
    return std::make_unique<CapturingInterceptor>(seen_);
  }

 private:
  std::optional<tevrpc::TevRpcMessage> take(tevrpc::TevRpcMessage m) {
    if (m.get_if<tevrpc::TevRpcMessage::Handshake>() || (m.hdr().dst_id & 0xFFFF0000u) == 0x10000u) return m;
    std::lock_guard lock(seen_->mutex);
    seen_->taken.push_back(std::move(m));
    return std::nullopt;
  }
  std::shared_ptr<Seen> seen_;
};

}  // namespace router_test
