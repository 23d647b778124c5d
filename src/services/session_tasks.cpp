/*
 * Runs two coroutine loops on one strand, each sleeping on its own timer before a pass over the
 * sessions. The polling pass refreshes version 1 sessions in one repository call, then spawns one
 * coroutine per version 2 session and waits on a shared count until the last is done. The clean-up
 * pass runs on the blocking pool and closes what the repository reports as stale. The session
 * table, peers and database are reached through SessionTaskPorts. Both loops share ownership of
 * State, so they outlive the SessionTasks object until stop() sets a flag and cancels the timers.
 */
#include "services/session_tasks.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::services {

namespace net = boost::asio;

namespace {

KIV_LOGGER(tasks_log, "kiv_server::server")

constexpr std::size_t kMaxHeaderLines = 16;

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The next line of `rest` without its end ("\r\n" or "\n"); nothing when no
// line end follows (the head ends early).
std::optional<std::string_view> next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  // `rest` stays untouched here, so parse_response_status can still check the unfinished tail.
  if (end == std::string_view::npos) return std::nullopt;
  auto line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  // One '\r' goes at most; a second one at the end of a header value makes is_header_line refuse
  // the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "HTTP/1.0" or "HTTP/1.1", a blank, three digits, then a blank and the reason or nothing.
std::optional<int> status_of(std::string_view line) {
  // The size check comes first because the indexes below reach 11; "HTTP/1.1 200" is exactly 12
  // long.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ') {
    return std::nullopt;
  }
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  // "HTTP/1.1 200 OK" passes, while "HTTP/1.1 2000" is refused because a fourth digit stands where
  // the blank belongs.
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return code;
}

bool is_header_line(std::string_view line) {
  // The first colon splits the line, so the value may hold more of them or be empty. A blank
  // before the colon fails the name check.
  auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    if (!is_token_char(c)) return false;
  }
  for (char c : line.substr(colon + 1)) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Ends the session not gracefully after a failed or negative poll.
void end_polled_session(const SessionTaskPorts& ports, const model::Uuid& id) {
  tasks_log()->debug("Session {} seems to be finished. Terminating the session...", id.to_string());
  auto ended = ports.end_session(id, false);
  if (!ended) tasks_log()->error("Session can't be terminated: {}", ended.error());
}

// Borrows ports and settings, which poll_session keeps valid by waiting for every request; the
// session is owned by the coroutine.
net::awaitable<void> poll_one(const SessionTaskPorts& ports, const SessionTaskSettings& settings,
                              PolledSession session) {
  auto request = polling_request(session.session_id);
  auto call = ports.call_http(session.target_tev_id, std::move(request), settings.poll_timeout);
  auto answer = co_await std::move(call);
  auto& pool = *ports.blocking_pool;
  // A call can fail in two ways, with no answer or with an answer that carries an error code; both
  // become one TevRpcError for the log.
  if (!answer || answer->error != tevrpc::TevRpcErrorCode::Success) {
    const auto error = answer ? tevrpc::TevRpcError::tevrpc_failure(answer->error) : answer.error();
    tasks_log()->error("HTTP request sent via tev returned an error : {}", error.display());
    auto end = [&ports, id = session.session_id] { end_polled_session(ports, id); };
    co_await base::run_blocking(pool, std::move(end));
    co_return;
  }
  // An unreadable head gives no status, which never equals 200, so it ends the session just as a
  // 404 does.
  if (parse_response_status(answer->payload) == 200) {
    const auto now = settings.clock();
    auto refresh = [&ports, id = session.session_id, now] {
      auto r = ports.repositories.session->refresh_sessions({id}, now);
      if (!r) tasks_log()->error("Session update failed: {}", r.error().debug());
    };
    co_await base::run_blocking(pool, std::move(refresh));
    co_return;
  }
  auto end = [&ports, id = session.session_id] { end_polled_session(ports, id); };
  co_await base::run_blocking(pool, std::move(end));
}

// Waits on `wake` until no request of the pass is left (both on one strand).
net::awaitable<void> wait_for_pass(std::shared_ptr<net::steady_timer> wake, std::shared_ptr<std::size_t> left) {
  while (*left > 0) co_await wake->async_wait(base::use_nothrow);
}

}  // namespace

std::string polling_request(const model::Uuid& session_id) {
  return "GET /orvo/zem/sessions/" + session_id.to_string() + " HTTP/1.1\r\n\r\n";
}

