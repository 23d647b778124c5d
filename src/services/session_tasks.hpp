#pragma once
// The two periodic session tasks, which keep the stored sessions in step with
// the peers:
// - polling (every 600 s, the first tick 600 s after the start): refreshes
//   last_update of every version-1 session the RPC side holds, then asks the
//   target peer of every version-2 session whether it still exists
//   ("GET /orvo/zem/sessions/<id> HTTP/1.1", 5 s): a 200 answer refreshes the
//   session, anything else (or no answer) ends it, not gracefully;
// - clean-up (every 3600 s, the first tick at once): closes (with audit
//   trails) or deletes (without) every running session last heard of two
//   polling periods (1200 s) ago or longer, and drops the RPC side's entries of
//   the sessions it closed. A session refreshed since it was found stale is
//   left alone.
// Log target: kiv_server::server.
//
// Thread-safety: the bodies may run on any runtime thread; their database work
// hops to the blocking pool. The session table's lock is never held across a
// database call (the ports copy entries out of it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "db/repositories.hpp"
#include "db/session_end_error.hpp"
#include "model/field_types.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/peer_types.hpp"

namespace kiv_server::tev {
class TevServer;
}

namespace kiv_server::services {

// What the tasks read of an entry of the session table.
struct PolledSession {
  model::Uuid session_id;
  std::uint32_t target_tev_id = 0;
  std::int32_t kiv_version = 0;
};

// What the tasks need of the server's RPC side and database (the production
// ports come from the TevServer; tests give their own).
struct SessionTaskPorts {
  // Copies of the table's entries (the table's lock is held only while copying).
  std::function<std::vector<PolledSession>()> sessions;
  // Ends the session as the RPC side does (entry removed, record closed).
  std::function<base::Result<void, db::SessionEndError>(const model::Uuid&, bool ended_gracefully)> end_session;
  // Drops the entry of a session whose record is already closed (no database step).
  std::function<void(const model::Uuid&)> forget_session;
  // Sends raw HTTP/1.1 request bytes to a peer over the RPC network.
  std::function<boost::asio::awaitable<base::Result<tevrpc::TevRpcAsyncHttpRsp, tevrpc::TevRpcError>>(
      std::uint32_t tev_id, std::string request, std::chrono::steady_clock::duration timeout)>
      call_http;
  db::Repositories repositories;
  bool audit_trails = false;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
};

struct SessionTaskSettings {
  std::chrono::steady_clock::duration poll_period = std::chrono::seconds(600);
  std::chrono::steady_clock::duration cleanup_period = std::chrono::seconds(3600);
  std::chrono::steady_clock::duration poll_timeout = std::chrono::seconds(5);
  // How long a session may go without a sign of life before the clean-up closes it.
  std::chrono::seconds cleanup_reach{1200};
  std::function<model::DateTime()> clock = model::now_datetime;
};

// "GET /orvo/zem/sessions/<id> HTTP/1.1\r\n\r\n".
std::string polling_request(const model::Uuid& session_id);

// The status code of an HTTP/1.x response head: the status line parsed, and
// at most 16 well-formed header lines after it; nothing otherwise.
std::optional<int> parse_response_status(std::string_view bytes);

// Refreshes last_update of the version-1 sessions in one update (blocking;
// nothing is written without one). Errors are logged.
void update_v1_sessions(const SessionTaskPorts& ports, model::DateTime now);

// One polling request per version-2 session, all in flight together; completes
// when each answer has been handled. Never fails.
boost::asio::awaitable<void> poll_session(const SessionTaskPorts& ports, const SessionTaskSettings& settings);

// One polling tick: update_v1_sessions, then the whole poll_session pass.
boost::asio::awaitable<void> poll_sessions_in_progress(const SessionTaskPorts& ports,
                                                       const SessionTaskSettings& settings);

// One clean-up tick at `now` (blocking). Errors are logged.
void cleanup_running_sessions(const SessionTaskPorts& ports, model::DateTime now, std::chrono::seconds reach);

// The two tasks, running on an executor until stop().
class SessionTasks {
 public:
  static std::shared_ptr<SessionTasks> start(boost::asio::any_io_executor executor, SessionTaskPorts ports,
                                             SessionTaskSettings settings = {});
  // Ends both tasks (a pass in progress completes on its own). Any thread.
  void stop();

  struct State;
  explicit SessionTasks(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The ports of the running server: its session table, its peer and its context.
SessionTaskPorts session_task_ports(const tev::TevServer& tev_server);

// Starts both tasks for the server (polling first after 600 s, clean-up at
// once); they run until the runtime stops, or until stop().
std::shared_ptr<SessionTasks> schedule_session_tasks(boost::asio::any_io_executor executor,
                                                     const tev::TevServer& tev_server);

}  // namespace kiv_server::services
