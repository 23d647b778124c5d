#pragma once
// WsWire: a WebSocket connection to the running program's router of the
// test's own making, from a source address the test chooses (any address of
// 127.0.0.0/8, or of a /64 on the loopback device in the test's network
// namespace), as an attacker's client would write it: the upgrade request
// and the frames are written by hand (frames masked with a zero key), so
// that a frame may carry any bytes, a header alone included. One coroutine
// at a time reads and one writes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "tevrpc/error_code.hpp"
#include "tevrpc/message.hpp"

namespace kiv_server::program_test {

class WsWire {
 public:
  explicit WsWire(const boost::asio::any_io_executor& ex) : socket_(ex) {}

  // The socket's receive buffer, set by open() before it connects (0: the system's).
  void receive_buffer(int bytes) { receive_buffer_ = bytes; }

  // Connects from `source` to `port` on `to` and upgrades; false when either fails.
  boost::asio::awaitable<bool> open(std::string source, std::string to, unsigned short port) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    const auto local = net::ip::make_address(source, ec);
    const auto remote = net::ip::make_address(to, ec);
    if (ec) co_return false;
    socket_.open(remote.is_v6() ? net::ip::tcp::v6() : net::ip::tcp::v4(), ec);
    if (!ec) socket_.bind({local, 0}, ec);
    if (!ec && receive_buffer_ > 0) socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer_), ec);
    if (ec) co_return false;
    auto [cec] = co_await socket_.async_connect({remote, port}, base::use_nothrow);
    if (cec) co_return false;
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
    const std::string host = remote.is_v6() ? "[" + to + "]" : to;
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto [wec, wn] = co_await net::async_write(socket_, net::buffer(upgrade), base::use_nothrow);
    if (wec) co_return false;
    auto [rec, head] = co_await net::async_read_until(socket_, net::dynamic_buffer(in_), "\r\n\r\n", base::use_nothrow);
    if (rec || in_.rfind("HTTP/1.1 101", 0) != 0) co_return false;
    in_at_ = head;
    co_return true;
  }

  // open(), then the Handshake; false when any step fails.
  boost::asio::awaitable<bool> join(std::string source, std::string to, unsigned short port) {
    auto opening = open(std::move(source), std::move(to), port);
    const bool opened = co_await std::move(opening);
    if (!opened) co_return false;
    tevrpc::TevRpcMessage hello(
        tevrpc::TevRpcMessage::Handshake{{}, tevrpc::TevRpcHandshakeMsg{1, 0, 0x0001, 0, 0, 0}});
    hello.set_header_lengths();
    std::string bytes;
    if (!hello.write_to(bytes)) co_return false;
    auto sending = send(bytes);
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
    auto reading = next_message();
    auto answer = co_await std::move(reading);
    if (!answer) co_return false;
    tevrpc::ByteReader in(*answer);
    auto m = tevrpc::TevRpcMessage::read_from(in);
    if (!m || !m->get_if<tevrpc::TevRpcMessage::Handshake>() || (m->hdr().flags & tevrpc::kFlagFailure) != 0) {
      co_return false;
    }
    tev_id_ = m->hdr().dst_id;
    router_id_ = m->hdr().src_id;
    co_return true;
  }
  std::uint32_t tev_id() const { return tev_id_; }
  // The id under which the router answers (its tev-id base).
  std::uint32_t router_id() const { return router_id_; }

  // Writes `payload` as one binary frame; false once the connection failed.
  boost::asio::awaitable<bool> send(std::string payload) {
    std::string head;
    head += static_cast<char>(0x82);
    const std::uint64_t n = payload.size();
    if (n < 126) {
      head += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      head += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>((n >> shift) & 0xFF);
    } else {
      head += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((n >> shift) & 0xFF);
    }
    head.append(4, '\0');  // a zero masking key leaves the payload as it is
    std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head), boost::asio::buffer(payload)};
    auto [ec, written] = co_await boost::asio::async_write(socket_, parts, base::use_nothrow);
    co_return !ec;
  }

  // Writes `m` as one binary frame.
  boost::asio::awaitable<bool> send_message(tevrpc::TevRpcMessage m) {
    std::string bytes;
    if (!m.write_to(bytes)) co_return false;
    auto sending = send(std::move(bytes));
    co_return co_await std::move(sending);
  }

  // The next whole message (its encoded bytes) that the router sent, however
  // the frames cut it; nullopt once the connection ended.
  boost::asio::awaitable<std::optional<std::string>> next_message() {
    while (data_.size() - data_at_ < 4 || data_.size() - data_at_ < declared()) {
      auto reading = next_payload();
      auto payload = co_await std::move(reading);
      if (!payload) co_return std::nullopt;
      data_.erase(0, data_at_);
      data_at_ = 0;
      data_ += *payload;
    }
    std::string out = data_.substr(data_at_, declared());
    data_at_ += out.size();
    co_return out;
  }

  // Reads until `n` whole messages came or the connection ended, and returns
  // how many came: counted where they stand, none copied out, so that the
  // reader keeps up with the socket.
  boost::asio::awaitable<int> count_messages(int n) {
    int got = 0;
    for (;;) {
      while (got < n && data_.size() - data_at_ >= 4 && declared() > 0 && data_.size() - data_at_ >= declared()) {
        data_at_ += declared();
        ++got;
      }
      if (got >= n) co_return got;
      auto reading = next_payload();
      auto payload = co_await std::move(reading);
      if (!payload) co_return got;
      data_.erase(0, data_at_);
      data_at_ = 0;
      data_ += *payload;
    }
  }

  // The same, decoded; nullopt once the connection ended or on bytes that
  // are no message.
  boost::asio::awaitable<std::optional<tevrpc::TevRpcMessage>> next_decoded() {
    auto reading = next_message();
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::nullopt;
    tevrpc::ByteReader in(*bytes);
    auto m = tevrpc::TevRpcMessage::read_from(in);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }

  // Whether the connection ends (the peer closes, or a close frame comes)
  // before any data frame; false when data comes first.
  boost::asio::awaitable<bool> ends() {
    auto reading = next_payload();
    auto payload = co_await std::move(reading);
    co_return !payload.has_value();
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  std::size_t declared() const {
    auto b = [this](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(data_[data_at_ + i]));
    };
    return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  }

  // Reads until `n` bytes are buffered; false once the connection ended.
  boost::asio::awaitable<bool> fill(std::size_t n) {
    if (in_at_ > 0 && in_at_ >= in_.size() / 2) {
      in_.erase(0, in_at_);
      in_at_ = 0;
    }
    n += in_at_;
    while (in_.size() < n) {
      auto [ec, got] = co_await boost::asio::async_read(
          socket_, boost::asio::dynamic_buffer(in_), boost::asio::transfer_at_least(n - in_.size()), base::use_nothrow);
      if (ec) co_return false;
    }
    co_return true;
  }

  // The payload of the next data frame (server frames are not masked);
  // control frames other than close are skipped.
  boost::asio::awaitable<std::optional<std::string>> next_payload() {
    // Offsets from in_at_, which a fill may move.
    auto at = [this](std::size_t i) { return static_cast<unsigned char>(in_[in_at_ + i]); };
    for (;;) {
      auto head = fill(2);
      const bool head_ok = co_await std::move(head);
      if (!head_ok) co_return std::nullopt;
      std::uint64_t n = at(1) & 0x7F;
      std::size_t begin = 2;
      if (n >= 126) {
        const std::size_t width = n == 126 ? 2 : 8;
        auto length = fill(2 + width);
        const bool length_ok = co_await std::move(length);
        if (!length_ok) co_return std::nullopt;
        n = 0;
        for (std::size_t i = 0; i < width; ++i) n = (n << 8) | at(2 + i);
        begin += width;
      }
      auto body = fill(begin + n);
      const bool body_ok = co_await std::move(body);
      if (!body_ok) co_return std::nullopt;
      const auto op = at(0) & 0x0F;
      std::string payload = in_.substr(in_at_ + begin, n);
      in_at_ += begin + n;
      if (op == 0x8) co_return std::nullopt;
      if (op < 0x8) co_return payload;
    }
  }


  boost::asio::ip::tcp::socket socket_;
  int receive_buffer_ = 0;
  std::string in_;  // bytes read; those from in_at_ on are not yet cut into frames
  std::size_t in_at_ = 0;
  std::string data_;  // payload bytes; those from data_at_ on are not yet cut into messages
  std::size_t data_at_ = 0;
  std::uint32_t tev_id_ = 0;
  std::uint32_t router_id_ = 0;
};

// A Call from `src` to `dst` whose encoded form is `size` bytes long (at
// least a Call's head), its payload filled with `fill`.
inline std::string call_of_size(std::uint32_t src, std::uint32_t dst, std::size_t size, char fill = 'x') {
  std::string out;
  const std::size_t head = tevrpc::TevRpcHdr::kLen + tevrpc::TevRpcCallMsg::kLen;
  tevrpc::write_call_head(out, tevrpc::TevRpcMsgType::Call, 0, src, dst, tevrpc::TevRpcCallMsg{1, 0, 0}, size - head);
  out.append(size - out.size(), fill);
  return out;
}

}  // namespace kiv_server::program_test
