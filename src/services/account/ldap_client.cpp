/*
 * Wraps one libldap handle as a connection that is opened, bound, searched and unbound, and turns
 * the library's results into entries and errors. Opening sets the options and connects at once; a
 * bind, simple or NTLM through SASL and GSSAPI, then sets the identity for later searches. Plain
 * and paged searches share one routine that copies the result into owned values and frees the
 * library's message, so no entry points into libldap. A handle has one owner: moving from a
 * connection or unbinding it leaves null, which binds, searches and unbind report as "Connection
 * closed".
 */
#include "services/account/ldap_client.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <ldap.h>
#include <sasl/sasl.h>
#include <sys/time.h>

#include "base/utf8.hpp"

namespace kiv_server::services::account {

namespace {

using IoKind = DirectoryIoError::Kind;

// Builds the text from the result code and, given a handle, adds the diagnostic message kept
// there, as in "Invalid credentials: <server text>". Pass the handle only while it is still
// allocated. The diagnostic is a copy owned by the caller, hence the ldap_memfree.
DirectoryIoError ldap_failure(IoKind kind, int code, LDAP* ld = nullptr) {
  std::string text = ldap_err2string(code);
  if (ld != nullptr) {
    char* diag = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag != nullptr) {
      if (*diag != '\0') text += std::string(": ") + diag;
      ldap_memfree(diag);
    }
  }
  return DirectoryIoError{kind, code, std::move(text)};
}

timeval to_timeval(std::chrono::seconds s) {
  // The braces zero the microseconds as well, so timeouts are whole seconds.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s.count());
  return tv;
}

// Each attribute value goes to the text map when it is UTF-8 (without NUL),
// otherwise to the binary map.
DirectoryEntry parse_ldap_entry(LDAP* ld, LDAPMessage* msg) {
  DirectoryEntry entry;
  if (char* dn = ldap_get_dn(ld, msg)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* attr = ldap_first_attribute(ld, msg, &ber); attr != nullptr; attr = ldap_next_attribute(ld, msg, ber)) {
    std::string name(attr);
    // The name has been copied, so the library's string can be freed here, ahead of the "continue"
    // below that would otherwise leak it.
    ldap_memfree(attr);
    berval** vals = ldap_get_values_len(ld, msg, name.c_str());
    if (vals == nullptr) continue;
    for (berval** v = vals; *v != nullptr; ++v) {
      // Built with the explicit length, since a binary value may contain NUL bytes. The maps are
      // chosen per value, so one attribute can have entries in both.
      std::string value((*v)->bv_val ? (*v)->bv_val : "", (*v)->bv_len);
      if (base::is_utf8(value, base::Utf8Nul::Refused)) {
        entry.text[name].push_back(std::move(value));
      } else {
        entry.binary[name].push_back(std::move(value));
      }
    }
    ldap_value_free_len(vals);
  }
  // The 0 frees only the cursor of the attribute loop; the buffer it reads belongs to the message.
  if (ber != nullptr) ber_free(ber, 0);
  return entry;
}

// Travels through libldap to ntlm_interact as its "defaults" pointer. ntlm_bind owns the
// credential and releases it; "handed" limits the hand-over to the first successful call, as the
// callback may run more than once in one exchange.
struct NtlmBindState {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  bool handed = false;
};

// Called by libldap while the SASL exchange runs: the only moment its SASL
// context exists, so the credential is handed over here. Prompts get empty
// answers (the credential already names the account).
int ntlm_interact(LDAP* ld, unsigned /*flags*/, void* defaults, void* in) {
  auto* state = static_cast<NtlmBindState*>(defaults);
  if (!state->handed) {
    if (ldap_set_option(ld, LDAP_OPT_X_SASL_GSS_CREDS, state->cred) != LDAP_OPT_SUCCESS) return LDAP_LOCAL_ERROR;
    state->handed = true;
  }
  // The prompts come as an array without a length, ended by the SASL_CB_LIST_END id.
  for (auto* prompt = static_cast<sasl_interact_t*>(in); prompt != nullptr && prompt->id != SASL_CB_LIST_END;
       ++prompt) {
    prompt->result = "";
    prompt->len = 0;
  }
  return LDAP_SUCCESS;
}

// Joins the messages of both codes with ": ", the general GSSAPI code before the mechanism's own.
// A code of 0 has nothing to report and is skipped.
std::string gss_status_text(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    if (code == 0) continue;
    OM_uint32 ctx = 0, min2 = 0;
    // One code can stand for several messages; the call sets ctx to non-zero while more are left,
    // so the body runs at least once.
    do {
      gss_buffer_desc buf{};
      gss_display_status(&min2, code, type, GSS_C_NO_OID, &ctx, &buf);
      if (!out.empty()) out += ": ";
      out.append(static_cast<const char*>(buf.value), buf.length);
      gss_release_buffer(&min2, &buf);
    } while (ctx != 0);
  }
  return out;
}

}  // namespace

