#pragma once
// The sockets of the pool's MongoDB clients. Each connect, read, write and
// wait the driver makes ends at the earliest of:
// - the driver's own time-out for the step (connect or socket time-out);
// - the deadline of the calling thread (IoDeadline), which the pool sets to
//   a check-out's time left while it checks or opens a client;
// - the deadline of the calling thread's requests (bound_requests_by), which
//   each check-out sets to its own deadline: one check-out time-out covers an
//   operation from its check-out to its answer;
// - the stop deadline of the pool's IoControl, which a wait already in
//   progress notices within kStopSlice.
// A step that reaches a deadline fails as a socket time-out does, so the
// driver drops the connection and reports a time-out.
//
// TLS is what the URL asks for, as the driver reads it: tls=true, ssl=true or
// mongodb+srv; the server's certificate and host name are verified against
// the system's CAs or the URL's tlsCAFile unless tlsAllowInvalidCertificates,
// tlsAllowInvalidHostnames or tlsInsecure say otherwise.
//
// Every reply is read whole and checked before the driver parses any of it:
// its length (16 bytes up to kMaxReply), its opcode (OP_MSG, or OP_REPLY for
// the handshake of older servers), OP_MSG flag bits (none of the required
// ones: this client asks for no checksum and no exhaust), exactly one body
// section, and every BSON document it carries, element by element down to
// kMaxReplyDepth. A reply that fails is read as an I/O error (the driver
// drops the connection and reports a socket error), and logged once with the
// reason. Compressed replies are refused (create_pool asks for no compression).
//
// Thread-safety: a stream is used by its client's thread only; IoControl and
// StreamFactory from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

struct _mongoc_client_t;
struct _mongoc_uri_t;

namespace kiv_server::db {

using IoClock = std::chrono::steady_clock;

// The longest reply taken (the driver's own limit for a message).
inline constexpr std::size_t kMaxReply = 48'000'000;
// The deepest nesting of documents taken in a reply.
inline constexpr int kMaxReplyDepth = 200;

// Why `message` (one whole reply, its length field included) is not a reply
// this client may parse; nothing when it is sound.
std::optional<std::string_view> reply_fault(std::span<const std::uint8_t> message);

// How often a wait looks at the stop deadline.
inline constexpr std::chrono::milliseconds kStopSlice{50};

class IoControl {
 public:
  // From now on no I/O of the pool's clients runs past `deadline`; an
  // earlier call's deadline stays when it is sooner.
  void stop_at(IoClock::time_point deadline);
  std::optional<IoClock::time_point> stop_deadline() const;
  // Operations the stop deadline cut short (counted once each).
  std::size_t cut_short() const { return cut_short_.load(); }
  void note_cut_short() { ++cut_short_; }

 private:
  std::atomic<IoClock::rep> stop_at_{IoClock::time_point::max().time_since_epoch().count()};
  std::atomic<std::size_t> cut_short_{0};
};

// Bounds the calling thread's database I/O by `deadline` while it lives
// (nested: the sooner one holds).
class IoDeadline {
 public:
  explicit IoDeadline(IoClock::time_point deadline);
  ~IoDeadline();
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  static std::optional<IoClock::time_point> current();

 private:
  std::optional<IoClock::time_point> previous_;
};

// From now until its next call, no database I/O of the calling thread runs
// past `deadline` (nothing: no such bound). A check-out sets it to its own
// deadline: it then bounds the check-out and every request the thread makes
// on the client it hands out, until the client is given back.
void bound_requests_by(std::optional<IoClock::time_point> deadline);

// Marks the calling thread as inside a check-out while it lives: the pool
// counts a check-out cut short by the stop itself, once.
class InCheckout {
 public:
  InCheckout();
  ~InCheckout();
  InCheckout(const InCheckout&) = delete;
  InCheckout& operator=(const InCheckout&) = delete;
  static bool active();

 private:
  bool previous_;
};

// Opens the connections of the clients of one pool. Holds the parsed URL.
class StreamFactory {
 public:
  // `request_limit`: the longest an operation may take from its check-out to its answer.
  StreamFactory(std::shared_ptr<_mongoc_uri_t> uri, std::chrono::milliseconds request_limit);
  ~StreamFactory();
  StreamFactory(const StreamFactory&) = delete;
  StreamFactory& operator=(const StreamFactory&) = delete;

  // Makes `client` connect through this factory's streams. The factory must
  // outlive the client.
  void install(_mongoc_client_t* client) const;

  IoControl& control() const { return *control_; }
  std::chrono::milliseconds request_limit() const { return request_limit_; }

  struct Tls;  // the TLS options taken from the URL
  const Tls* tls() const { return tls_.get(); }

 private:
  std::shared_ptr<_mongoc_uri_t> uri_;
  std::unique_ptr<Tls> tls_;  // absent for plain TCP
  std::unique_ptr<IoControl> control_;
  std::chrono::milliseconds request_limit_;
};

}  // namespace kiv_server::db
