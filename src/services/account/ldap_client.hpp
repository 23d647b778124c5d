#pragma once
// LdapConnection: one connection to a directory server over libldap, used by
// one thread at a time (the directory back-ends open one per operation). Every
// call blocks, within the connection's time-outs, and reports failures as
// DirectoryIoError values. Referrals are never chased; SASL host names are not
// canonicalised.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "services/account/directory.hpp"

typedef struct ldap LDAP;

namespace kiv_server::services::account {

struct LdapOptions {
  std::chrono::seconds connect{10};    // TCP connect
  std::chrono::seconds operation{30};  // each bind, search page or unbind
  int page_size = 1000;                // entries per page of a paged search
};

class LdapConnection {
 public:
  enum class Scope { Base, Subtree };
  template <class T>
  using Result = base::Result<T, DirectoryIoError>;

  // Connects to `url` (ldap://, ldaps://: the TLS handshake included) within
  // the connect time-out. A malformed URL or a server that cannot be reached
  // fails here, with the kind Connect.
  static Result<LdapConnection> open(const std::string& url, LdapOptions options = {});

  LdapConnection(LdapConnection&&) noexcept;
  LdapConnection& operator=(LdapConnection&&) noexcept;
  ~LdapConnection();  // drops the connection without an unbind when still open

  // Simple bind. A result other than success is an error. An empty password is
  // refused before anything is sent: it would be an unauthenticated bind.
  Result<void> simple_bind(const std::string& dn, const std::string& password);

  // SASL "GSS-SPNEGO" bind carrying NTLM, with the account name as written
  // ("user@domain", "DOMAIN\user" or "user") and its password; the credential
  // is made in the process, nothing is read from files or the environment.
  // An empty password is refused before anything is sent.
  Result<void> ntlm_bind(const std::string& name, const std::string& password);

  // One search returning every entry; a final result other than success is an
  // error (a partial answer never passes for a whole one).
  Result<std::vector<DirectoryEntry>> search(const std::string& base, Scope scope, const std::string& filter,
                                             const std::vector<std::string>& attributes);

  // A subtree search read page by page with the Simple Paged Results control.
  // `on_entry` runs for each entry between pages, so it may run other searches
  // on this same connection; when it returns false the search stops at once
  // (the caller keeps its own reason) and paged_search returns success. The search fails unless it ends with success (size, time or
  // administrative limits, referrals and any error fail it).
  Result<void> paged_search(const std::string& base, const std::string& filter,
                            const std::vector<std::string>& attributes,
                            const std::function<bool(const DirectoryEntry&)>& on_entry);

  // Unbinds and closes. The connection cannot be used afterwards.
  Result<void> unbind();

 private:
  explicit LdapConnection(LDAP* ld, LdapOptions options) : ld_(ld), options_(options) {}
  Result<std::vector<DirectoryEntry>> run_search(const std::string& base, Scope scope, const std::string& filter,
                                                 const std::vector<std::string>& attributes,
                                                 std::string* cookie, int page_size);
  LDAP* ld_ = nullptr;
  LdapOptions options_;
};

// The first relative DN of `dn` as "type=value", its value escaped for a
// filter, parsed with libldap's DN parser (so escaped commas stay inside the
// value). A DN that does not parse gives an empty text.
std::string first_rdn_filter(const std::string& dn);

}  // namespace kiv_server::services::account
