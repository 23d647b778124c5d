#pragma once
// RouterInterceptor: the bridge that joins the routers of a cluster into one
// peer address space over a NATS server. Every router listens on one subject,
// the decimal text of its tev-id base (router id << 16); a message for a peer
// of another router is published, in the tevrpc wire format, on the subject
// of the destination's router.
//
// Messages for other routers leave through one bounded queue, read by a
// writer thread of the bridge's own with its own connection (named
// "writer-<base>", each publication written at once): the forwarding handler
// that the RPC router holds as its multi-router peer queues, and no thread
// that serves peers ever waits on NATS. A message that finds the queue empty
// while messages come apart (one at a time, not a stream) is written by the
// queuing thread itself when the writer's thread is idle, as far as the
// socket takes it without waiting: it leaves without a wake-up of that
// thread. The queue holds at most
// kOutgoingBytes and kOutgoingMessages, served by sender (a local peer) in
// turns; when it is full, a message of the sender that holds the most gives
// way, and a sender that holds the most itself is refused (the router
// answers its request failed, Unreachable). A message that waited
// kOutgoingDeadline without leaving (NATS takes nothing, or the writer has no
// connection) is dropped, and a request among them is answered failed to its
// sender through the router's inbox. While the reader does not hold its
// subscription (and was not stopped), a request is answered so at once: its
// answer could not come back. The writer connects again by itself after a
// failure, at the reader's pace. It writes to its connection while the other
// end keeps up (what it has not taken stays under kWriteWindow) and gives the
// connection up only when the other end takes nothing of what waits for
// kWriteDeadline (a stalled server, a path that drops packets): a slow link
// that goes on taking is kept, however long a large message takes. What
// the other end had not taken of a request is lost with the connection, and
// its sender gets the failure answer (Unreachable). Each message carries the
// generation of the writer's connection (its reply field): a message of a
// connection given up that reaches the other router after one of a later
// connection (bytes a stalled server or path held) is not delivered there
// but failed back to its sender, so that each sender's messages arrive in
// the order sent, or fail. The reader's connection ends when it leaves its
// pings (one each kPingInterval) unanswered 5 times. Each connection after
// the first gives up after kReconnectTimeout; the next try starts at least
// the first pause after the last one ended and the pause (doubling while
// tries fail) after it started, so that a path that comes back is used
// again within about kReconnectTimeout.
// The reader (a thread of its own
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
// kNatsPendingBytes and kNatsPendingMsgs; beyond them it drops), what the
// reader took from it and routes in turns by destination peer
// (kWaitingBytes; when full, the newest of the peer holding the most is
// dropped, so that a flood for some peers is shed at them), the one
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
  std::chrono::milliseconds max_pause{500};
};

class RouterInterceptor {
 public:
  static constexpr std::size_t kMiB = 1024 * 1024;
  static constexpr std::size_t kNatsPendingBytes = 36 * kMiB;
  static constexpr int kNatsPendingMsgs = 16384;
  static constexpr std::size_t kMaxDecodedBytes = tevrpc::kMaxMessageSize + 64 * 1024;
  static constexpr std::size_t kInboxBytes = 36 * kMiB;
  // What the reader has taken from the client and not yet routed.
  static constexpr std::size_t kWaitingBytes = 36 * kMiB;
  static constexpr std::size_t kRemoteBudget = kNatsPendingBytes + kWaitingBytes + tevrpc::kMaxMessageSize +
                                               kMaxDecodedBytes + kInboxBytes;  // 140 MiB and 64 KiB
  // The queue toward NATS (see above): bytes (each message's encoded size,
  // with its failure answer), messages, and how long one may wait.
  static constexpr std::size_t kOutgoingBytes = 36 * kMiB;
  static constexpr std::size_t kOutgoingMessages = 16384;
  static constexpr std::chrono::milliseconds kOutgoingDeadline{2000};
  // A request other than a Call larger than this gets no failure answer
  // when it cannot leave (it is not copied to be kept).
  static constexpr std::size_t kMaxKeptRequest = 64 * 1024;
  // The bounds of a stalled connection (see above), and how often the
  // writer looks for messages past their deadline while it has none to write.
  static constexpr std::chrono::milliseconds kWriteDeadline{1000};
  static constexpr std::size_t kWriteWindow = 512 * 1024;
  static constexpr std::chrono::milliseconds kPingInterval{1000};
  // The reader's answers to its pings come behind what NATS has queued for
  // it: a burst of messages is no reason to take it for lost.
  static constexpr int kReaderPingsOut = 5;
  static constexpr std::chrono::milliseconds kFirstConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kReconnectTimeout{1000};
  static constexpr std::chrono::milliseconds kPollInterval{100};
  // What a sender (toward NATS) or a destination peer (from NATS) may have
  // taken out in one turn of the queues served in turns, in bytes.
  static constexpr std::uint64_t kTurnBytes = 64 * 1024;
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
  // `lease`: the router's lease on its id (none: always held).
  static base::Result<std::shared_ptr<RouterInterceptor>, std::string> connect(
      tevrpc::RemoteMsgInbox inbox, tevrpc::TevId tev_id_base, const NatsSettings& settings,
      std::optional<tevrpc::RouterLease> lease = std::nullopt);
  ~RouterInterceptor();
  RouterInterceptor(const RouterInterceptor&) = delete;
  RouterInterceptor& operator=(const RouterInterceptor&) = delete;

  // The forwarding handler to install as the RPC router's multi-router peer;
  // it shares the writer.
  std::unique_ptr<tevrpc::transport::MessageInterceptor> handler() const;

  // Queues `m` for its destination router's subject and returns nothing, or
  // returns `m` unchanged when it is a Handshake, its destination lies on
  // this router, or the queue toward NATS refuses it. `incoming` only changes
  // the log line. Never waits on NATS.
  std::optional<tevrpc::TevRpcMessage> forward_to_nats(tevrpc::TevRpcMessage m, bool incoming = false) const;

  // Ends the reader thread and waits for it; idempotent. (The writer's
  // thread ends with the bridge, once it wrote what is queued.)
  void stop_reader();

  tevrpc::TevId tev_id_base() const;

  // Messages from other routers dropped over the budget so far: by the NATS
  // client, or unread because they could take too much memory once decoded.
  // (The router's inbox counts and logs its own.)
  std::uint64_t dropped() const;
  // Waits until the queue toward NATS is empty (written, or failed back),
  // at most `limit`; true when it is. Any thread but the runtime's.
  bool wait_written(std::chrono::milliseconds limit) const;

  // Messages from other routers dropped unread while they came faster than
  // they were routed, for a peer gone or backed up (see deliver_remote_now).
  std::uint64_t shed() const;
  // Messages for other routers refused because the queue toward NATS was full.
  std::uint64_t refused() const;
  // Messages from other routers that came after a later connection's of
  // their sender, dropped (a request among them answered failed).
  std::uint64_t stale() const;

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
