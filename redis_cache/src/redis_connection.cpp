/*
 * Turns a host name into a numeric Redis URL, parses that URL into connection settings, and opens
 * and checks hiredis connections from them. redis_url_for_host does the name lookup once, and the
 * manager keeps the resulting address, so connect never looks the name up again. A connection is
 * handed out only after login and database selection have succeeded. connect and is_valid may
 * shorten the socket timeout for their own work, and both put the manager's io_timeout_ back on a
 * connection that stays usable.
 */
#include "redis_cache/redis_connection.hpp"

#include <netdb.h>
#include <algorithm>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "redis_command.hpp"

#include <fmt/format.h>

#include "redis_cache/redis_cache.hpp"

namespace redis_cache {
namespace {

// Splits milliseconds into whole seconds and leftover microseconds, since tv_usec has to stay
// below one million: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

using detail::command_argv;
using detail::ReplyPtr;

// A null reply means the client itself failed, so it is tested before the fields are read. An
// error reply has another type and also counts as not OK.
bool is_ok(const ReplyPtr& r) {
  return r && r->type == REDIS_REPLY_STATUS && std::string_view(r->str, r->len) == "OK";
}

}  // namespace

void RedisContextDeleter::operator()(redisContext* c) const { redisFree(c); }

// Cuts at the first colon and drops whatever follows a second one, so "cache:6380:x" gives the
// name "cache" and port "6380". The port text is not checked here; RedisConnectionManager::create
// does that when it parses the URL.
CacheResult<std::string> redis_url_for_host(std::string_view host) {
  std::string name(host.substr(0, host.find(':')));
  std::optional<std::string> port;
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    auto rest = host.substr(colon + 1);
    port = std::string(rest.substr(0, rest.find(':')));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Unexpected(CacheError::other(gai_strerror(rc)));
  }
  std::optional<std::string> ipv4;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    // The lookup asks for both address families, but only the first IPv4 answer is used. A host
    // with IPv6 addresses alone ends in the error below.
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    ipv4 = buf;
    break;
  }
  // The address has been copied into a string by now, so the list can be released before either
  // return.
  freeaddrinfo(found);
  if (!ipv4) return base::Unexpected(CacheError::other(fmt::format("Could'n find any valid IP for host {} ", host)));
  std::string url = "redis://" + *ipv4;
  if (port) url += ":" + *port;
  return url;
}

CacheResult<RedisConnectionManager> RedisConnectionManager::create(std::string_view url,
                                                                   std::optional<std::string> password,
                                                                   std::optional<std::uint16_t> database,
                                                                   std::chrono::milliseconds io_timeout) {
  constexpr std::string_view kScheme = "redis://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return base::Unexpected(CacheError::other(fmt::format("Redis URL must start with redis://: {}", url)));
  }
  auto rest = url.substr(kScheme.size());
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  RedisConnectionManager m;
  auto colon = rest.find(':');
  m.address_ = std::string(rest.substr(0, colon));
  if (m.address_.empty()) return base::Unexpected(CacheError::other("Redis URL has no host"));
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    // parse_unsigned accepts a leading plus, so that is refused separately. It also fails on empty
    // text, which keeps the index after the colon in range.
    if (!detail::parse_unsigned(rest.substr(colon + 1), 65535, port) || rest[colon + 1] == '+') {
      return base::Unexpected(CacheError::other(fmt::format("Invalid port in redis URL: {}", rest.substr(colon + 1))));
    }
    m.port_ = static_cast<std::uint16_t>(port);
  }
  // An empty password is no password.
  if (password && !password->empty()) m.password_ = std::move(password);
  m.database_ = database;
  m.io_timeout_ = io_timeout;
  return m;
}

base::Result<RedisConnection, std::string> RedisConnectionManager::connect(
    std::optional<std::chrono::milliseconds> limit) const {
  // Takes the shorter of limit and io_timeout_, but at least 1 ms, because a zero socket timeout
  // means waiting without end. With io_timeout_ at 5000 ms, a limit of 200 gives 200, 0 gives 1,
  // and none gives 5000. It bounds each wait, not their sum.
  const auto step = to_timeval(std::max(std::chrono::milliseconds(1), std::min(limit.value_or(io_timeout_), io_timeout_)));
  RedisConnection c(redisConnectWithTimeout(address_.c_str(), port_, step));
  if (!c || c->err != 0) return base::Unexpected(std::string("Unable to connect to redis server"));
  redisSetTimeout(c.get(), step);
  // AUTH has to come before SELECT, since a server that requires a password refuses other commands
  // until login.
  if (password_) {
    auto answer = command_argv(c.get(), {"AUTH", *password_});
    if (!is_ok(answer)) {
      // Redis's own words say why (a wrong password, or none set).
      std::string why = answer && (answer->type == REDIS_REPLY_ERROR || answer->type == REDIS_REPLY_STATUS)
                            ? std::string(answer->str, answer->len)
                            : std::string(c->errstr);
      return base::Unexpected("Password authentication failed: Bad password: " + why);
    }
  }
  if (database_) {
    auto index = std::to_string(*database_);
    if (!is_ok(command_argv(c.get(), {"SELECT", index}))) {
      return base::Unexpected(fmt::format("Redis server refused to switch database: Bad index ({})", *database_));
    }
  }
  // The handshake may have run under a short limit; later commands must get the full timeout
  // again.
  redisSetTimeout(c.get(), to_timeval(io_timeout_));
  return c;
}

// Returns nothing when the connection is good and the reason as text when it is not. Any PING
// reply other than an error counts as good.
std::optional<std::string> RedisConnectionManager::is_valid(redisContext* c,
                                                            std::optional<std::chrono::milliseconds> limit) const {
  const bool shorter = limit && *limit < io_timeout_;
  if (shorter) redisSetTimeout(c, to_timeval(std::max(std::chrono::milliseconds(1), *limit)));
  auto r = command_argv(c, {"PING"});
  // After a client error the context is finished, so restoring its timeout would serve no purpose.
  if (shorter && c->err == 0) redisSetTimeout(c, to_timeval(io_timeout_));
  if (!r) return std::string(c->errstr);
  if (r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
  return std::nullopt;
}

}  // namespace redis_cache
