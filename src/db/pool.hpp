#pragma once
// DbPool: the pool of MongoDB clients on the working database "rudurar",
// created once from the configured URL and shared by reference count between
// Repositories, its repositories and every copy of the ServerContext.
//
// A mongoc_client_t is not thread-safe: a caller holds one checked-out client
// for the whole operation and gives it back at its end (the lease's
// destructor). Every call here blocks: callers on the runtime threads reach
// the database through base::run_blocking on the program's blocking pool.
//
// TLS is what the URL asks for (tls=true, ssl=true or mongodb+srv): the
// server's certificate and host name are verified against the system's CAs or
// the URL's tlsCAFile; only tlsAllowInvalidCertificates=true in the URL turns
// the checks off. No error text or log line carries the URL's user or password.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/connection_pool.hpp"
#include "base/result.hpp"

struct _mongoc_client_t;
struct _mongoc_uri_t;

namespace kiv_server::db {

inline constexpr std::string_view kDatabaseName = "rudurar";

class StreamFactory;

// One owned client, bound to no database (operations name kDatabaseName).
// Keeps the factory of its connections alive for as long as it lives.
class MongoClient {
 public:
  MongoClient(_mongoc_client_t* adopted, std::shared_ptr<const StreamFactory> streams)
      : streams_(std::move(streams)), client_(adopted) {}
  _mongoc_client_t* get() const { return client_.get(); }

 private:
  struct Destroy {
    void operator()(_mongoc_client_t* c) const;
  };
  std::shared_ptr<const StreamFactory> streams_;  // declared first: released after the client
  std::unique_ptr<_mongoc_client_t, Destroy> client_;
};

// Marks the database work the calling thread runs, while it lives, as the
// work of one request handed to it at `since` (queued then for a thread):
// all of it ends by `since` plus the check-out time-out, the one deadline of
// the request. Each check-out waits for a client, checks or opens one, and
// the requests made on the client it hands out run, only until then; a
// check-out begun after it fails at once, as one that had waited all that
// time for a client would.
class AdmittedAt {
 public:
  explicit AdmittedAt(std::chrono::steady_clock::time_point since);
  ~AdmittedAt();
  AdmittedAt(const AdmittedAt&) = delete;
  AdmittedAt& operator=(const AdmittedAt&) = delete;
};

class DbPool {
 public:
  using Lease = base::ConnectionPool<MongoClient>::Lease;

  // A client that passed the build-info check, within the check-out time-out
  // (and the calling work's deadline, see AdmittedAt); else "timed out waiting
  // for connection[: <last failure>]".
  base::Result<Lease, std::string> get_connection();

  // Connections open now (tests and diagnostics).
  std::size_t live() const { return pool_->live(); }
  // Callers waiting in line for a client now (tests and diagnostics).
  std::size_t waiting() const { return pool_->waiting(); }
  // The most connections it holds at once.
  std::size_t max_size() const { return max_size_; }

  // For an orderly stop: from now on no check-out, check, opening or request
  // of this pool runs past `deadline`; whatever cannot finish by then fails
  // as a time-out would (callers waiting now included). Any thread.
  void stop_by(std::chrono::steady_clock::time_point deadline);
  // The end of an orderly stop, once nothing more needs the database: no
  // check-out from now on, and the pool's maintenance thread (which opens
  // and closes connections on its own) is joined. The pool may outlive the
  // stop (what holds it may last until the process ends); its thread must
  // not, or it would reach the logs while the process ends.
  void shut_down();
  // Operations refused or cut short by the stop since stop_by().
  std::size_t dropped_by_stop() const;
  // Whether stop_by() was called: failures are then the stop's to report.
  bool stopping() const;

  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

 private:
  friend base::Result<std::shared_ptr<DbPool>, std::string> create_pool(const std::string&, base::PoolSettings);
  struct LastFailure;
  DbPool(std::shared_ptr<const StreamFactory> streams, std::unique_ptr<base::ConnectionPool<MongoClient>> pool,
         std::size_t max_size, std::shared_ptr<LastFailure> last_failure);

  std::shared_ptr<const StreamFactory> streams_;
  std::shared_ptr<LastFailure> last_failure_;  // the pool's last failure to open or check, for its time-out text
  std::unique_ptr<base::ConnectionPool<MongoClient>> pool_;
  std::size_t max_size_;
  std::atomic<std::size_t> refused_by_stop_{0};
};

using DbPoolPtr = std::shared_ptr<DbPool>;

// Parses the URL ("couldn't parse connection string: <text>") and opens the
// pool's first min_idle connections within the check-out time-out ("couldn't
// create the connection pool: timed out waiting for connection[: <failure>]").
// Defaults: 20 connections at most, 5 idle, 15 s check-out, 600 s idle,
// 1800 s lifetime, a maintenance pass every 30 s; clients read from
// secondaries when there are any. The clients' connect, server-selection and
// socket time-outs are the check-out time-out unless the URL sets them; a
// check or an opening during a check-out gets only the check-out's time left
// (db/bounded_stream.hpp).
base::Result<DbPoolPtr, std::string> create_pool(const std::string& db_url, base::PoolSettings settings = {});

// Runs {"ping": 1} on the working database: the pool's text when no client
// can be had, "couldn't ping: <text>" when the command fails.
base::Result<void, std::string> ping_database(DbPool& pool);

// `message` with the URL's user and password (where the URL has them) masked.
std::string without_credentials(std::string message, std::string_view db_url);

}  // namespace kiv_server::db