// The status line must be complete, but the headers may be cut off: "HTTP/1.1 200 OK" without a
// line end gives nothing, with one it gives 200.
std::optional<int> parse_response_status(std::string_view bytes) {
  std::string_view rest = bytes;
  auto status_line = next_line(rest);
  if (!status_line) return std::nullopt;
  auto code = status_of(*status_line);
  if (!code) return std::nullopt;
  std::size_t headers = 0;
  while (auto line = next_line(rest)) {
    // The blank line ends the head; the body after it is not looked at.
    if (line->empty()) return code;
    if (++headers > kMaxHeaderLines || !is_header_line(*line)) return std::nullopt;
  }
  // The head ended early: what was read was well-formed.
  if (!rest.empty() && (++headers > kMaxHeaderLines || (rest.back() != '\r' && !is_header_line(rest)))) {
    return std::nullopt;
  }
  // For "HTTP/1.1 200 OK\r\nDate: x" the loop finds no full header line, the tail "Date: x" passes
  // is_header_line, and 200 is returned. A tail ending in '\r' skips that check but still counts
  // towards the limit.
  return code;
}

void update_v1_sessions(const SessionTaskPorts& ports, model::DateTime now) {
  std::vector<model::Uuid> ids;
  for (const auto& s : ports.sessions()) {
    // Sessions of versions other than 1 and 2 are neither refreshed here nor polled by
    // poll_session, yet the clean-up makes no distinction by version.
    if (s.kiv_version == 1) ids.push_back(s.session_id);
  }
  if (ids.empty()) return;
  auto r = ports.repositories.session->refresh_sessions(ids, now);
  if (!r) tasks_log()->error("Sessions v1 update failed: {}", r.error().debug());
}

net::awaitable<void> poll_session(const SessionTaskPorts& ports, const SessionTaskSettings& settings) {
  std::vector<PolledSession> polled;
  for (auto& s : ports.sessions()) {
    if (s.kiv_version == 2) polled.push_back(std::move(s));
  }
  if (polled.empty()) co_return;
  // Every request runs on this strand; the last one to finish wakes the pass.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  // Used as a signal, not a clock: with this expiry the wait ends by cancel().
  auto wake = std::make_shared<net::steady_timer>(strand, net::steady_timer::time_point::max());
  // Holds the full count before the first spawn, so an early finisher cannot bring it to zero
  // while others are still to start.
  auto left = std::make_shared<std::size_t>(polled.size());
  for (auto& s : polled) {
    auto one = poll_one(ports, settings, std::move(s));
    net::co_spawn(strand, std::move(one),
                  base::log_exceptions(tasks_log(), "Session poll", [wake, left]() {
                    // A plain counter is enough because the strand runs one handler at a time;
                    // three sessions count 2, 1, 0, and the last cancels the timer.
                    if (--*left == 0) wake->cancel();
                  }));
  }
  // The wait runs on the strand too, so no decrement can slip between its check of the count and
  // its wait. If all requests finished earlier, the count is already 0 and it returns without
  // waiting.
  auto pass = net::co_spawn(strand, wait_for_pass(wake, left), net::use_awaitable);
  co_await std::move(pass);
}

net::awaitable<void> poll_sessions_in_progress(const SessionTaskPorts& ports, const SessionTaskSettings& settings) {
  tasks_log()->debug("Polling session in progress...");
  const auto now = settings.clock();
  auto update = [&ports, now] { update_v1_sessions(ports, now); };
  co_await base::run_blocking(*ports.blocking_pool, std::move(update));
  co_await poll_session(ports, settings);
  tasks_log()->debug("Polling sessions in progress done ! ");
}

void cleanup_running_sessions(const SessionTaskPorts& ports, model::DateTime now, std::chrono::seconds reach) {
  // Keeps the subtraction below from going under the smallest DateTime. With a reach of 1200 s, a
  // `now` of 12:00:00 gives the cutoff 11:40:00.
  if (now < model::DateTime::min() + reach) return;
  const auto cutoff = now - reach;
  auto stale = ports.repositories.session->find_stale(cutoff);
  if (!stale) {
    tasks_log()->error("Session cleanup failed: {}", stale.error().debug());
    return;
  }
  for (const auto& id : *stale) {
    // The cutoff is passed again because a session may have been refreshed since find_stale; the
    // last argument is true when audit trails are off, which deletes the record.
    auto closed = ports.repositories.session->close_stale(id, cutoff, !ports.audit_trails);
    if (!closed) {
      tasks_log()->error("Session cleanup failed: {}", closed.error().debug());
      // One failed session does not keep the rest from being closed.
      continue;
    }
    // False means the record was left alone, so the table entry must stay as well.
    if (*closed) ports.forget_session(id);
  }
}

// ---------------------------------------------------------------------------
// The running tasks.

struct SessionTasks::State {
  SessionTaskPorts ports;
  SessionTaskSettings settings;
  // Declared before the timers because members are initialised in this order and both timers are
  // built from the strand.
  net::strand<net::any_io_executor> strand;
  net::steady_timer poll_timer;     // on strand only
  net::steady_timer cleanup_timer;  // on strand only
  // Atomic because stop() may write it from any thread while the loops read it.
  std::atomic<bool> stopped{false};

  State(net::any_io_executor executor, SessionTaskPorts p, SessionTaskSettings s)
      : ports(std::move(p)),
        settings(std::move(s)),
        strand(net::make_strand(std::move(executor))),
        poll_timer(strand),
        cleanup_timer(strand) {}
};

