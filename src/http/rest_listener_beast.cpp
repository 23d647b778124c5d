// Beast template code of the REST listener, kept in one file (heavy to compile).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async.hpp"
#include "base/build_charge.hpp"
#include "base/log.hpp"
#include "base/memory_trim.hpp"
#include "base/shares.hpp"
#include "base/source.hpp"
#include "base/spawn.hpp"
#include "base/strand.hpp"
#include "http/log.hpp"
#include "http/rest_listener.hpp"

namespace kiv_server::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kRestNothrow = net::as_tuple(net::use_awaitable);

// A request's body and answer count towards the next trim only when one of
// them took at least this much. Smaller blocks go back to the heaps' free
// lists, where the next requests take them again: a trim after them gives
// nothing back, and holds each heap's lock for milliseconds under load.
constexpr std::size_t kTrimWorthyBytes = 64 * 1024;

// The body of an answer: its own bytes, or bytes it shares with other
// answers (a web file), sent from where they are.
struct AnswerBody {
  struct value_type {
    std::string owned;
    std::optional<SharedBytes> shared;

    std::string_view bytes() const { return shared ? shared->view() : std::string_view(owned); }
  };

  static std::uint64_t size(const value_type& body) { return body.bytes().size(); }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const auto bytes = body_.bytes();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

using Answer = bhttp::response<AnswerBody>;

// The body of a request as it arrives: it holds the bytes that came, never
// the size its head announces (which a string body reserves at once, so that
// a request that announces 1 MiB and sends nothing would hold 1 MiB). The
// parser keeps it within the body limit.
struct ArrivingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = bhttp::request_parser<ArrivingBody>;

Answer to_beast(Response&& r, unsigned version, bool keep_alive) {
  Answer out{static_cast<bhttp::status>(r.status), version};
  for (const auto& [name, value] : r.headers.fields()) out.insert(name, value);
  out.body().owned = std::move(r.body);
  out.body().shared = std::move(r.shared_body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

std::string_view buffer_text(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

bhttp::response<bhttp::string_body> fixed_status(bhttp::status status) {
  bhttp::response<bhttp::string_body> out{status, 11};
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

// Whether the head leaves no doubt about where the request ends and which
// host it is for. The only transfer coding read is chunked, alone and in an
// HTTP/1.1 request: with any other the body's end would be unknown, and the
// bytes after the head could be taken for a further request. An HTTP/1.1
// request names exactly one Host, any other at most one.
bool head_is_sound(const bhttp::request_header<>& head) {
  std::size_t hosts = 0;
  std::size_t transfer_fields = 0;
  std::size_t codings = 0;
  bool only_chunked = true;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::host) ++hosts;
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++transfer_fields;
    for (auto coding : bhttp::token_list(field.value())) {
      ++codings;
      only_chunked = only_chunked && beast::iequals(coding, "chunked");
    }
  }
  const bool http11 = head.version() == 11;
  if (hosts > 1 || (http11 && hosts == 0)) return false;
  return transfer_fields == 0 || (http11 && transfer_fields == 1 && codings == 1 && only_chunked);
}

// Where the head in `bytes` ends (just past its empty line), or npos while it
// has not all arrived.
std::size_t head_end(std::string_view bytes) {
  const auto at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

// Whether a line of `head` goes on the line before it (obs-fold: it begins
// with a blank). The parser would unfold it into the field above, so that a
// "Transfer-Encoding:" whose value comes on the next line would be read,
// where another reader of the same bytes may not read it so.
bool has_folded_line(std::string_view head) {
  for (std::size_t i = 0; i + 1 < head.size(); ++i) {
    if (head[i] == '\n' && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
  }
  return false;
}

bool expects_continue(const bhttp::request_header<>& head) {
  return head.version() == 11 && beast::iequals(head[bhttp::field::expect], "100-continue");
}

using Clock = std::chrono::steady_clock;

struct Connection;
using ConnectionList = std::list<std::weak_ptr<Connection>>;

// One connection: its socket, its place among the listener's connections, and
// the deadline of what it waits for now (reading a request, the next request,
// writing an answer). Touched only on the connection's executor, but for its
// place (thread-safe) and its entry in the listener's books, which the
// listener's mutex guards. A watch on one timer closes the socket once the
// deadline passes, which ends the operation in progress. Setting a deadline
// costs no timer operation unless it comes before the time the timer is set
// for: the timer is set for the deadline, or earlier (then it is set again on
// expiring), never later.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, base::Source from)
      : socket(std::move(s)), source(from), timer(socket.get_executor(), Clock::time_point::max()) {}

  void expires_after(Clock::duration limit) {
    deadline = Clock::now() + limit;
    if (deadline < timer.expiry()) watch();
  }

  // Ends the watch; the socket stays as it is.
  void done() {
    finished = true;
    timer.cancel();
  }
  // No deadline until the next one is set (while the request is answered).
  void no_deadline() { deadline = Clock::time_point::max(); }

  // Bytes of a request arrived or of an answer left, or the connection began
  // to wait for a request: of its source's connections, it now gives way
  // after those that progressed before, its place and its bytes alike.
  void progressed() {
    const auto now = base::Shares::now_standing();
    place->set_standing(now);
    bytes->set_standing(now);
  }
  // It holds `n` bytes of a request arriving or an answer leaving (nothing
  // more once it gave way: it is being closed).
  void hold(std::size_t n) { (void)bytes->set(n); }
  // Its request is complete and under way: it never gives way (closing it
  // would cut work begun in the client's name, such as a user half created,
  // and leave the client without its outcome). The request's own place
  // (RequestRunner) bounds how many of these a source holds.
  void under_way() {
    place->set_standing(base::Shares::kFirm);
    bytes->set_standing(base::Shares::kFirm);
  }

  void close() {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  const base::Source source;
  // What it holds of the listener's connections (one), once admitted; set
  // before it runs and released when it ends.
  base::Shares::HolderPtr place;
  // What it holds of the listener's memory bound: the bytes of its request
  // that arrived and of its answer not yet written; set with its place.
  base::Shares::HolderPtr bytes;

  // Guarded by the listener's mutex:
  ConnectionList::iterator in_all;  // valid while registered
  bool idle = false;                // waiting for a request's first byte

 private:
  // Sets the timer for the deadline (a wait in progress ends at once and
  // sets it again).
  void watch() {
    timer.expires_at(deadline);
    if (waiting) return;
    waiting = true;
    timer.async_wait([self = shared_from_this()](beast::error_code) {
      self->waiting = false;
      if (self->finished) return;
      if (Clock::now() >= self->deadline) return self->close();
      self->watch();
    });
  }

  net::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool waiting = false;
  bool finished = false;
};

}  // namespace

struct RestListener::State : std::enable_shared_from_this<RestListener::State> {
  net::any_io_executor executor;
  std::vector<net::any_io_executor> lanes;
  std::size_t next_lane = 0;  // accept loop only
  std::shared_ptr<RequestRunner> runner;
  RestLimits limits;
  tcp::acceptor acceptor;
  net::steady_timer trim_timer;  // on the acceptor's strand
  base::MemoryTrim trim;
  std::atomic<bool> stopped{false};
  // The connections' places, by source: when all are taken, a newcomer from a
  // source under its share takes the place of the least advanced connection
  // of the source that holds the most.
  base::Shares places;
  std::size_t part = 0;  // the listener's part of `places`
  // The bytes the connections' requests and answers hold, by source: past
  // the bound the source holding the most gives way at its connection whose
  // bytes moved longest ago (closed).
  base::Shares held_bytes;
  std::mutex mutex;
  std::condition_variable all_ended;                   // with mutex: `all` became empty
  ConnectionList all;                                  // guarded by mutex
  std::chrono::steady_clock::time_point next_warning;  // accept loop only: one line a second at most

  State(net::any_io_executor ex, std::shared_ptr<RequestRunner> r, RestLimits l, std::vector<net::any_io_executor> ls)
      : executor(ex),
        lanes(std::move(ls)),
        runner(std::move(r)),
        limits(l),
        acceptor(net::make_strand(ex)),
        trim_timer(acceptor.get_executor()),
        trim(l.trim_after_bytes),
        places(l.places ? l.places->pool : base::Shares(l.max_connections)),
        part(l.places ? l.places->part : 0),
        held_bytes(l.max_held_bytes) {}

  // Gives freed request memory back to the system when enough has been freed
  // (the trim itself runs on a pool of the runner).
  net::awaitable<void> trim_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      trim_timer.expires_after(limits.trim_check);
      co_await trim_timer.async_wait(kRestNothrow);
      if (!stopped && trim.due()) runner->post_background(base::release_free_memory);
    }
  }

  // Closes `c` on its own executor (any thread).
  static void close_soon(const std::shared_ptr<Connection>& c) {
    net::post(c->socket.get_executor(), [c] { c->close(); });
  }

  // Admits a new connection while the listener has free places, whatever
  // its source holds (the clients behind a NAT or a proxy share one address);
  // refuses it when the listener has all it may have and its source holds
  // its share of them or more, or its per-source cap. A full listener makes room
  // for a source under its share: the source holding the most gives way at
  // its least advanced connection (idle, still sending its request or being
  // written its answer, the one that progressed longest ago first); one whose
  // request is under way never does.
  bool admit(const std::shared_ptr<Connection>& c) {
    if (stopped) return false;
    const std::uint64_t from_source = places.held_by(c->source);
    enum class Refusal { None, SourceCap, Places, Bytes } refusal = Refusal::SourceCap;
    if (from_source < limits.max_connections_per_source || places.total() < places.capacity()) {
      auto give_way = [weak = std::weak_ptr<Connection>(c)] {
        if (auto gone = weak.lock()) close_soon(gone);
      };
      const auto now = base::Shares::now_standing();
      c->place = places.take(c->source, 1, now, give_way, part);
      // It holds no bytes yet; the bytes it takes are charged as they come
      // (Connection::hold). While the memory bound is full, a source that
      // holds its share of it or more opens no connection more (one under
      // its share makes room).
      if (c->place) c->bytes = held_bytes.take(c->source, 0, now, give_way);
      refusal = !c->place ? Refusal::Places : !c->bytes ? Refusal::Bytes : Refusal::None;
      if (refusal == Refusal::None) {
        std::lock_guard lock(mutex);
        c->in_all = all.insert(all.end(), c);
        return true;
      }
      c->place.reset();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_warning) {
      next_warning = now + std::chrono::seconds(1);
      switch (refusal) {
        case Refusal::Places:
          http_log()->warn("{} http connections are open and {} holds its share of them; closing a new one",
                           places.total(), c->source.to_string());
          break;
        case Refusal::Bytes:
          http_log()->warn("http requests and answers hold {} bytes and {} holds its share of them; closing a new one",
                           held_bytes.total(), c->source.to_string());
          break;
        case Refusal::SourceCap:
        case Refusal::None:
          http_log()->warn("{} http connections from {} are open; closing a new one", from_source,
                           c->source.to_string());
          break;
      }
    }
    return false;
  }

  // `c` waits for the first byte of a request (idle) or no longer does. False
  // when the listener stops (the connection then ends).
  bool set_idle(Connection& c, bool idle) {
    std::lock_guard lock(mutex);
    c.idle = idle;
    return !stopped;
  }

  // `c` has ended: its place goes back.
  void release(Connection& c) {
    {
      std::lock_guard lock(mutex);
      all.erase(c.in_all);
      if (all.empty()) all_ended.notify_all();
    }
    c.bytes.reset();
    c.place.reset();
  }

  // Closes the connections, or the idle ones only. Under the mutex.
  void close_locked(bool idle_only) {
    for (auto& w : all) {
      auto c = w.lock();
      if (c && (!idle_only || c->idle)) close_soon(c);
    }
  }

  // The executor of a new connection: the next lane, or a strand of its own.
  net::any_io_executor connection_executor() {
    if (!lanes.empty()) return lanes[next_lane++ % lanes.size()];
    return base::make_connection_strand(executor);
  }

  net::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      auto [ec, socket] = co_await acceptor.async_accept(connection_executor(), kRestNothrow);
      if (stopped) break;
      if (ec) {
        http_log()->warn("Accepting an http connection failed: {}", ec.message());
        net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(kRestNothrow);
        continue;
      }
      beast::error_code ep_ec;
      const auto source = socket.remote_endpoint(ep_ec).address();
      if (ep_ec) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), base::Source::of(source));
      if (!admit(connection)) {
        connection->close();
        continue;
      }
      auto ex = connection->socket.get_executor();
      net::co_spawn(ex, serve(connection), base::log_exceptions(http_log(), "Http connection", [self, connection] {
                      self->release(*connection);
                    }));
    }
  }

  struct ReadOutcome {
    beast::error_code ec;
    bool refused = false;  // read, but not to be served: answer 400 and close
  };

  // Reads one request within the read time (from now, or, with
  // `deadline_set`, the deadline already set): its head, a "100 Continue"
  // when the client waits for one before sending the body, then the body.
  net::awaitable<ReadOutcome> read_request(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser,
                                           bool deadline_set) {
    if (!deadline_set) connection.expires_after(limits.read_timeout);
    auto& stream = connection.socket;
    // The head is read whole before the parser sees it, by parts, each a
    // progress of the connection's request; one past the head limit, or with a
    // folded line, is refused.
    std::size_t end = 0;
    while ((end = head_end(buffer_text(buffer))) == std::string_view::npos) {
      const std::size_t room = limits.header_bytes - std::min(buffer.size(), limits.header_bytes);
      if (room == 0) co_return ReadOutcome{{}, true};
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kRestNothrow);
      if (ec) co_return ReadOutcome{ec};
      buffer.commit(n);
      connection.progressed();
      connection.hold(buffer.size());
    }
    if (end > limits.header_bytes || has_folded_line(buffer_text(buffer).substr(0, end))) {
      co_return ReadOutcome{{}, true};
    }
    beast::error_code parsed;
    buffer.consume(parser.put(net::buffer(buffer.data().data(), end), parsed));
    if (parsed) co_return ReadOutcome{parsed};  // a body over its limit among them (413)
    if (!parser.is_header_done()) co_return ReadOutcome{{}, true};
    if (!head_is_sound(parser.get())) co_return ReadOutcome{{}, true};
    if (parser.is_done()) co_return ReadOutcome{};
    if (expects_continue(parser.get())) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
      auto [wec, written] = co_await bhttp::async_write(stream, go_on, kRestNothrow);
      if (wec) co_return ReadOutcome{wec};
    }
    // Each read of the body fills the buffer's free room, which is 512 bytes
    // in a buffer that has held only a head: a body gets the whole room the
    // buffer may have, not two thousand reads a megabyte.
    buffer.reserve(buffer.max_size());
    while (!parser.is_done()) {
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kRestNothrow);
      if (ec) co_return ReadOutcome{ec};
      connection.progressed();
      connection.hold(buffer.size() + parser.get().body().size());
    }
    co_return ReadOutcome{};
  }

  net::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    struct EndWatch {
      Connection& connection;
      ~EndWatch() { connection.done(); }
    } end_watch{*connection};
    auto& stream = connection->socket;
    beast::flat_buffer buffer(limits.header_bytes + 1024);
    struct CountFreed {  // the buffer's memory, once the connection ends
      base::MemoryTrim& trim;
      beast::flat_buffer& buffer;
      ~CountFreed() { trim.freed(buffer.capacity()); }
    } count_freed{trim, buffer};
    bool first = true;
    while (!stopped) {
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
      parser.body_limit(limits.body_bytes);
      // Waiting for the first byte of a request, the connection is idle. On a
      // new connection the whole first request has the read time; the first
      // byte of a further one may take the idle time, and the whole request
      // then has the read time.
      if (buffer.size() == 0) {
        // Its standing is that of the answer's start when it has just answered:
        // set before the client could read the answer's last byte, so that a
        // connection the client makes after that stands later.
        if (first) connection->progressed();
        if (!set_idle(*connection, true)) co_return;
        connection->expires_after(first ? limits.read_timeout : limits.idle_timeout);
        // Idle, it holds no buffer: the next request's bytes are read once
        // they are there.
        buffer.shrink_to_fit();
        connection->hold(0);
        auto [wait_ec] = co_await stream.async_wait(tcp::socket::wait_read, kRestNothrow);
        if (!set_idle(*connection, false) || wait_ec) co_return;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(limits.header_bytes), kRestNothrow);
        if (ec) co_return;
        buffer.commit(n);
        connection->progressed();
        connection->hold(buffer.size());
      }
      auto [ec, refused] = co_await read_request(*connection, buffer, parser, first);
      first = false;
      // Past the deadline the socket is closed (the read ends aborted).
      if (ec == bhttp::error::end_of_stream || ec == net::error::operation_aborted ||
          ec == net::error::connection_reset || !stream.is_open()) {
        co_return;
      }
      if (ec || refused) {
        auto status = ec == bhttp::error::body_limit ? bhttp::status::payload_too_large : bhttp::status::bad_request;
        auto answer = fixed_status(status);
        connection->expires_after(limits.write_timeout);
        co_await bhttp::async_write(stream, answer, kRestNothrow);
        beast::error_code ignored;
        stream.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      auto beast_request = parser.release();
      Request request;
      request.method = std::string(beast_request.method_string());
      request.target = std::string(beast_request.target());
      for (const auto& field : beast_request) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      request.headers.remove("Tev-Src-Id");
      request.body = std::move(beast_request.body());
      const std::size_t body_bytes = request.body.capacity();
      bool keep_alive = beast_request.keep_alive();
      unsigned version = beast_request.version();

      connection->no_deadline();
      connection->under_way();
      request.source = connection->source;
      auto inline_or_plan = runner->respond_inline(request);
      std::optional<Response> response;
      if (auto* answered = std::get_if<Response>(&inline_or_plan)) {
        response = std::move(*answered);
      } else {
        // What its answer holds while it is built is charged to the
        // connection's bytes as it grows, the same holder as the answer's
        // bytes while they are written (which then take its place).
        request.charge = std::make_shared<base::BuildCharge>(held_bytes, connection->bytes);
        response = co_await runner->respond(std::move(request), std::move(std::get<Plan>(inline_or_plan)));
      }
      auto answer = to_beast(std::move(*response), version, keep_alive && !stopped);
      // Answered: while its answer is written it gives way as an idle one
      // does, each write a progress, and holds its answer's own bytes (a
      // shared one's are no one's alone), all the memory they take, until the
      // last of them is written: the part already sent stays in memory as
      // long as the rest.
      const std::size_t owned = answer.body().owned.capacity();
      connection->progressed();
      connection->hold(owned + buffer.size());
      bhttp::serializer<false, AnswerBody> writing{answer};
      beast::error_code wec;
      while (!writing.is_done()) {
        connection->expires_after(limits.write_timeout);
        std::tie(wec, std::ignore) = co_await bhttp::async_write_some(stream, writing, kRestNothrow);
        if (wec || writing.is_done()) break;
        connection->progressed();
      }
      std::string().swap(answer.body().owned);
      connection->hold(buffer.size());
      if (std::max(body_bytes, owned) >= kTrimWorthyBytes) trim.freed(body_bytes + owned);
      if (wec || !answer.keep_alive()) {
        beast::error_code ignored;
        stream.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }
};

