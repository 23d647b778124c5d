#include "db/bounded_stream.hpp"

#include "base/build_charge.hpp"
#include "db/log.hpp"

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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <mongoc/mongoc.h>

namespace kiv_server::db {
namespace {

using std::chrono::milliseconds;

thread_local std::optional<IoClock::time_point> t_deadline;
thread_local std::optional<IoClock::time_point> t_requests;
thread_local bool t_in_checkout = false;

// None of the driver's own stream types: its code never mistakes ours for one of them.
constexpr int kBoundedStreamType = 0x4b49;
constexpr int kCheckedStreamType = 0x4b4a;

struct BoundedStream {
  mongoc_stream_t vtable;  // first: the driver holds a mongoc_stream_t*
  int fd = -1;  // -1: its connection could not be made (`error` says why)
  int error = 0;  // errno of the last failed step
  IoControl* control = nullptr;
  // A request went out and nothing was read since: its reply cannot be there
  // yet, so a read waits first rather than trying the socket and failing.
  bool awaiting_reply = false;
};

BoundedStream* bounded(mongoc_stream_t* s) { return reinterpret_cast<BoundedStream*>(s); }

// One connect, read, write or poll: the driver's limit for it (a time-out, or
// one attempt without waiting), the calling thread's deadline and the stop.
class Step {
 public:
  enum class Wait { Ready, Expired, Cut, Failed };

  Step(const IoControl& control, std::int32_t timeout_ms)
      : control_(control), no_wait_(timeout_ms == 0), caller_(sooner(IoDeadline::current(), t_requests)) {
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
    if (!t_in_checkout && passed(control_.stop_deadline(), IoClock::now())) {
      const_cast<IoControl&>(control_).note_cut_short();
    }
  }

 private:
  static bool passed(const std::optional<IoClock::time_point>& end, IoClock::time_point now) {
    return end && now >= *end;
  }
  static std::optional<IoClock::time_point> sooner(std::optional<IoClock::time_point> a,
                                                   std::optional<IoClock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }
  std::optional<IoClock::time_point> caller_deadline() const { return sooner(control_.stop_deadline(), caller_); }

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

// A stream whose connection could not be made fails every step.
ssize_t stream_unconnected(BoundedStream* s) {
  errno = s->error;
  return -1;
}

ssize_t stream_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                     int32_t timeout_msec) {
  auto* s = bounded(stream);
  if (s->fd < 0) return stream_unconnected(s);
  Step step(*s->control, timeout_msec);
  ssize_t total = 0;
  std::size_t cur = 0;
  // Where the socket has nothing yet: nothing when it became readable, else the read's end.
  auto wait_readable = [&]() -> std::optional<ssize_t> {
    pollfd p{s->fd, POLLIN, 0};
    const auto w = step.wait(&p, 1);
    if (w == Step::Wait::Ready) return std::nullopt;
    if (w == Step::Wait::Cut) step.note_cut();
    return stream_end(s, total, min_bytes, wait_errno(w, timeout_msec == 0));
  };
  // A request just went out: its reply cannot be there yet, so the read waits
  // before it tries the socket (one system call less a round trip).
  if (std::exchange(s->awaiting_reply, false) && timeout_msec != 0) {
    if (auto end = wait_readable()) return *end;
  }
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
    if (auto end = wait_readable()) return *end;
  }
  return total;
}

ssize_t stream_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  auto* s = bounded(stream);
  if (s->fd < 0) return stream_unconnected(s);
  Step step(*s->control, timeout_msec);
  if (step.cut()) {
    // Nothing new reaches the server once the caller's time is up.
    step.note_cut();
    return stream_end(s, 0, 1, ETIMEDOUT);
  }
  boost::container::small_vector<iovec, 8> left(iov, iov + iovcnt);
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
  s->awaiting_reply = total > 0;
  return total;
}

ssize_t stream_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout_msec) {
  if (nstreams == 0) return 0;
  // A stream that never connected is ready at once, with the failure: a
  // refused connection as a hang-up, any other as an error.
  ssize_t unconnected = 0;
  for (std::size_t i = 0; i < nstreams; ++i) {
    const auto* s = bounded(streams[i].stream);
    streams[i].revents = 0;
    if (s->fd >= 0) continue;
    streams[i].revents = s->error == ECONNREFUSED ? POLLHUP : POLLERR;
    ++unconnected;
  }
  if (unconnected > 0) return unconnected;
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

// A connected non-blocking socket, or -1 with `failure` set (and `why`, its errno).
int connect_address(int family, const sockaddr* address, socklen_t length, Step& step, std::string& failure,
                    int& why) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errno;
    failure = std::strerror(why);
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
  why = error;
  failure = std::strerror(error);
  ::close(fd);
  return -1;
}

