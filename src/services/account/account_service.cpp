/*
 * Keeps the stored users in step with the configured directory and passes logins to the same
 * back-end. start_synchronization stores the context, builds the back-end, makes a blocking first
 * run and only then spawns a timer coroutine; each tick that goes ahead starts a detached thread,
 * which comes back through the service cell into synchronize_users. That method wraps the
 * back-end's listing in a callback for synchronize_directory, which upserts what is listed and
 * flags what is gone. A process-wide flag lets a tick skip its turn, while the service's mutex
 * does the actual exclusion.
 */
#include "services/account/account_service.hpp"

#include <chrono>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "db/queries.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::services::account {

namespace net = boost::asio;

namespace {

KIV_LOGGER(account_log, "kiv_server::services::account")

// Whether a synchronisation run is going on in this process.
std::atomic<bool>& sync_running() {
  // Static rather than a member, so that the tick, which holds no service, can read it without
  // taking the cell's lock. It only reports a run; run_mutex_ is what keeps runs apart.
  static std::atomic<bool> running{false};
  return running;
}

void log_failed_run(const AccountError& e) { account_log()->error("User synchronization failed: {}", e.debug()); }

// Called from the timer coroutine, so it must not wait for the directory or the database: it only
// reads the flag and starts a thread.
void on_user_synchronization_tick() {
  if (sync_running().load()) {
    account_log()->warn("User synchronization skipped: the previous one is still running");
    return;
  }
  account_log()->info("Starting user synchronization...");
  try {
    // Starting a thread can throw std::system_error. Catching it here keeps the timer loop alive,
    // so the next tick tries again.
    std::thread(run_scheduled_synchronization).detach();
  } catch (const std::system_error& e) {
    account_log()->error("Error creating user synchronization task {}", e.what());
  }
}

net::awaitable<void> user_synchronization_task(std::chrono::seconds interval) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto due = std::chrono::steady_clock::now() + interval;
  for (;;) {
    timer.expires_at(due);
    // The wait hands its error back as a value instead of throwing. A cancelled timer ends the
    // coroutine quietly; other errors are logged first, and either way no further tick follows.
    auto [ec] = co_await timer.async_wait(base::use_nothrow);
    if (ec) {
      if (ec != net::error::operation_aborted) {
        account_log()->error("Error creating user synchronization task {}", ec.message());
      }
      co_return;
    }
    on_user_synchronization_tick();
    // Counts from the planned time, not from now, so delays don't add up: with 600 seconds, a tick
    // due at 600 but handled at 603 is followed by one at 1200, not 1203.
    due += interval;
  }
}

}  // namespace

std::string AccountError::debug() const {
  switch (kind_) {
    case Kind::NotInitialized: return "NotInitialized";
    case Kind::NoAccountInterfaceConfigured: return "NoAccountInterfaceConfigured";
    case Kind::AdAccountError: return "AdAccountError(" + cause_ + ")";
    case Kind::LdapAccountError: return "LdapAccountError(" + cause_ + ")";
    case Kind::DatabaseWriteFailures: return "DatabaseWriteFailures(" + cause_ + ")";
  }
  // Reached only if kind_ holds a value outside the enumeration; the switch has no default, so a
  // compiler can warn when a new Kind lacks a case.
  return cause_;
}

void run_scheduled_synchronization() {
  // The cell's shared lock is held for the whole run, so whoever needs the exclusive lock waits
  // until the directory and database work is over.
  service_cell().read([](const Services& s) {
    auto r = s.account_service.synchronize_users();
    if (r) {
      account_log()->info("User synchronization done with success!");
    } else {
      log_failed_run(r.error());
    }
  });
}

// Works by elimination: `stored` starts with the known directory users, each accepted listing
// entry is struck out, and the rest is flagged as deleted. With A and B stored and A and C listed,
// A and C are upserted and B is flagged. A successful but empty listing therefore flags everyone
// in `stored`.
base::Result<void, AccountError> synchronize_directory(const DirectoryListing& listing,
                                                       const db::UserRepository& users) {
  std::unordered_map<std::string, model::User> stored;
  if (auto found = users.find(db::stored_users_filter())) {
    for (auto& u : *found) {
      // Users without an account_id don't come from a directory; leaving them out here means the
      // deletion pass can't touch them.
      if (u.account_id) {
        // The key is a copy of its own because `u`, which holds the original text, is moved in the
        // same call.
        std::string key = *u.account_id;
        stored.insert_or_assign(std::move(key), std::move(u));
      }
    }
  }
  auto listed = listing();
  if (!listed) return base::Unexpected(std::move(listed).error());
  std::size_t failed_writes = 0;
  for (const auto& user : *listed) {
    if (!user.user_id || !user.username) {
      account_log()->error("User can't be synchronized (user_id or username is not defined): {}", user);
      continue;
    }
    if (user.provider == model::Provider::None) {
      account_log()->error(
          "User provider can't be none for users from an external system. User can't be synchronized: {}", user);
      continue;
    }
    // Struck out before the name check, so a user refused below for a name clash is still present
    // in the directory and isn't flagged as deleted.
    stored.erase(*user.user_id);
    if (auto same_name = users.find_one(db::username_filter(*user.username)); same_name && *same_name) {
      const auto& other = **same_name;
      // The same account_id means the record found is this very user, and the update goes on. A
      // local account, or another directory user, with that name keeps it, and the listed user is
      // skipped.
      if (!other.account_id || *other.account_id != *user.user_id) {
        account_log()->error("User {} already exists. User can't be synchronized.", *user.username);
        continue;
      }
    }
    // Matched by account_id, not by name, so a user renamed in the directory keeps the same
    // record. The last argument asks for an insert when no record matches.
    if (auto r = users.update_one(db::account_id_filter(*user.user_id), db::user_upsert_update(user), true); !r) {
      account_log()->error("User can't be inserted in DB: {}", r.error().debug());
      ++failed_writes;
    }
  }
  for (const auto& [account_id, user] : stored) {
    account_log()->debug("User {} has been deleted.", user.username);
    if (auto r = users.update_one(db::account_id_filter(account_id), db::deletion_update(model::now_datetime())); !r) {
      account_log()->error("User can't be flagged as deleted in DB: {}", r.error().debug());
      ++failed_writes;
    }
  }
  if (failed_writes > 0) return base::Unexpected(AccountError::write_failures(failed_writes));
  return {};
}

