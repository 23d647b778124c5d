#pragma once
// A scripted stand-in for an RPC router, for driving a peer through the paths
// that a real router does not take: wrong or failed answers, silence, answers
// from the wrong sender. It listens on 127.0.0.1 (a free port) over plain TCP
// framing, accepts one connection at a time, and lets the test read each
// message the peer sends and write whatever it wants back.
//
// Header-only: it needs the tevrpc message codec, so only tevrpc's tests
// include it. Use it from coroutines on one io_context; not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "tevrpc/message.hpp"

namespace support {

class FakeRouter {
 public:
  static constexpr std::uint32_t kRouterId = 0x00010000;
  static constexpr std::uint32_t kPeerId = 0x00010001;

  explicit FakeRouter(boost::asio::any_io_executor ex)
      : acceptor_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}), socket_(ex) {}

  std::string url() const { return fmt::format("tcp://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  // Accepts the next connection (replacing the current one).
  boost::asio::awaitable<bool> accept() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    auto [ec, sock] = co_await acceptor_.async_accept(base::use_nothrow);
    if (ec) co_return false;
    socket_ = std::move(sock);
    co_return true;
  }

  // The next message from the peer; nullopt when the connection closed or a
  // message did not decode.
  boost::asio::awaitable<std::optional<tevrpc::TevRpcMessage>> receive() {
    std::string head(tevrpc::TevRpcHdr::kLen, '\0');
    auto [ec, n] = co_await boost::asio::async_read(socket_, boost::asio::buffer(head), base::use_nothrow);
    if (ec) co_return std::nullopt;
    tevrpc::ByteReader hr(head);
    auto hdr = tevrpc::TevRpcHdr::read_from(hr);
    if (!hdr || hdr->size < tevrpc::TevRpcHdr::kLen || hdr->size > tevrpc::kMaxMessageSize) co_return std::nullopt;
    std::string bytes = head;
    bytes.resize(hdr->size);
    auto [ec2, n2] = co_await boost::asio::async_read(
        socket_, boost::asio::buffer(bytes.data() + head.size(), bytes.size() - head.size()), base::use_nothrow);
    if (ec2) co_return std::nullopt;
    tevrpc::ByteReader r(bytes);
    auto msg = tevrpc::TevRpcMessage::read_from(r);
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
  }

  boost::asio::awaitable<bool> send(const tevrpc::TevRpcMessage& msg) {
    std::vector<tevrpc::TevRpcMessage> one;
    one.push_back(msg);
    co_return co_await send_together(one);
  }

  // Writes the messages in one write, so that the peer reads them as one burst.
  boost::asio::awaitable<bool> send_together(const std::vector<tevrpc::TevRpcMessage>& msgs) {
    std::string out;
    for (const auto& msg : msgs) {
      if (!msg.write_to(out)) co_return false;
    }
    auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(out), base::use_nothrow);
    co_return !ec;
  }

  // Answers a Handshake and a Register the way a router does, giving the peer
  // kPeerId and each interface and procedure the id of its position plus one.
  boost::asio::awaitable<bool> admit() {
    auto hs = co_await receive();
    if (!hs || !hs->get_if<tevrpc::TevRpcMessage::Handshake>()) co_return false;
    auto answer = *hs;
    answer.hdr().flags = tevrpc::kFlagResponse;
    answer.hdr().src_id = kRouterId;
    answer.hdr().dst_id = kPeerId;
    if (!co_await send(answer)) co_return false;
    auto reg = co_await receive();
    if (!reg) co_return false;
    auto* r = reg->get_if<tevrpc::TevRpcMessage::Register>();
    if (!r) co_return false;
    for (std::size_t i = 0; i < r->msg.ifaces.size(); ++i) {
      auto& def = r->msg.ifaces[i];
      def.id = static_cast<std::uint16_t>(i + 1);
      for (std::size_t j = 0; j < def.procs.size(); ++j) def.procs[j].id = static_cast<std::uint16_t>(j + 1);
    }
    r->hdr.flags = tevrpc::kFlagResponse;
    r->hdr.src_id = kRouterId;
    r->hdr.dst_id = kPeerId;
    co_return co_await send(*reg);
  }

  void close_connection() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace support