int connect_host(const mongoc_host_list_t& host, Step& step, std::string& failure, int& why) {
  if (host.family == AF_UNIX) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(host.host) >= sizeof address.sun_path) {
      failure = "the socket path is too long";
      return -1;
    }
    std::strcpy(address.sun_path, host.host);
    return connect_address(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, step, failure,
                           why);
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
    fd = connect_address(a->ai_family, a->ai_addr, a->ai_addrlen, step, failure, why);
  }
  ::freeaddrinfo(found);
  return fd;
}

std::uint32_t reply_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint32_t kReplyOpReply = 1;
constexpr std::uint32_t kReplyOpMsg = 2013;
constexpr std::uint32_t kReplyOpMsgRequiredFlags = 0xffff;  // the bits a reader must know

// Whether `data` is one sound BSON document of exactly `size` bytes: every
// element within its parent, each nested document (also a code's scope)
// sound in turn, at most kMaxReplyDepth deep. Walks with a stack of its own.
bool reply_sound_document(const std::uint8_t* data, std::size_t size) {
  struct Level {
    bson_iter_t it;
    std::uint32_t end;  // where the elements seen so far end: the terminator, at the last
    std::uint32_t size;
  };
  boost::container::small_vector<Level, 8> stack;  // deeper replies are rare
  auto enter = [&stack](const std::uint8_t* doc, std::size_t length) {
    if (stack.size() >= static_cast<std::size_t>(kMaxReplyDepth)) return false;
    Level level{};
    if (!bson_iter_init_from_data(&level.it, doc, length)) return false;
    level.end = 4;
    level.size = static_cast<std::uint32_t>(length);
    stack.push_back(level);
    return true;
  };
  if (!enter(data, size)) return false;
  while (!stack.empty()) {
    auto& top = stack.back();
    if (!bson_iter_next(&top.it)) {
      // The iterator stops at the terminator, at a corrupt element, an
      // unknown type or an early end: only the first is sound.
      if (top.end + 1 != top.size) return false;
      stack.pop_back();
      continue;
    }
    top.end = top.it.next_off;
    const std::uint8_t* child = nullptr;
    std::uint32_t length = 0;
    switch (bson_iter_type(&top.it)) {
      case BSON_TYPE_DOCUMENT:
        bson_iter_document(&top.it, &length, &child);
        break;
      case BSON_TYPE_ARRAY:
        bson_iter_array(&top.it, &length, &child);
        break;
      case BSON_TYPE_CODEWSCOPE: {
        std::uint32_t code_length = 0;
        bson_iter_codewscope(&top.it, &code_length, &length, &child);
        break;
      }
      default:
        continue;
    }
    if (child == nullptr || !enter(child, length)) return false;
  }
  return true;
}

// One document at `pos` of a message of `size` bytes; its length, or 0 when it is not sound.
std::uint32_t reply_document_at(const std::uint8_t* data, std::size_t pos, std::size_t size) {
  if (size - pos < 5) return 0;
  const auto length = reply_le32(data + pos);
  if (length < 5 || length > size - pos) return 0;
  if (!reply_sound_document(data + pos, length)) return 0;
  // What the driver's own reading may take for granted besides the framing
  // (its keys' text among it); the walk above bounded the depth this recurses to.
  bson_t view;
  if (!bson_init_static(&view, data + pos, length) || !bson_validate(&view, BSON_VALIDATE_NONE, nullptr)) return 0;
  return length;
}

}  // namespace