LdapConnection::Result<LdapConnection> LdapConnection::open(const std::string& url, LdapOptions options) {
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) return base::Unexpected(ldap_failure(IoKind::Connect, rc));
  // Takes ownership right after the handle exists, so the destructor frees it on each early return
  // below.
  LdapConnection conn(ld, options);
  int version = LDAP_VERSION3;
  timeval net = to_timeval(options.connect);
  timeval op = to_timeval(options.operation);
  // Referrals are off so that libldap does not follow them to other servers by itself, and NOCANON
  // keeps the host name as given instead of canonicalising it through DNS for SASL. If any option
  // is refused, opening fails rather than going on with, say, no timeout.
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) {
    return base::Unexpected(DirectoryIoError{IoKind::Connect, LDAP_LOCAL_ERROR, "Unable to set connection options"});
  }
  // libldap would connect on the first operation; connect now, so that an
  // unreachable server is told apart from refused credentials.
  if (rc = ldap_connect(ld); rc != LDAP_SUCCESS) return base::Unexpected(ldap_failure(IoKind::Connect, rc, ld));
  return conn;
}

// Clearing the source leaves one owner, so the handle is not destroyed twice.
LdapConnection::LdapConnection(LdapConnection&& o) noexcept : ld_(o.ld_), options_(o.options_) { o.ld_ = nullptr; }

LdapConnection& LdapConnection::operator=(LdapConnection&& o) noexcept {
  // Without this test a self-assignment would destroy the handle and then keep the dangling
  // pointer.
  if (this != &o) {
    if (ld_ != nullptr) ldap_destroy(ld_);
    ld_ = o.ld_;
    options_ = o.options_;
    o.ld_ = nullptr;
  }
  return *this;
}

LdapConnection::~LdapConnection() {
  if (ld_ != nullptr) ldap_destroy(ld_);
}

LdapConnection::Result<void> LdapConnection::simple_bind(const std::string& dn, const std::string& password) {
  if (ld_ == nullptr) return base::Unexpected(DirectoryIoError{IoKind::Bind, LDAP_LOCAL_ERROR, "Connection closed"});
  // An empty password would turn the request into an unauthenticated bind, which a server may
  // accept for any DN. The check stands here so that it covers each caller, whatever it checked
  // itself.
  if (password.empty()) {
    return base::Unexpected(DirectoryIoError{IoKind::Bind, LDAP_INVALID_CREDENTIALS, "Empty password refused"});
  }
  // The password goes with its length and is not cut at a NUL. The const_cast is there only
  // because berval has a non-const pointer.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return base::Unexpected(ldap_failure(IoKind::Bind, rc, ld_));
  return {};
}