RestListener::RestListener(net::any_io_executor executor, std::shared_ptr<RequestRunner> runner, RestLimits limits,
                           std::vector<net::any_io_executor> lanes)
    : state_(std::make_shared<State>(executor, std::move(runner), limits, std::move(lanes))) {}

RestListener::~RestListener() { stop(); }

base::Result<void, std::string> RestListener::start(const std::string& host, unsigned short port) {
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  tcp::endpoint endpoint(address, port);
  auto fail = [&](beast::error_code e) {
    return base::Unexpected(fmt::format("Unable to bind the http listener on {}:{}: {}", host, port, e.message()));
  };
  if (ec) return fail(ec);
  state_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  state_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  state_->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  state_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  auto state = state_;
  net::co_spawn(state_->acceptor.get_executor(), state_->accept_loop(),
                base::log_exceptions(http_log(), "Http accept loop", [state] {}));
  net::co_spawn(state_->acceptor.get_executor(), state_->trim_loop(),
                base::log_exceptions(http_log(), "Http memory trim", [state] {}));
  return {};
}

std::size_t RestListener::held_bytes() const { return state_->held_bytes.total(); }

unsigned short RestListener::port() const {
  beast::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void RestListener::stop_accepting() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped.exchange(true)) return;
    s.close_locked(/*idle_only=*/true);
  }
  auto state = state_;
  net::post(s.acceptor.get_executor(), [state] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->trim_timer.cancel();
  });
}

bool RestListener::wait_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->all_ended.wait_until(lock, deadline, [&] { return state_->all.empty(); });
}

void RestListener::stop() {
  stop_accepting();
  std::lock_guard lock(state_->mutex);
  state_->close_locked(/*idle_only=*/false);
}

}  // namespace kiv_server::http