std::optional<std::string_view> reply_fault(std::span<const std::uint8_t> message) {
  const auto* data = message.data();
  const auto size = message.size();
  if (size < 16 || size > kMaxReply || reply_le32(data) != size) return "a length that is not the reply's";
  const auto opcode = reply_le32(data + 12);
  if (opcode == kReplyOpMsg) {
    if (size < 21) return "a message without sections";
    if (reply_le32(data + 16) & kReplyOpMsgRequiredFlags) return "flag bits this client did not ask for";
    std::size_t pos = 20;
    if (data[pos++] != 0) return "a section that is not a body";
    const auto length = reply_document_at(data, pos, size);
    if (length == 0) return "a body that is not a sound document";
    if (pos + length != size) return "more than one section";
    return std::nullopt;
  }
  if (opcode == kReplyOpReply) {
    if (size < 36) return "a legacy reply too short for its header";
    const auto returned = reply_le32(data + 32);
    std::size_t pos = 36;
    std::uint32_t count = 0;
    while (pos < size) {
      const auto length = reply_document_at(data, pos, size);
      if (length == 0) return "a legacy reply document that is not sound";
      pos += length;
      ++count;
    }
    if (count != returned) return "a legacy reply whose document count is not its own";
    return std::nullopt;
  }
  return "an opcode this client does not read";
}