namespace {

net::awaitable<void> polling_loop(std::shared_ptr<SessionTasks::State> state) {
  auto next = net::steady_timer::clock_type::now();
  while (!state->stopped) {
    // `next` was moved up to the end of the previous pass, so the period counts from there: a tick
    // at 600 s whose pass ends at 620 s is followed by one at 1220 s.
    next += state->settings.poll_period;
    state->poll_timer.expires_at(next);
    auto [ec] = co_await state->poll_timer.async_wait(base::use_nothrow);
    // The flag is checked as well because a timer that had already expired is not reported as
    // aborted by a later cancel.
    if (state->stopped || ec == net::error::operation_aborted) co_return;
    if (ec) {
      tasks_log()->error("Error updating sessions in progress: {}", ec.message());
      co_return;
    }
    co_await poll_sessions_in_progress(state->ports, state->settings);
    // A pass that outlasted its period does not queue ticks behind it.
    if (next < net::steady_timer::clock_type::now()) next = net::steady_timer::clock_type::now();
  }
}

net::awaitable<void> cleanup_loop(std::shared_ptr<SessionTasks::State> state) {
  auto next = net::steady_timer::clock_type::now();
  while (!state->stopped) {
    state->cleanup_timer.expires_at(next);
    auto [ec] = co_await state->cleanup_timer.async_wait(base::use_nothrow);
    if (state->stopped || ec == net::error::operation_aborted) co_return;
    if (ec) {
      tasks_log()->error("Error updating running sessions: {}", ec.message());
      co_return;
    }
    const auto now = state->settings.clock();
    // Holding `state` keeps the ports and settings alive while the pool runs the pass.
    auto clean = [state, now] { cleanup_running_sessions(state->ports, now, state->settings.cleanup_reach); };
    co_await base::run_blocking(*state->ports.blocking_pool, std::move(clean));
    // Added before the comparison with the clock, so the rhythm is kept: with 3600 s, a pass from
    // 0 to 20 s leaves the next tick at 3600 s, while one lasting 4000 s is followed by a tick at
    // once.
    next += state->settings.cleanup_period;
    if (next < net::steady_timer::clock_type::now()) next = net::steady_timer::clock_type::now();
  }
}

}  // namespace

std::shared_ptr<SessionTasks> SessionTasks::start(net::any_io_executor executor, SessionTaskPorts ports,
                                                  SessionTaskSettings settings) {
  auto state = std::make_shared<State>(std::move(executor), std::move(ports), std::move(settings));
  // Each loop holds its own reference to the state, so dropping the returned object does not end
  // them; stop() does.
  net::co_spawn(state->strand, polling_loop(state), base::log_exceptions(tasks_log(), "Session polling task"));
  net::co_spawn(state->strand, cleanup_loop(state), base::log_exceptions(tasks_log(), "Session cleanup task"));
  return std::make_shared<SessionTasks>(std::move(state));
}

SessionTaskPorts session_task_ports(const tev::TevServer& tev_server) {
  SessionTaskPorts ports;
  // The ports capture clones, not the reference, since they are used long after this function
  // returns.
  ports.sessions = [server = tev_server.clone()] {
    std::vector<PolledSession> out;
    for (const auto& s : server.sessions()) out.push_back({s.session_id, s.server_tev_id, s.kiv_version});
    return out;
  };
  ports.end_session = [server = tev_server.clone()](const model::Uuid& id,
                                                     bool graceful) -> base::Result<void, db::SessionEndError> {
    auto session = server.find_session_by_id(id);
    // Counts as success, so end_polled_session logs no error for it.
    if (!session) return {};  // ended meanwhile
    return server.end_session(*session, graceful);
  };
  ports.forget_session = [server = tev_server.clone()](const model::Uuid& id) { server.forget_session(id); };
  ports.call_http = [handle = tev_server.handle()](std::uint32_t tev_id, std::string request,
                                                   std::chrono::steady_clock::duration timeout) {
    return handle.call_http_async(tev_id, std::move(request), timeout);
  };
  const auto& context = tev_server.context();
  ports.repositories = context.repositories;
  ports.audit_trails = context.config.audit_trails;
  ports.blocking_pool = context.blocking_pool;
  return ports;
}

std::shared_ptr<SessionTasks> schedule_session_tasks(net::any_io_executor executor, const tev::TevServer& tev_server) {
  return SessionTasks::start(std::move(executor), session_task_ports(tev_server));
}

void SessionTasks::stop() {
  // Set before the cancels are posted: a loop that is in the middle of a pass has no wait to
  // cancel and ends by reading the flag.
  state_->stopped = true;
  // The timers belong to the strand, so they are cancelled there; the captured state stays alive
  // even if this object is gone by then.
  net::post(state_->strand, [state = state_] {
    state->poll_timer.cancel();
    state->cleanup_timer.cancel();
  });
}

}  // namespace kiv_server::services