base::Result<void, AccountError> AccountService::start_synchronization(ServerContext context,
                                                                       boost::asio::any_io_executor executor) {
  // Must come first: `settings` below refers into the stored context, and synchronize_users
  // refuses to run without one.
  context_ = std::move(context);
  const auto& settings = context_->config.ldap;
  switch (settings.server_type) {
    case config::LdapServerType::ActiveDirectory: {
      auto service = ad::AdService::create(settings);
      if (!service) return base::Unexpected(AccountError::ad(std::move(service).error()));
      backend_ = std::make_shared<const AccountBackend>(std::move(*service));
      break;
    }
    case config::LdapServerType::JumpCloud: {
      auto service = ldap::LdapService::create(settings);
      if (!service) return base::Unexpected(AccountError::ldap(std::move(service).error()));
      backend_ = std::make_shared<const AccountBackend>(std::move(*service));
      break;
    }
    // The back-end stays at its default, the empty alternative, and no timer is started.
    case config::LdapServerType::None:
      account_log()->info("No account service defined.");
      return {};
  }
  if (auto first = synchronize_users(); !first) {
    // Failed writes are retried by the next run; only a directory that
    // cannot be listed stops the start.
    if (first.error().kind() != AccountError::Kind::DatabaseWriteFailures) return first;
    log_failed_run(first.error());
  }
  auto interval = std::chrono::duration_cast<std::chrono::seconds>(settings.sync_interval.to_chrono());
  account_log()->info("Users will be synchronised every {} minutes.", interval.count() / 60);
  net::co_spawn(executor, user_synchronization_task(interval),
                base::log_exceptions(account_log(), "User synchronization task"));
  return {};
}

base::Result<void, AccountError> AccountService::synchronize_users() const {
  if (!context_) return base::Unexpected(AccountError::not_initialized());
  // The local handle keeps this back-end alive to the end of the run, even if backend_ is replaced
  // meanwhile.
  auto backend = backend_;
  if (std::holds_alternative<std::monostate>(*backend)) return {};
  std::lock_guard run(*run_mutex_);
  sync_running() = true;
  // Clears the flag on every way out. Being declared after the lock, it is destroyed before it, so
  // the flag is already false when a waiting run gets the mutex and sets it again.
  struct Done {
    ~Done() { sync_running() = false; }
  } done;
  const auto& users = *context_->repositories.user;
  if (const auto* ldap_service = std::get_if<ldap::LdapService>(&*backend)) {
    // Only the callback knows the back-end; it turns that back-end's error into an AccountError,
    // and synchronize_directory decides when to call it.
    return synchronize_directory(
        [&]() -> base::Result<std::vector<model::AccountUser>, AccountError> {
          auto r = ldap_service->get_users();
          if (!r) return base::Unexpected(AccountError::ldap(std::move(r).error()));
          return std::move(*r);
        },
        users);
  }
  const auto& ad_service = std::get<ad::AdService>(*backend);
  return synchronize_directory(
      [&]() -> base::Result<std::vector<model::AccountUser>, AccountError> {
        auto r = ad_service.get_users();
        if (!r) return base::Unexpected(AccountError::ad(std::move(r).error()));
        return std::move(*r);
      },
      users);
}

// Takes no run_mutex_, so a login doesn't wait for a synchronisation. Unlike synchronize_users,
// which treats a missing back-end as success, it reports an error, since nobody can be vouched
// for.
base::Result<model::AccountUser, AccountError> AccountService::authenticate_user(const std::string& login,
                                                                                 const std::string& password) const {
  auto backend = backend_;
  if (const auto* ldap_service = std::get_if<ldap::LdapService>(&*backend)) {
    auto r = ldap_service->authenticate_user(login, password);
    if (!r) return base::Unexpected(AccountError::ldap(std::move(r).error()));
    return std::move(*r);
  }
  if (const auto* ad_service = std::get_if<ad::AdService>(&*backend)) {
    auto r = ad_service->authenticate_user(login, password);
    if (!r) return base::Unexpected(AccountError::ad(std::move(r).error()));
    return std::move(*r);
  }
  return base::Unexpected(AccountError::no_interface());
}

void AccountService::set_for_test(ServerContext context, AccountBackend backend) {
  context_ = std::move(context);
  backend_ = std::make_shared<const AccountBackend>(std::move(backend));
}

}  // namespace kiv_server::services::account