namespace {

// Stands between the driver and the connection's stream (socket or TLS):
// reads each reply whole, checks it, and only then hands its bytes out. A
// reply that fails the check breaks the stream: this read and every later one
// fail, so the driver drops the connection.
struct CheckedStream {
  mongoc_stream_t vtable;  // first: the driver holds a mongoc_stream_t*
  mongoc_stream_t* base = nullptr;
  // The bytes received: [0, served) handed out, [served, checked) of checked
  // replies, [checked, filled) of a reply not yet whole; room after that.
  std::vector<std::uint8_t> bytes;
  std::size_t served = 0;
  std::size_t checked = 0;
  std::size_t filled = 0;
  // Of the buffer's memory, what the answer being built was charged for it
  // (its growth while a reply arrived); taken back when the buffer is.
  std::size_t charged = 0;
  int error = 0;  // errno of the last failed read
  bool broken = false;
};

CheckedStream* checked(mongoc_stream_t* s) { return reinterpret_cast<CheckedStream*>(s); }

// Bytes asked of the connection at once while a reply's length is unknown,
// and at most while it is known (the buffer grows as bytes come, never by
// what a length field claims).
constexpr std::size_t kCheckedFirstRead = 4096;
constexpr std::size_t kCheckedLargestRead = 1 << 20;
// A buffer left larger than this once it is empty is given back.
constexpr std::size_t kCheckedKeptBuffer = 64 * 1024;

enum class CheckedReceive { Whole, WouldBlock, Failed };

// A charge refused while a reply is read: the stream breaks as it does for a
// reply that fails its check (the driver drops the connection rather than
// leave a reply half-read on it for the next request), and its buffer goes at
// once.
CheckedReceive refuse_unread(CheckedStream* s) {
  db_log()->debug("A database reply is left unread: the answer being built has no room for it");
  std::vector<std::uint8_t>().swap(s->bytes);
  s->served = s->checked = s->filled = s->charged = 0;
  s->error = ECONNABORTED;
  s->broken = true;
  return CheckedReceive::Failed;
}

// Reads until one more reply is whole and checked. `timeout_msec` is the
// driver's: 0 reads only what is there, -1 waits without a limit of its own.
// The memory a reply takes is charged to the calling thread's answer being
// built (base::BuildCharge) before it is taken: the buffer's growth as the
// reply arrives (at most twice what arrived, or a read ahead), and once it
// is whole, the copy the driver makes of it, since both exist until the
// driver has it all (the buffer is then given back, and taken back from the
// charge: checked_compact). The replies read before are the driver's to let
// go of by now, and are taken back once the next begins. A charge refused
// breaks the stream (refuse_unread). A reply asked for once the charge was
// refused (the closing of a cursor left unread: the reading ends at a
// refusal, and no check-out begins after one) is read whole, uncharged, and
// the connection kept.
CheckedReceive checked_receive(CheckedStream* s, std::int32_t timeout_msec) {
  const bool no_wait = timeout_msec == 0;
  auto* charge = base::BuildCharge::current();
  if (charge != nullptr && charge->refused()) charge = nullptr;
  // A new reply (none begun in the buffer): the one before is let go of.
  if (charge != nullptr && s->filled == s->checked) {
    charge->begin_reply();
    s->charged = 0;
  }
  std::optional<IoClock::time_point> until;
  if (timeout_msec > 0) until = IoClock::now() + milliseconds(timeout_msec);
  for (;;) {
    const std::size_t have = s->filled - s->checked;
    std::size_t want = kCheckedFirstRead;
    if (have >= 4) {
      const std::size_t length = reply_le32(s->bytes.data() + s->checked);
      if (length < 16 || length > kMaxReply) {
        db_log()->warn("A database reply is refused: its length {} is out of bounds", length);
        s->error = EPROTO;
        return CheckedReceive::Failed;
      }
      if (have >= length) {
        if (auto fault = reply_fault({s->bytes.data() + s->checked, length})) {
          db_log()->warn("A database reply is refused: {}", *fault);
          s->error = EPROTO;
          return CheckedReceive::Failed;
        }
        if (charge != nullptr && !charge->add_reply(length)) return refuse_unread(s);
        s->checked += length;
        return CheckedReceive::Whole;
      }
      want = std::min(length - have, kCheckedLargestRead);
    }
    std::int32_t wait_ms = timeout_msec;
    if (until) {
      const auto left = std::chrono::ceil<milliseconds>(*until - IoClock::now()).count();
      if (left <= 0) {
        s->error = ETIMEDOUT;
        return CheckedReceive::Failed;
      }
      wait_ms = static_cast<std::int32_t>(std::min<milliseconds::rep>(left, INT32_MAX));
    }
    if (s->bytes.size() - s->filled < want) {
      const std::size_t grown = std::max(s->bytes.size() * 2, s->filled + want);
      if (charge != nullptr) {
        if (!charge->add_reply(grown - s->bytes.size())) return refuse_unread(s);
        s->charged += grown - s->bytes.size();
      }
      s->bytes.resize(grown);
    }
    mongoc_iovec_t iov{};
    iov.iov_base = s->bytes.data() + s->filled;
    iov.iov_len = want;
    const ssize_t n = mongoc_stream_readv(s->base, &iov, 1, no_wait ? 0 : 1, wait_ms);
    if (n > 0) {
      s->filled += static_cast<std::size_t>(n);
      continue;
    }
    if (no_wait && mongoc_stream_should_retry(s->base)) {
      s->error = EAGAIN;
      return CheckedReceive::WouldBlock;
    }
    s->error = mongoc_stream_timed_out(s->base) ? ETIMEDOUT : ECONNRESET;
    return CheckedReceive::Failed;
  }
}

// Drops the bytes handed out once nothing checked is left to hand out. A
// large buffer left empty is given back, and what it was charged with it; a
// small one is kept for the next reply.
void checked_compact(CheckedStream* s) {
  if (s->served == 0 || s->served != s->checked) return;
  std::memmove(s->bytes.data(), s->bytes.data() + s->served, s->filled - s->served);
  s->filled -= s->served;
  s->served = s->checked = 0;
  if (s->filled != 0) return;
  if (s->bytes.size() > kCheckedKeptBuffer) {
    std::vector<std::uint8_t>().swap(s->bytes);
    if (auto* charge = base::BuildCharge::current()) charge->take_back_reply(s->charged);
  }
  s->charged = 0;
}

ssize_t checked_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                      int32_t timeout_msec) {
  auto* s = checked(stream);
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < iovcnt; ++i) wanted += iov[i].iov_len;
  std::size_t copied = 0;
  std::size_t cur = 0;
  std::size_t into = 0;  // bytes already in iov[cur]
  for (;;) {
    if (s->broken) {
      s->error = EPROTO;
      errno = EPROTO;
      return -1;
    }
    while (copied < wanted && s->served < s->checked) {
      if (into == iov[cur].iov_len) {
        ++cur;
        into = 0;
        continue;
      }
      const auto n = std::min(iov[cur].iov_len - into, s->checked - s->served);
      std::memcpy(static_cast<char*>(iov[cur].iov_base) + into, s->bytes.data() + s->served, n);
      into += n;
      s->served += n;
      copied += n;
    }
    checked_compact(s);
    if (copied == wanted || (copied > 0 && copied >= min_bytes)) return static_cast<ssize_t>(copied);
    const auto r = checked_receive(s, timeout_msec);
    if (r == CheckedReceive::Whole) continue;
    if (r == CheckedReceive::Failed && s->error == EPROTO) s->broken = true;
    errno = s->error;
    return copied >= min_bytes ? static_cast<ssize_t>(copied) : -1;
  }
}

ssize_t checked_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  return mongoc_stream_writev(checked(stream)->base, iov, iovcnt, timeout_msec);
}

void checked_destroy(mongoc_stream_t* stream) {
  auto* s = checked(stream);
  mongoc_stream_destroy(s->base);
  delete s;
}

void checked_failed(mongoc_stream_t* stream) {
  auto* s = checked(stream);
  mongoc_stream_failed(s->base);
  delete s;
}

