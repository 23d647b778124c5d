#include "db/bounded_stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <mongoc/mongoc.h>

namespace kiv_server::db {
namespace {

using std::chrono::milliseconds;

thread_local std::optional<IoClock::time_point> t_deadline;
thread_local bool t_in_checkout = false;

// None of the driver's own stream types: its code never mistakes ours for one of them.
constexpr int kBoundedStreamType = 0x4b49;

struct BoundedStream {
  mongoc_stream_t vtable;  // first: the driver holds a mongoc_stream_t*
  int fd = -1;
  int error = 0;  // errno of the last failed step
  IoControl* control = nullptr;
};

BoundedStream* bounded(mongoc_stream_t* s) { return reinterpret_cast<BoundedStream*>(s); }

// One connect, read, write or poll: the driver's limit for it (a time-out, or
// one attempt without waiting), the calling thread's deadline and the stop.
class Step {
 public:
  enum class Wait { Ready, Expired, Cut, Failed };

  Step(const IoControl& control, std::int32_t timeout_ms)
      : control_(control), no_wait_(timeout_ms == 0), caller_(IoDeadline::current()) {
    if (timeout_ms > 0) driver_ = IoClock::now() + milliseconds(timeout_ms);
  }

  // The caller's deadline or the stop has passed: nothing more may start.
  bool cut() const { return passed(caller_deadline(), IoClock::now()); }

  // Waits until one of `fds` is ready: Expired when the driver's own limit
  // ends the wait (at once for a step without waiting), Cut when the caller's
  // deadline or the stop does.
  Wait wait(pollfd* fds, nfds_t count) {
    for (;;) {
      const auto now = IoClock::now();
      const auto caller = caller_deadline();
      if (passed(caller, now)) return Wait::Cut;
      if (no_wait_ || passed(driver_, now)) {
        const int r = ::poll(fds, count, 0);
        if (r > 0) return Wait::Ready;
        if (r < 0 && errno != EINTR) return Wait::Failed;
        if (r < 0) continue;
        return Wait::Expired;
      }
      auto slice = milliseconds(kStopSlice);
      for (const auto& end : {caller, driver_}) {
        if (end) slice = std::min(slice, std::chrono::ceil<milliseconds>(*end - now));
      }
      const int r = ::poll(fds, count, static_cast<int>(std::max<milliseconds::rep>(slice.count(), 1)));
      if (r > 0) return Wait::Ready;
      if (r < 0 && errno != EINTR) return Wait::Failed;
    }
  }

  // Milliseconds until the first deadline; `fallback` without any.
  std::int32_t remaining_ms(std::int32_t fallback) const {
    auto end = caller_deadline();
    if (driver_ && (!end || *driver_ < *end)) end = driver_;
    if (!end) return fallback;
    const auto left = std::chrono::ceil<milliseconds>(*end - IoClock::now()).count();
    return static_cast<std::int32_t>(std::clamp<milliseconds::rep>(left, 1, INT32_MAX));
  }

  // A step cut short by the stop outside a check-out ends one operation.
  void note_cut() const {
    if (!t_in_checkout && control_.stop_deadline()) const_cast<IoControl&>(control_).note_cut_short();
  }

 private:
  static bool passed(const std::optional<IoClock::time_point>& end, IoClock::time_point now) {
    return end && now >= *end;
  }
  std::optional<IoClock::time_point> caller_deadline() const {
    auto end = control_.stop_deadline();
    if (caller_ && (!end || *caller_ < *end)) end = caller_;
    return end;
  }