// Imports the account name, acquires a credential with the password, limits it to NTLM, and lets
// the SASL bind use it through ntlm_interact. Each step needs the one before, and a failure on the
// GSSAPI side is reported as a bind error before anything is sent to the server.
LdapConnection::Result<void> LdapConnection::ntlm_bind(const std::string& name, const std::string& password) {
  if (ld_ == nullptr) return base::Unexpected(DirectoryIoError{IoKind::Bind, LDAP_LOCAL_ERROR, "Connection closed"});
  if (password.empty()) {
    return base::Unexpected(DirectoryIoError{IoKind::Bind, LDAP_INVALID_CREDENTIALS, "Empty password refused"});
  }
  // The credential is made for SPNEGO (the mechanism the SASL layer runs)
  // and then limited to negotiating NTLM.
  static gss_OID_desc ntlm_mech{10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
  // The length is given by hand because these are raw bytes; the literal's closing NUL is not
  // counted.
  static gss_OID_desc spnego_mech{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
  gss_OID_set_desc mechs{1, &spnego_mech};
  gss_OID_set_desc negotiated{1, &ntlm_mech};

  OM_uint32 minor = 0;
  gss_buffer_desc name_buf{name.size(), const_cast<char*>(name.data())};
  gss_name_t gname = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(&minor, &name_buf, GSS_C_NT_USER_NAME, &gname);
  if (GSS_ERROR(major)) {
    return base::Unexpected(DirectoryIoError{IoKind::Bind, LDAP_LOCAL_ERROR, gss_status_text(major, minor)});
  }
  NtlmBindState state;
  gss_buffer_desc pw_buf{password.size(), const_cast<char*>(password.data())};
  major = gss_acquire_cred_with_password(&minor, gname, &pw_buf, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                         &state.cred, nullptr, nullptr);
  OM_uint32 ignored = 0;
  // The name is needed only for acquiring the credential, so it is released whether or not that
  // worked. The status goes to "ignored" to keep "minor" intact for the error text below.
  gss_release_name(&ignored, &gname);
  // Runs only on an acquired credential; a failure of either call ends in the branch below, where
  // releasing a credential that was never acquired does nothing.
  if (!GSS_ERROR(major)) major = gss_set_neg_mechs(&minor, state.cred, &negotiated);
  if (GSS_ERROR(major)) {
    gss_release_cred(&ignored, &state.cred);
    return base::Unexpected(DirectoryIoError{IoKind::Bind, LDAP_LOCAL_ERROR, gss_status_text(major, minor)});
  }
  // Blocks until the exchange is over and calls ntlm_interact meanwhile, so "state" can live on
  // this stack and the credential can be released right after, on success and failure alike.
  int rc = ldap_sasl_interactive_bind_s(ld_, nullptr, "GSS-SPNEGO", nullptr, nullptr, LDAP_SASL_QUIET, ntlm_interact,
                                        &state);
  gss_release_cred(&ignored, &state.cred);
  if (rc != LDAP_SUCCESS) return base::Unexpected(ldap_failure(IoKind::Bind, rc, ld_));
  return {};
}

// One search request. A null cookie asks for a plain search; otherwise the cookie is both input
// and output: empty asks for the first page, and on return it holds the position of the next page
// or is empty after the last.
LdapConnection::Result<std::vector<DirectoryEntry>> LdapConnection::run_search(
    const std::string& base, Scope scope, const std::string& filter, const std::vector<std::string>& attributes,
    std::string* cookie, int page_size) {
  if (ld_ == nullptr) return base::Unexpected(DirectoryIoError{IoKind::Search, LDAP_LOCAL_ERROR, "Connection closed"});
  std::vector<char*> attrs;
  for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  // libldap finds the end of the list by this null. The pointers refer to the caller's strings,
  // which outlive the call.
  attrs.push_back(nullptr);

  LDAPControl* page_control = nullptr;
  LDAPControl* controls[2] = {nullptr, nullptr};
  if (cookie != nullptr) {
    berval cookie_val{static_cast<ber_len_t>(cookie->size()), cookie->data()};
    // The 0 marks the control as not critical, so a server without paging may ignore it and answer
    // with everything at once. Such an answer has no paging control, the cookie stays empty, and
    // paged_search stops after one round.
    int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(page_size), cookie->empty() ? nullptr : &cookie_val,
                                      0, &page_control);
    if (rc != LDAP_SUCCESS) return base::Unexpected(ldap_failure(IoKind::Search, rc, ld_));
    controls[0] = page_control;
  }
  timeval op = to_timeval(options_.operation);
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld_, base.c_str(), scope == Scope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE,
                             filter.c_str(), attrs.data(), 0, cookie != nullptr ? controls : nullptr, nullptr, &op,
                             LDAP_NO_LIMIT, &res);
  // Freed before the first return after the search, so no path below has to think of it.
  if (page_control != nullptr) ldap_control_free(page_control);
  // Only a missing message is an error at this point. A server that stops at a limit can send
  // entries together with a failure code, which is read from the message further down.
  if (res == nullptr) return base::Unexpected(ldap_failure(IoKind::Search, rc, ld_));

  std::vector<DirectoryEntry> entries;
  for (LDAPMessage* m = ldap_first_entry(ld_, res); m != nullptr; m = ldap_next_entry(ld_, m)) {
    entries.push_back(parse_ldap_entry(ld_, m));
  }
  int result_code = rc;
  LDAPControl** returned = nullptr;
  // The last argument leaves the message allocated, and it is freed on the next line. The entries
  // were copied above, so they do not depend on it.
  int prc = ldap_parse_result(ld_, res, &result_code, nullptr, nullptr, nullptr, &returned, 0);
  ldap_msgfree(res);
  if (prc != LDAP_SUCCESS) {
    if (returned != nullptr) ldap_controls_free(returned);
    return base::Unexpected(ldap_failure(IoKind::Search, prc, ld_));
  }
  // Drops the entries gathered so far: a result cut short by a size limit is returned as a
  // failure, not as a shorter list.
  if (result_code != LDAP_SUCCESS) {
    if (returned != nullptr) ldap_controls_free(returned);
    return base::Unexpected(ldap_failure(IoKind::Search, result_code, ld_));
  }
  if (cookie != nullptr) {
    // Cleared before the response is examined, so an answer without a paging control cannot leave
    // the old cookie in place and request the same page forever.
    cookie->clear();
    LDAPControl* response = returned ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr) : nullptr;
    if (response != nullptr) {
      ber_int_t estimate = 0;
      berval next{};
      if (ldap_parse_pageresponse_control(ld_, response, &estimate, &next) == LDAP_SUCCESS) {
        if (next.bv_val != nullptr) {
          cookie->assign(next.bv_val, next.bv_len);
          ber_memfree(next.bv_val);
        }
      }
    }
  }
  if (returned != nullptr) ldap_controls_free(returned);
  return entries;
}