int checked_close(mongoc_stream_t* stream) { return mongoc_stream_close(checked(stream)->base); }
int checked_flush(mongoc_stream_t* stream) { return mongoc_stream_flush(checked(stream)->base); }

int checked_setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t length) {
  return mongoc_stream_setsockopt(checked(stream)->base, level, name, value, length);
}

mongoc_stream_t* checked_base(mongoc_stream_t* stream) { return checked(stream)->base; }

bool checked_check_closed(mongoc_stream_t* stream) {
  auto* s = checked(stream);
  return s->broken || mongoc_stream_check_closed(s->base);
}

bool checked_timed_out(mongoc_stream_t* stream) { return checked(stream)->error == ETIMEDOUT; }
bool checked_should_retry(mongoc_stream_t* stream) { return checked(stream)->error == EAGAIN; }

// Takes `base` over.
mongoc_stream_t* new_checked_stream(mongoc_stream_t* base) {
  auto* s = new CheckedStream{};
  s->vtable.type = kCheckedStreamType;
  s->vtable.destroy = checked_destroy;
  s->vtable.failed = checked_failed;
  s->vtable.close = checked_close;
  s->vtable.flush = checked_flush;
  s->vtable.writev = checked_writev;
  s->vtable.readv = checked_readv;
  s->vtable.setsockopt = checked_setsockopt;
  s->vtable.get_base_stream = checked_base;
  s->vtable.check_closed = checked_check_closed;
  s->vtable.poll = nullptr;  // the driver polls the root stream
  s->vtable.timed_out = checked_timed_out;
  s->vtable.should_retry = checked_should_retry;
  s->base = base;
  return &s->vtable;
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

void bound_requests_by(std::optional<IoClock::time_point> deadline) { t_requests = deadline; }

InCheckout::InCheckout() : previous_(std::exchange(t_in_checkout, true)) {}
InCheckout::~InCheckout() { t_in_checkout = previous_; }
bool InCheckout::active() { return t_in_checkout; }

StreamFactory::StreamFactory(std::shared_ptr<_mongoc_uri_t> uri, std::chrono::milliseconds request_limit)
    : uri_(std::move(uri)), control_(std::make_unique<IoControl>()), request_limit_(request_limit) {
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

// A connection that could not be made is handed to the driver as a stream
// that fails at its first step, never as no stream: the driver's
// single-threaded scanner, when a server it knew fails its check, connects
// again while it holds its topology's lock, and a connection that fails there
// takes that lock once more and hangs the thread for good (at a stop, say,
// whose deadline fails every new connection). Failing in the check instead,
// the server becomes unknown and the scan ends with the failure.
mongoc_stream_t* unconnected(const mongoc_host_list_t& host, IoControl& control, int why, const char* failure) {
  db_log()->debug("Connecting to {} failed: {}", host.host_and_port, failure);
  mongoc_stream_t* stream = new_stream(-1, &control);
  bounded(stream)->error = why != 0 ? why : ECONNABORTED;
  return new_checked_stream(stream);
}

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  const auto* factory = static_cast<const StreamFactory*>(user_data);
  IoControl& control = factory->control();
  const std::int32_t connect_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  Step step(control, connect_ms > 0 ? connect_ms : -1);
  std::string failure;
  int why = 0;
  const int fd = connect_host(*host, step, failure, why);
  if (fd < 0) return unconnected(*host, control, why, failure.c_str());
  mongoc_stream_t* stream = new_stream(fd, &control);
  if (const auto* options = factory->tls()) {
    // The driver writes into the options it is given (it turns the host name
    // check off where certificates go unchecked) and copies what it keeps:
    // each connection has a copy of its own, as several threads connect at once.
    mongoc_ssl_opt_t opt = options->options;
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, host->host, &opt, 1);
    if (tls == nullptr) {
      mongoc_stream_destroy(stream);
      return unconnected(*host, control, 0, "the TLS state could not be made");
    }
    if (!mongoc_stream_tls_handshake_block(tls, host->host, step.remaining_ms(connect_ms), error)) {
      mongoc_stream_destroy(tls);
      return unconnected(*host, control, 0, error->message);
    }
    stream = tls;
  }
  return new_checked_stream(stream);
}

}  // namespace

void StreamFactory::install(_mongoc_client_t* client) const {
  mongoc_client_set_stream_initiator(client, initiate, const_cast<StreamFactory*>(this));
}

}  // namespace kiv_server::db
