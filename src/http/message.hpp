#pragma once
// Request and Response: one HTTP exchange as the REST framework sees it,
// independent of where it came from (the REST listener, or an HTTP request a
// peer sent over the RPC network). Plain values, used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/build_charge.hpp"
#include "base/source.hpp"

namespace kiv_server::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every field `name` by one with `value`.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Removes every field `name`.
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Set only on requests that a peer sent over the RPC network: the sender's
// tev id as the router checked it. No HTTP client can set it.
struct PeerMark {
  std::uint64_t tev_id = 0;
};

// The user that a request's credentials name, as authentication accepted
// them (an access token's subject, or the owner of a signing machine).
struct AuthenticatedUser {
  std::string id;  // the user's id as the credentials give it (not checked as ObjectId text)
};

struct Request {
  std::string method;  // "GET", "POST", ... as received
  std::string target;  // path and query as received
  Headers headers{};
  std::string body{};
  std::optional<PeerMark> peer{};
  std::optional<AuthenticatedUser> user{};  // set by authentication only
  // Where it came from: the REST connection's source, or the sending peer's
  // (none for a peer connected inside the process); the runner's places are
  // shared out by it.
  base::Source source{};
  // What its answer holds while it is built is charged to it (the REST
  // connection's bytes in the listener's bound); none: charged to nobody.
  std::shared_ptr<base::BuildCharge> charge{};

  // The target without its query, and the query without "?".
  std::string_view path() const;
  std::string_view query() const;
};

// Bytes that several answers share rather than each holding a copy (a web
// file, read once for all those reading it at the same time): `size` bytes
// of `whole` from `offset`. Immutable once shared; any thread.
struct SharedBytes {
  std::shared_ptr<const std::string> whole;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::string_view view() const { return std::string_view(*whole).substr(offset, size); }
};

struct Response {
  int status = 200;
  Headers headers{};
  std::string body{};
  // When set, the body in place of `body`: bytes shared with other answers.
  std::optional<SharedBytes> shared_body{};

  // The body's bytes, whichever holds them.
  std::string_view body_text() const { return shared_body ? shared_body->view() : std::string_view(body); }
  // Takes the status and the body of a handler's `answer`; its header fields
  // follow those already here (set by the middlewares).
  void take(Response&& answer);
};

}  // namespace kiv_server::http
