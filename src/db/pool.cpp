#include "db/pool.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <mongoc/mongoc.h>

#include "base/build_charge.hpp"
#include "db/bounded_stream.hpp"
#include "db/log.hpp"
#include "db/outage_log.hpp"

namespace kiv_server::db {
namespace {

// User names and passwords of every pool's URL, masked in the driver's own
// log lines too.
struct Secrets {
  std::mutex mutex;
  std::set<std::string> texts;  // guarded by mutex
};
Secrets& secrets() {
  static Secrets s;
  return s;
}

std::string pool_mask(std::string message, const std::set<std::string>& texts) {
  for (const auto& secret : texts) {
    if (secret.empty()) continue;
    for (auto pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + 3)) {
      message.replace(pos, secret.size(), "***");
    }
  }
  return message;
}

// The driver's own messages go to our log, warnings and errors only.
void pool_driver_log(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::string text;
  {
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    text = pool_mask(message, s.texts);
  }
  if (level == MONGOC_LOG_LEVEL_WARNING) {
    db_log()->warn("{}: {}", domain, text);
  } else {
    db_log()->error("{}: {}", domain, text);
  }
}

void pool_init_driver() {
  static const bool done = [] {
    mongoc_init();
    mongoc_log_set_handler(pool_driver_log, nullptr);
    return true;
  }();
  (void)done;
}

std::string pool_build_info_failure(mongoc_client_t* client) {
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_INT32(&command, "buildinfo", 1);
  bson_t reply;
  bson_error_t error;
  std::string failure;
  if (!mongoc_client_command_simple(client, kDatabaseName.data(), &command, nullptr, &reply, &error)) {
    failure = error.message;
  } else {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &reply, "version") || !BSON_ITER_HOLDS_UTF8(&it)) {
      failure = "the build information carries no server version";
    }
  }
  bson_destroy(&reply);
  bson_destroy(&command);
  return failure;
}

thread_local std::optional<std::chrono::steady_clock::time_point> t_admitted_at;

}  // namespace

// The pool's time-out text names its last failure (base::ConnectionPool keeps the same).
struct DbPool::LastFailure {
  std::mutex mutex;
  std::string text;  // guarded by mutex
};

AdmittedAt::AdmittedAt(std::chrono::steady_clock::time_point since) { t_admitted_at = since; }
AdmittedAt::~AdmittedAt() { t_admitted_at.reset(); }

void MongoClient::Destroy::operator()(_mongoc_client_t* c) const { mongoc_client_destroy(c); }

std::string without_credentials(std::string message, std::string_view db_url) {
  const auto start = db_url.find("://");
  const auto at = db_url.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start + 3) return message;
  const auto user_info = db_url.substr(start + 3, at - start - 3);
  const auto colon = user_info.find(':');
  std::set<std::string> texts{std::string(user_info)};
  if (colon != std::string_view::npos) {
    texts.insert(std::string(user_info.substr(0, colon)));
    texts.insert(std::string(user_info.substr(colon + 1)));
  }
  // Longest first, so that "user:password" is masked whole.
  std::vector<std::string> ordered(texts.begin(), texts.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : ordered) message = pool_mask(std::move(message), {secret});
  return message;
}

