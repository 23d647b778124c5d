#pragma once
// The sockets of the pool's MongoDB clients. Each connect, read, write and
// wait the driver makes ends at the earliest of:
// - the driver's own time-out for the step (connect or socket time-out);
// - the deadline of the calling thread (IoDeadline), which the pool sets to
//   a check-out's time left while it checks or opens a client;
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
// Thread-safety: a stream is used by its client's thread only; IoControl and
// StreamFactory from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

struct _mongoc_client_t;
struct _mongoc_uri_t;

namespace kiv_server::db {

using IoClock = std::chrono::steady_clock;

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
  explicit StreamFactory(std::shared_ptr<_mongoc_uri_t> uri);
  ~StreamFactory();
  StreamFactory(const StreamFactory&) = delete;
  StreamFactory& operator=(const StreamFactory&) = delete;

  // Makes `client` connect through this factory's streams. The factory must
  // outlive the client.
  void install(_mongoc_client_t* client) const;

  IoControl& control() const { return *control_; }

  struct Tls;  // the TLS options taken from the URL
  const Tls* tls() const { return tls_.get(); }

 private:
  std::shared_ptr<_mongoc_uri_t> uri_;
  std::unique_ptr<Tls> tls_;  // absent for plain TCP
  std::unique_ptr<IoControl> control_;
};

}  // namespace kiv_server::db
