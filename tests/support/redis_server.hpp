#pragma once
// RedisServer: Debian's redis-server started for a test on 127.0.0.1, without
// persistence, on a port reserved for the object's whole life
// (PortReservation): after stop() the port refuses connections and no other
// server on the machine is given it. The constructor waits until it answers
// PING (bounded); the destructor kills and reaps it. Extra arguments go to the
// server's command line (for example {"--requirepass", "secret"}).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"  // free_loopback_port, used with every server

namespace support {

class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra_args = {}, std::optional<std::string> password = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return reservation_.port(); }
  // "127.0.0.1:<port>"
  std::string host() const;
  // Runs one command and returns the first line of the reply ("+OK", ":3", "$5"...),
  // or an empty text when the server did not answer.
  std::string command(const std::vector<std::string>& args) const;
  // Empties every database.
  void flush_all() const;
  // Stops the server now (a test of a back-end going down).
  void stop();
  // Starts the server again on the same port, after stop() or in place of
  // the running one: empty, as a restart without persistence leaves it.
  void restart();
  // Freezes the server (SIGSTOP): connections stay open and, once it returns,
  // nothing answers; resume() lets it go on.
  void freeze();
  void resume();

 private:
  void launch();

  PortReservation reservation_;  // declared before process_: given up only once the server is gone
  std::vector<std::string> args_;
  std::optional<ChildProcess> process_;
  std::optional<std::string> password_;
};

}  // namespace support
