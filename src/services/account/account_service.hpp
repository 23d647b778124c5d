#pragma once
// AccountService: the server's link to the configured user directory. It
// holds the active back-end (LDAP, Active Directory or none), runs the user
// synchronisation once at start-up and then at every interval tick, and
// serves logins.
//
// Thread-safety: the service lives in the service cell; start_synchronization
// runs under its exclusive lock, everything else under its shared lock, from
// any number of threads. Synchronisation runs never overlap: a tick that
// finds a run in progress is skipped (and logged).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "db/user_repository.hpp"
#include "model/account.hpp"
#include "server_context.hpp"
#include "services/account/ad/ad_service.hpp"
#include "services/account/ldap/ldap_service.hpp"

namespace kiv_server::services::account {

class AccountError {
 public:
  enum class Kind {
    NotInitialized,
    AdAccountError,
    LdapAccountError,
    NoAccountInterfaceConfigured,
    DatabaseWriteFailures
  };

  static AccountError not_initialized() { return AccountError(Kind::NotInitialized); }
  static AccountError no_interface() { return AccountError(Kind::NoAccountInterfaceConfigured); }
  static AccountError ad(AdError e) { return AccountError(Kind::AdAccountError, e.debug()); }
  static AccountError ldap(LdapError e) { return AccountError(Kind::LdapAccountError, e.debug()); }
  // A run in which `count` writes to the user collection failed.
  static AccountError write_failures(std::size_t count) {
    return AccountError(Kind::DatabaseWriteFailures, std::to_string(count));
  }

  Kind kind() const { return kind_; }
  // NotInitialized, NoAccountInterfaceConfigured, AdAccountError(<cause>) /
  // LdapAccountError(<cause>) with the back-end error's debug form, or
  // DatabaseWriteFailures(<count>).
  std::string debug() const;
  std::string display() const { return debug(); }

 private:
  explicit AccountError(Kind kind, std::string cause = {}) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
};

using AccountBackend = std::variant<std::monostate, ad::AdService, ldap::LdapService>;

// One synchronisation run over `users`: listed users are upserted, stored
// directory users not in the listing are marked deleted. The listing is taken
// after the stored users are read; when it fails the run fails and nothing is
// written. Every write is tried; when any failed, the run fails with
// DatabaseWriteFailures and their count, and the writes that went through stay.
using DirectoryListing = std::function<base::Result<std::vector<model::AccountUser>, AccountError>()>;
base::Result<void, AccountError> synchronize_directory(const DirectoryListing& listing,
                                                       const db::UserRepository& users);

// The run of an interval tick: one synchronisation of the service cell's
// account service under its shared lock, logged as a success or with its
// error. Blocks; runs on a thread of its own.
void run_scheduled_synchronization();

class AccountService {
 public:
  AccountService() = default;

  // Stores the context, builds the configured back-end, runs the first
  // synchronisation and schedules the next ones on `executor` every
  // sync_interval. A first run that fails only in some of its writes is
  // logged and does not stop the start.
  base::Result<void, AccountError> start_synchronization(ServerContext context, boost::asio::any_io_executor executor);

  // One synchronisation run (start-up, ticks, the on-demand route).
  base::Result<void, AccountError> synchronize_users() const;

  // The directory's description of the user who logs in.
  base::Result<model::AccountUser, AccountError> authenticate_user(const std::string& login,
                                                                   const std::string& password) const;

  const std::optional<ServerContext>& context() const { return context_; }
  const AccountBackend& backend() const { return *backend_; }

  // For tests: a back-end without the start-up run and schedule.
  void set_for_test(ServerContext context, AccountBackend backend);

 private:
  std::optional<ServerContext> context_;
  std::shared_ptr<const AccountBackend> backend_ = std::make_shared<const AccountBackend>();
  std::shared_ptr<std::mutex> run_mutex_ = std::make_shared<std::mutex>();  // one run at a time
};

}  // namespace kiv_server::services::account