  const IoControl& control_;
  const bool no_wait_;
  const std::optional<IoClock::time_point> caller_;
  std::optional<IoClock::time_point> driver_;
};

// What a failed wait leaves in errno: a step without waiting would block
// (EAGAIN, so the driver tries again); any other end is a time-out.
int wait_errno(Step::Wait w, bool no_wait) {
  if (w == Step::Wait::Failed) return errno;
  return w == Step::Wait::Expired && no_wait ? EAGAIN : ETIMEDOUT;
}

// As the driver's own socket stream: the bytes read when at least
// `min_bytes`, else -1; errno tells why the reading stopped.
ssize_t stream_end(BoundedStream* s, ssize_t total, std::size_t min_bytes, int why) {
  s->error = why;
  errno = why;
  return total >= static_cast<ssize_t>(min_bytes) ? total : -1;
}

ssize_t stream_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                     int32_t timeout_msec) {
  auto* s = bounded(stream);
  Step step(*s->control, timeout_msec);
  ssize_t total = 0;
  std::size_t cur = 0;
  while (cur < iovcnt) {
    if (iov[cur].iov_len == 0) {
      ++cur;
      continue;
    }
    const ssize_t n = ::recv(s->fd, iov[cur].iov_base, iov[cur].iov_len, 0);
    if (n > 0) {
      total += n;
      if (static_cast<std::size_t>(n) == iov[cur].iov_len) {
        ++cur;
      } else {
        iov[cur].iov_base = static_cast<char*>(iov[cur].iov_base) + n;
        iov[cur].iov_len -= static_cast<std::size_t>(n);
      }
      if (total >= static_cast<ssize_t>(min_bytes) && min_bytes > 0) return total;
      if (min_bytes == 0) return total;
      continue;
    }
    if (n == 0) return stream_end(s, total, min_bytes, ECONNRESET);  // the server closed the connection
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return stream_end(s, total, min_bytes, errno);
    pollfd p{s->fd, POLLIN, 0};
    const auto w = step.wait(&p, 1);
    if (w == Step::Wait::Ready) continue;
    if (w == Step::Wait::Cut) step.note_cut();
    return stream_end(s, total, min_bytes, wait_errno(w, timeout_msec == 0));
  }
  return total;
}

ssize_t stream_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  auto* s = bounded(stream);
  Step step(*s->control, timeout_msec);
  if (step.cut()) {
    // Nothing new reaches the server once the caller's time is up.
    step.note_cut();
    return stream_end(s, 0, 1, ETIMEDOUT);
  }
  std::vector<iovec> left(iov, iov + iovcnt);
  std::size_t cur = 0;
  ssize_t total = 0;
  while (cur < left.size()) {
    msghdr msg{};
    msg.msg_iov = left.data() + cur;
    msg.msg_iovlen = left.size() - cur;
    const ssize_t n = ::sendmsg(s->fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      total += n;
      auto sent = static_cast<std::size_t>(n);
      while (cur < left.size() && sent >= left[cur].iov_len) sent -= left[cur++].iov_len;
      if (cur < left.size()) {
        left[cur].iov_base = static_cast<char*>(left[cur].iov_base) + sent;
        left[cur].iov_len -= sent;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return stream_end(s, 0, 1, errno);
    pollfd p{s->fd, POLLOUT, 0};
    const auto w = step.wait(&p, 1);
    if (w == Step::Wait::Ready) continue;
    if (w == Step::Wait::Cut) step.note_cut();
    return stream_end(s, total, 1, wait_errno(w, timeout_msec == 0));
  }
  return total;
}

ssize_t stream_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout_msec) {
  if (nstreams == 0) return 0;
  std::vector<pollfd> fds(nstreams);
  for (std::size_t i = 0; i < nstreams; ++i) {
    fds[i] = pollfd{bounded(streams[i].stream)->fd, static_cast<short>(streams[i].events), 0};
  }
  Step step(*bounded(streams[0].stream)->control, timeout_msec < 0 ? -1 : timeout_msec);
  const auto w = step.wait(fds.data(), fds.size());
  if (w == Step::Wait::Failed) return -1;
  if (w == Step::Wait::Expired) return 0;
  if (w == Step::Wait::Cut) {
    // Every stream fails, so the driver gives up on its waiting commands.
    for (std::size_t i = 0; i < nstreams; ++i) streams[i].revents = POLLERR;
    return static_cast<ssize_t>(nstreams);
  }
  ssize_t ready = 0;
  for (std::size_t i = 0; i < nstreams; ++i) {
    streams[i].revents = fds[i].revents;
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

int stream_close(mongoc_stream_t* stream) {
  auto* s = bounded(stream);
  if (s->fd >= 0) {
    ::shutdown(s->fd, SHUT_RDWR);
    ::close(s->fd);
    s->fd = -1;
  }
  return 0;
}

void stream_destroy(mongoc_stream_t* stream) {
  stream_close(stream);
  delete bounded(stream);
}

int stream_flush(mongoc_stream_t*) { return 0; }

int stream_setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t length) {
  return ::setsockopt(bounded(stream)->fd, level, name, value, length);
}

bool stream_check_closed(mongoc_stream_t* stream) {
  auto* s = bounded(stream);
  if (s->fd < 0) return true;
  pollfd p{s->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;  // nothing pending: still open
  char c = 0;
  const ssize_t r = ::recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return false;
  return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

bool stream_timed_out(mongoc_stream_t* stream) { return bounded(stream)->error == ETIMEDOUT; }

bool stream_should_retry(mongoc_stream_t* stream) {
  const int e = bounded(stream)->error;
  return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR;
}

mongoc_stream_t* new_stream(int fd, IoControl* control) {
  auto* s = new BoundedStream{};
  s->vtable.type = kBoundedStreamType;
  s->vtable.destroy = stream_destroy;
  s->vtable.failed = stream_destroy;
  s->vtable.close = stream_close;
  s->vtable.flush = stream_flush;
  s->vtable.writev = stream_writev;
  s->vtable.readv = stream_readv;
  s->vtable.setsockopt = stream_setsockopt;
  s->vtable.get_base_stream = nullptr;  // the root: the driver polls it directly
  s->vtable.check_closed = stream_check_closed;
  s->vtable.poll = stream_poll;
  s->vtable.timed_out = stream_timed_out;
  s->vtable.should_retry = stream_should_retry;
  s->fd = fd;
  s->control = control;
  return &s->vtable;
}

// A connected non-blocking socket, or -1 with `failure` set.
int connect_address(int family, const sockaddr* address, socklen_t length, Step& step, std::string& failure) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = std::strerror(errno);
    return -1;
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  int error = 0;
  if (::connect(fd, address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      const auto w = step.wait(&p, 1);
      if (w == Step::Wait::Ready) {
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      } else {
        error = w == Step::Wait::Failed ? errno : ETIMEDOUT;
      }
    }
  }
  if (error == 0) return fd;
  failure = std::strerror(error);
  ::close(fd);
  return -1;
}

int connect_host(const mongoc_host_list_t& host, Step& step, std::string& failure) {
  if (host.family == AF_UNIX) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(host.host) >= sizeof address.sun_path) {
      failure = "the socket path is too long";
      return -1;
    }
    std::strcpy(address.sun_path, host.host);
    return connect_address(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, step, failure);
  }
  addrinfo hints{};
  hints.ai_family = host.family == AF_INET || host.family == AF_INET6 ? host.family : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(host.port);
  if (const int rc = ::getaddrinfo(host.host, port.c_str(), &hints, &found); rc != 0) {
    failure = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0 && !step.cut(); a = a->ai_next) {
    fd = connect_address(a->ai_family, a->ai_addr, a->ai_addrlen, step, failure);
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

struct StreamFactory::Tls {
  mongoc_ssl_opt_t options;
};

void IoControl::stop_at(IoClock::time_point deadline) {
  auto current = stop_at_.load();
  const auto wanted = deadline.time_since_epoch().count();
  while (wanted < current && !stop_at_.compare_exchange_weak(current, wanted)) {
  }
}

std::optional<IoClock::time_point> IoControl::stop_deadline() const {
  const auto at = IoClock::time_point(IoClock::duration(stop_at_.load()));
  if (at == IoClock::time_point::max()) return std::nullopt;
  return at;
}

IoDeadline::IoDeadline(IoClock::time_point deadline) : previous_(t_deadline) {
  if (!t_deadline || deadline < *t_deadline) t_deadline = deadline;
}

IoDeadline::~IoDeadline() { t_deadline = previous_; }

std::optional<IoClock::time_point> IoDeadline::current() { return t_deadline; }

InCheckout::InCheckout() : previous_(std::exchange(t_in_checkout, true)) {}
InCheckout::~InCheckout() { t_in_checkout = previous_; }
bool InCheckout::active() { return t_in_checkout; }

StreamFactory::StreamFactory(std::shared_ptr<_mongoc_uri_t> uri)
    : uri_(std::move(uri)), control_(std::make_unique<IoControl>()) {
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri_.get());
  const bool x509 = mechanism != nullptr && std::strcmp(mechanism, "MONGODB-X509") == 0;
  if (!mongoc_uri_get_tls(uri_.get()) && !x509) return;
  tls_ = std::make_unique<Tls>();
  auto& o = tls_->options;
  o = *mongoc_ssl_opt_get_default();
  const mongoc_uri_t* u = uri_.get();
  const bool insecure = mongoc_uri_get_option_as_bool(u, MONGOC_URI_TLSINSECURE, false);
  o.pem_file = mongoc_uri_get_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILE, o.pem_file);
  o.pem_pwd = mongoc_uri_get_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, o.pem_pwd);
  o.ca_file = mongoc_uri_get_option_as_utf8(u, MONGOC_URI_TLSCAFILE, o.ca_file);
  o.weak_cert_validation = mongoc_uri_get_option_as_bool(u, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, insecure);
  o.allow_invalid_hostname = mongoc_uri_get_option_as_bool(u, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, insecure);
}