LdapConnection::Result<std::vector<DirectoryEntry>> LdapConnection::search(const std::string& base, Scope scope,
                                                                           const std::string& filter,
                                                                           const std::vector<std::string>& attributes) {
  return run_search(base, scope, filter, attributes, nullptr, 0);
}

// Fetches page after page until the cookie comes back empty: with a page size of 1000, 2500
// entries take three requests. A callback that returns false ends the listing with success, so the
// caller has to remember why it stopped, as list_authorised_users does with its "failure".
LdapConnection::Result<void> LdapConnection::paged_search(const std::string& base, const std::string& filter,
                                                          const std::vector<std::string>& attributes,
                                                          const std::function<bool(const DirectoryEntry&)>& on_entry) {
  std::string cookie;
  do {
    auto page = run_search(base, Scope::Subtree, filter, attributes, &cookie, options_.page_size);
    if (!page) return base::Unexpected(std::move(page).error());
    // The page is already complete in memory and its message freed, so the callback may run
    // searches of its own on this connection.
    for (const auto& entry : *page) {
      if (!on_entry(entry)) return {};
    }
  } while (!cookie.empty());
  return {};
}

LdapConnection::Result<void> LdapConnection::unbind() {
  if (ld_ == nullptr) return base::Unexpected(DirectoryIoError{IoKind::Unbind, LDAP_LOCAL_ERROR, "Connection closed"});
  int rc = ldap_unbind_ext_s(ld_, nullptr, nullptr);
  // The library frees the handle whatever the result, so it is cleared before rc is looked at;
  // otherwise the destructor would free it again. For the same reason the error below is built
  // without a handle.
  ld_ = nullptr;
  if (rc != LDAP_SUCCESS) return base::Unexpected(ldap_failure(IoKind::Unbind, rc));
  return {};
}

// Turns the first component of a DN into "attribute=value" for use inside a filter. Parsing
// removes the DN escaping and the filter escaping is then applied: "cn=Dev\, Ops (EU),ou=g" gives
// "cn=Dev, Ops \28EU\29". A DN that is empty or does not parse gives an empty string, which
// callers have to check for.
std::string first_rdn_filter(const std::string& dn) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr ||
      parsed[0] == nullptr || parsed[0][0] == nullptr) {
    if (parsed != nullptr) ldap_dnfree(parsed);
    return {};
  }
  // Takes the first attribute of the first component; further ones joined with "+" are not used.
  // Its strings belong to "parsed", so they are copied before ldap_dnfree.
  LDAPAVA* ava = parsed[0][0];
  std::string out(ava->la_attr.bv_val, ava->la_attr.bv_len);
  out += '=';
  out += escape_filter_value(std::string_view(ava->la_value.bv_val, ava->la_value.bv_len));
  ldap_dnfree(parsed);
  return out;
}

}  // namespace kiv_server::services::account
