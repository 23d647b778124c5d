#pragma once
// What the two directory back-ends share: the directory entry as the LDAP
// layer hands it over, the back-ends' error type, the escaping of values put
// into search filters and DNs, and the text form of Windows security
// identifiers. Pure functions: no state, no locks, no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiv_server::services::account {

// An entry of a search result: its DN and its attribute values, split into the
// values that are UTF-8 text and those that are not. Lookups are exact on the
// attribute names as the server wrote them; an attribute with no values counts
// as absent.
struct DirectoryEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> text;
  std::map<std::string, std::vector<std::string>> binary;

  // The first text value of `attribute`, if any.
  std::optional<std::string> first(std::string_view attribute) const;
  // Every text value of `attribute` (empty when absent).
  const std::vector<std::string>& values(std::string_view attribute) const;
};

// A failure reported by the LDAP layer (or a short read of binary data): a
// kind, the server's or library's result code where there is one, and a text.
struct DirectoryIoError {
  enum class Kind { Connect, Bind, Search, Unbind, Protocol, UnexpectedEof };
  Kind kind = Kind::Protocol;
  int code = 0;  // the LDAP result code, 0 when none applies
  std::string text;

  // Debug form: Ldap { kind: Bind, code: 49, text: "Invalid credentials" }, or
  // Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }.
  std::string debug() const;
};

// The error of a directory back-end: an I/O failure of the LDAP layer, or a
// message of the back-end itself. `Tag` keeps the LDAP and the Active
// Directory back-ends' errors apart as types.
template <class Tag>
class DirectoryError {
 public:
  enum class Kind { IO, Other };

  static DirectoryError io(DirectoryIoError e) { return DirectoryError(Kind::IO, std::move(e), {}); }
  static DirectoryError other(std::string message) { return DirectoryError(Kind::Other, {}, std::move(message)); }

  Kind kind() const { return kind_; }
  const DirectoryIoError& io_error() const { return io_; }
  const std::string& message() const { return message_; }

  // IO(<debug form of the I/O error>) or Other("<message>", quotes and
  // backslashes escaped).
  std::string debug() const;
  std::string display() const { return debug(); }

 private:
  DirectoryError(Kind kind, DirectoryIoError io, std::string message)
      : kind_(kind), io_(std::move(io)), message_(std::move(message)) {}
  Kind kind_;
  DirectoryIoError io_;
  std::string message_;
};

struct LdapErrorTag {};
struct AdErrorTag {};
using LdapError = DirectoryError<LdapErrorTag>;
using AdError = DirectoryError<AdErrorTag>;

// The Rust-like debug form of a text: between double quotes, with each double
// quote and backslash preceded by a backslash.
std::string debug_quoted(std::string_view text);

template <class Tag>
std::string DirectoryError<Tag>::debug() const {
  if (kind_ == Kind::IO) return "IO(" + io_.debug() + ")";
  return "Other(" + debug_quoted(message_) + ")";
}

// A text value made safe for the value part of a filter assertion: "\", "(",
// ")", "*" and NUL become "\5C", "\28", "\29", "\2A" and "\00"; each input
// character is escaped once. Everything else is copied unchanged.
std::string escape_filter_value(std::string_view value);

// A text value made safe for the value part of one relative DN (attr=value):
// the characters "," "+" "\"" "\\" "<" ">" ";" "=" and NUL are escaped with a
// backslash (NUL as \00), as are a leading space or "#" and a trailing space.
std::string escape_dn_value(std::string_view value);

// The text form of a binary security identifier: "S-1-<authority>-<sub>...".
// Revision other than 1: Other "SID revision must be 1"; too few bytes: IO
// UnexpectedEof "failed to fill whole buffer". Bytes after the last
// sub-authority are ignored.
base::Result<std::string, AdError> sid_to_string(std::string_view bytes);

// The SID text of the entry's objectSid: its first binary value, else its
// first text value; without either, Other "Object SID is not available in the
// entry".
base::Result<std::string, AdError> get_object_sid(const DirectoryEntry& entry);

// Whether the entry's objectClass text values hold "group" exactly.
bool is_group_entry(const DirectoryEntry& entry);

}  // namespace kiv_server::services::account