StreamFactory::~StreamFactory() = default;

namespace {

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  const auto* factory = static_cast<const StreamFactory*>(user_data);
  IoControl& control = factory->control();
  const std::int32_t connect_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  Step step(control, connect_ms > 0 ? connect_ms : -1);
  std::string failure;
  const int fd = connect_host(*host, step, failure);
  if (fd < 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host: %s: %s",
                   host->host_and_port, failure.c_str());
    return nullptr;
  }
  mongoc_stream_t* stream = new_stream(fd, &control);
  if (const auto* options = factory->tls()) {
    // The driver writes into the options it is given (it turns the host name
    // check off where certificates go unchecked) and copies what it keeps:
    // each connection has a copy of its own, as several threads connect at once.
    mongoc_ssl_opt_t opt = options->options;
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, host->host, &opt, 1);
    if (tls == nullptr) {
      mongoc_stream_destroy(stream);
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed initialize TLS state.");
      return nullptr;
    }
    if (!mongoc_stream_tls_handshake_block(tls, host->host, step.remaining_ms(connect_ms), error)) {
      mongoc_stream_destroy(tls);
      return nullptr;
    }
    stream = tls;
  }
  return mongoc_stream_buffered_new(stream, 1024);
}

}  // namespace

void StreamFactory::install(_mongoc_client_t* client) const {
  mongoc_client_set_stream_initiator(client, initiate, const_cast<StreamFactory*>(this));
}

}  // namespace kiv_server::db
