#pragma once
// How the Redis variant of the cache reaches its server: the host text turned
// into a connection URL, and the manager that opens and checks each pooled
// connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis_cache/error.hpp"

struct redisContext;

namespace redis_cache {

// "name" or "name:port" -> "redis://a.b.c.d" or "redis://a.b.c.d:port": the
// first IPv4 address that the resolver gives for the name. Fails with Other.
CacheResult<std::string> redis_url_for_host(std::string_view host);

struct RedisContextDeleter {
  void operator()(redisContext* c) const;
};
using RedisConnection = std::unique_ptr<redisContext, RedisContextDeleter>;

// Opens connections to one server with a password and a database index.
// Immutable once made; shared by the pool's threads.
class RedisConnectionManager {
 public:
  // Parses "redis://address[:port]" (port 6379 when absent). Other on a URL
  // that does not parse. An empty password is none: no AUTH is sent.
  static CacheResult<RedisConnectionManager> create(std::string_view url, std::optional<std::string> password,
                                                    std::optional<std::uint16_t> database,
                                                    std::chrono::milliseconds io_timeout);

  // One open connection, authenticated, with the database selected; or the
  // failure's text (a refused AUTH: "Password authentication failed: Bad
  // password: " and the server's answer). Each step waits at most `limit` (the I/O time-out when
  // not given); the connection's later commands get the I/O time-out.
  base::Result<RedisConnection, std::string> connect(std::optional<std::chrono::milliseconds> limit = {}) const;
  // One PING, waiting at most `limit` (the I/O time-out when not given):
  // empty on success, else the client's error text.
  std::optional<std::string> is_valid(redisContext* c, std::optional<std::chrono::milliseconds> limit = {}) const;

  // A copy whose I/O time-out is `io_timeout`.
  RedisConnectionManager with_io_timeout(std::chrono::milliseconds io_timeout) const {
    RedisConnectionManager m = *this;
    m.io_timeout_ = io_timeout;
    return m;
  }

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

 private:
  RedisConnectionManager() = default;
  std::string address_;
  std::uint16_t port_ = 6379;
  std::optional<std::string> password_;
  std::optional<std::uint16_t> database_;
  std::chrono::milliseconds io_timeout_{5000};
};

}  // namespace redis_cache
