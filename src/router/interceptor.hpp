#pragma once
// RouterInterceptor: the bridge that joins the routers of a cluster into one
// peer address space over a NATS server. Every router listens on one subject,
// the decimal text of its tev-id base (router id << 16); a message for a peer
// of another router is published, in the tevrpc wire format, on the subject
// of the destination's router.
//
// The writer (one NATS connection, named "writer-<base>", each publication
// written at once) is shared under a mutex by the forwarding handler that the
// RPC router holds as its multi-router peer. The reader (a thread of its own
// with its own connection, named "reader-<base>") subscribes to this router's
// subject and hands each message to the router (TevRpcRouter::deliver_remote_now:
// a Call, Result or Http goes to its local destination in that thread, the
// rest through the remote-message inbox); it
// reconnects after a failure with a pause (doubling up to a maximum), and it
// ends when the bridge is stopped or destroyed. It holds only the inbox, never
// the router. A received message whose source lies in this router's own id
// range is dropped with a warning: no other router speaks for our peers.
//
// Messages from other routers hold a fixed budget of this router's memory
// (kRemoteBudget): what the NATS client keeps for the reader (bounded by
// kNatsPendingBytes and kNatsPendingMsgs; beyond them it drops), the one
// message in the reader's hands (its bytes from NATS, at most
// tevrpc::kMaxMessageSize, and its decoded form, at most kMaxDecodedBytes: a
// message that could take more once decoded is dropped unread) and the
// router's inbox (kInboxBytes, which the host gives the router as
// RouterOptions::remote_inbox_bytes). Each share holds two messages of the
// largest size; what is dropped is counted (dropped()). The warning and
// error lines that these messages cause share one budget of lines
// (base::LogBudget); an undecodable payload is logged by its size and first
// bytes. Once a burst has ended, the reader gives the memory it took back to
// the system.
//
// The NATS password is never logged: URLs in log lines show it as "***"
// (and the user name percent-encoded). The client gets user name and password
// apart from the server URL, so that no character of theirs can change it.
//
// Thread-safety: forward_to_nats may be called from any thread at once;
// connect and stop_reader from the owner's thread. Log target:
// kiv_server::router::interceptor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/router.hpp"
#include "tevrpc/transport/interceptor.hpp"

namespace kiv_server::router {

struct NatsSettings {
  std::string host;  // "name", "name:port", "[IPv6 address]" or "[IPv6 address]:port"
  std::string username;
  std::string password;  // secret: never logged
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds max_pause{2000};
};

class RouterInterceptor {
 public:
  static constexpr std::size_t kMiB = 1024 * 1024;
  static constexpr std::size_t kNatsPendingBytes = 36 * kMiB;
  static constexpr int kNatsPendingMsgs = 16384;
  static constexpr std::size_t kMaxDecodedBytes = tevrpc::kMaxMessageSize + 64 * 1024;
  static constexpr std::size_t kInboxBytes = 36 * kMiB;
  static constexpr std::size_t kRemoteBudget =
      kNatsPendingBytes + tevrpc::kMaxMessageSize + kMaxDecodedBytes + kInboxBytes;  // 104 MiB and 64 KiB
  // An undecodable payload is logged by its size and this many first bytes.
  static constexpr std::size_t kShownBytes = 32;
  // Bytes received since the last trim after which an idle reader gives
  // memory back to the system.
  static constexpr std::size_t kTrimAfter = 16 * kMiB;

  static constexpr std::string_view kNoIpv4 =
      "Connection to NATS is not possible. Unable to find a valid IP V4 for host ";
  static constexpr std::string_view kBadHost = "Connection to NATS is not possible. Invalid host ";

  // The NATS host in its parts: the port follows the last ":", or the "]" of
  // a bracketed IPv6 address. A port is 1 to 65535 in decimal digits.
  struct HostParts {
    std::string name;  // without brackets
    std::optional<std::string> port;
    bool ipv6 = false;  // a bracketed IPv6 address
  };
  static base::Result<HostParts, std::string> split_host(std::string_view host);

  // Resolves the NATS host (first IPv4 address of a name; a bracketed IPv6
  // address as it is), connects the writer and starts the reader. Errors:
  // kBadHost + host, the resolver's text, kNoIpv4 + host + ".", or the NATS
  // client's text when the writer cannot connect.
  static base::Result<std::shared_ptr<RouterInterceptor>, std::string> connect(tevrpc::RemoteMsgInbox inbox,
                                                                               tevrpc::TevId tev_id_base,
                                                                               const NatsSettings& settings);
  ~RouterInterceptor();
  RouterInterceptor(const RouterInterceptor&) = delete;
  RouterInterceptor& operator=(const RouterInterceptor&) = delete;

  // The forwarding handler to install as the RPC router's multi-router peer;
  // it shares the writer.
  std::unique_ptr<tevrpc::transport::MessageInterceptor> handler() const;

  // Publishes `m` on its destination router's subject and returns nothing, or
  // returns `m` unchanged when it is a Handshake or its destination lies on
  // this router. `incoming` only changes the log line.
  std::optional<tevrpc::TevRpcMessage> forward_to_nats(tevrpc::TevRpcMessage m, bool incoming = false) const;

  // Ends the reader thread and waits for it; idempotent.
  void stop_reader();

  tevrpc::TevId tev_id_base() const;

  // Messages from other routers dropped over the budget so far: by the NATS
  // client, or unread because they could take too much memory once decoded.
  // (The router's inbox counts and logs its own.)
  std::uint64_t dropped() const;

  // The subject of the router whose peers have `tev_id`.
  static std::string subject_of(tevrpc::TevId tev_id);
  // "nats://" + user + ":" + password + "@" + address, user and password
  // percent-encoded; `shown` puts "***" in place of the password (the form of
  // the log lines).
  static std::string server_url(std::string_view address, std::string_view username, std::string_view password,
                                bool shown = false);
  // Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
  static std::string percent_encode(std::string_view text);

  struct Writer;
  struct Reader;

 private:
  RouterInterceptor() = default;

  std::shared_ptr<Writer> writer_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace kiv_server::router