base::Result<DbPoolPtr, std::string> create_pool(const std::string& db_url, base::PoolSettings settings) {
  pool_init_driver();
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(db_url.c_str(), &error);
  if (parsed == nullptr) {
    return base::Unexpected("couldn't parse connection string: " + without_credentials(error.message, db_url));
  }
  std::shared_ptr<mongoc_uri_t> uri(parsed, mongoc_uri_destroy);
  // A hung server holds a client no longer than a check-out may take.
  const auto limit_ms = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(settings.checkout_timeout.count(), 1, std::numeric_limits<std::int32_t>::max()));
  for (const char* option :
       {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_SOCKETTIMEOUTMS}) {
    if (!mongoc_uri_has_option(parsed, option)) mongoc_uri_set_option_as_int32(parsed, option, limit_ms);
  }
  // Replies are checked before the driver reads them, and compressed ones are
  // refused (db/bounded_stream.hpp): the server is never asked to compress,
  // whatever the URL's "compressors" say.
  mongoc_uri_set_compressors(parsed, nullptr);
  auto streams = std::make_shared<const StreamFactory>(uri, settings.checkout_timeout);
  auto outage = std::make_shared<OutageLog>();
  {
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    for (const char* text : {mongoc_uri_get_username(parsed), mongoc_uri_get_password(parsed)}) {
      if (text != nullptr && *text != '\0') s.texts.insert(text);
    }
  }

  base::PoolHooks<MongoClient> hooks;
  // The driver's own time-outs bound each step, and `limit` (a check-out's time left) the whole opening.
  hooks.open = [uri, streams, outage,
                db_url](std::optional<std::chrono::milliseconds> limit) -> base::Result<MongoClient, std::string> {
    const auto begun = OutageLog::Clock::now();
    std::optional<IoDeadline> bound;
    if (limit) bound.emplace(IoClock::now() + *limit);
    bson_error_t e;
    mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri.get(), &e);
    if (c == nullptr) return base::Unexpected(without_credentials(e.message, db_url));
    streams->install(c);
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    mongoc_client_set_appname(c, "kiv-server");
    mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_SECONDARY_PREFERRED);
    mongoc_client_set_read_prefs(c, prefs);
    mongoc_read_prefs_destroy(prefs);
    MongoClient client(c, streams);
    // A new client connects on first use: the check is what opens it.
    if (auto failure = pool_build_info_failure(c); !failure.empty()) {
      return base::Unexpected(without_credentials(std::move(failure), db_url));
    }
    outage->success(begun);
    return client;
  };
  hooks.check = [db_url, outage](MongoClient& c, std::chrono::milliseconds limit) -> std::optional<std::string> {
    const auto begun = OutageLog::Clock::now();
    IoDeadline bound(IoClock::now() + limit);
    auto failure = pool_build_info_failure(c.get());
    if (failure.empty()) {
      outage->success(begun);
      return std::nullopt;
    }
    return without_credentials(std::move(failure), db_url);
  };
  // An outage is logged when it starts, while it lasts (at most every 10 s) and when it ends: an
  // opening or check begun after it started ends it (`begun` above), one already under way does not.
  auto last_failure = std::make_shared<DbPool::LastFailure>();
  hooks.report = [outage, last_failure](const std::string& text) {
    outage->failure(text);
    std::lock_guard lock(last_failure->mutex);
    last_failure->text = text;
  };
  // Given back (on the thread that used it): the bound of its requests ends there.
  hooks.reusable = [](const MongoClient&) {
    bound_requests_by(std::nullopt);
    return true;
  };

  auto pool = base::ConnectionPool<MongoClient>::create(std::move(hooks), settings);
  if (!pool) return base::Unexpected("couldn't create the connection pool: " + pool.error());
  return DbPoolPtr(new DbPool(std::move(streams), std::move(pool).value(), settings.max_size, std::move(last_failure)));
}

DbPool::DbPool(std::shared_ptr<const StreamFactory> streams, std::unique_ptr<base::ConnectionPool<MongoClient>> pool,
               std::size_t max_size, std::shared_ptr<LastFailure> last_failure)
    : streams_(std::move(streams)),
      last_failure_(std::move(last_failure)),
      pool_(std::move(pool)),
      max_size_(max_size) {}

DbPool::~DbPool() = default;

base::Result<DbPool::Lease, std::string> DbPool::get_connection() {
  // The check-out's own deadline, or the calling work's when that comes
  // sooner: it also bounds the requests the caller then makes on the client.
  const auto now = IoClock::now();
  auto deadline = now + streams_->request_limit();
  if (t_admitted_at) deadline = std::min(deadline, *t_admitted_at + streams_->request_limit());
  if (now >= deadline) {
    if (streams_->control().stop_deadline()) ++refused_by_stop_;
    std::string text = "timed out waiting for connection";
    std::lock_guard lock(last_failure_->mutex);
    if (!last_failure_->text.empty()) text += ": " + last_failure_->text;
    return base::Unexpected(std::move(text));
  }
  // A check-out serves every request that will use the client: what it reads
  // is charged to no answer being built, and one whose charge was refused
  // does not begin (its reads would fail as if the database did).
  if (base::building_refused()) return base::Unexpected(std::string(base::kNoRoomToBuild));
  bound_requests_by(deadline);
  InCheckout mark;
  const base::BuildScope uncharged(nullptr);
  auto lease = pool_->checkout(deadline);
  if (!lease) {
    // No client handed out: nothing for the bound to cover any longer.
    bound_requests_by(std::nullopt);
    if (streams_->control().stop_deadline()) ++refused_by_stop_;
  }
  return lease;
}

void DbPool::stop_by(std::chrono::steady_clock::time_point deadline) {
  streams_->control().stop_at(deadline);
  pool_->close_by(deadline);
}

void DbPool::shut_down() { pool_->shut_down(); }

bool DbPool::stopping() const { return streams_->control().stop_deadline().has_value(); }

std::size_t DbPool::dropped_by_stop() const { return refused_by_stop_.load() + streams_->control().cut_short(); }

base::Result<void, std::string> ping_database(DbPool& pool) {
  auto lease = pool.get_connection();
  if (!lease) return base::Unexpected(std::move(lease).error());
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_INT32(&command, "ping", 1);
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(lease->get().get(), kDatabaseName.data(), &command, nullptr, nullptr,
                                               &error);
  bson_destroy(&command);
  if (!ok) return base::Unexpected(std::string("couldn't ping: ") + error.message);
  return {};
}

}  // namespace kiv_server::db
