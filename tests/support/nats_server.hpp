#pragma once
// NatsServer: Debian's nats-server started on 127.0.0.1 and a port that the
// server picks itself and reads back from its ports file (no race over a port
// chosen in advance). The constructor returns once the server has greeted a
// client (bounded; throws std::runtime_error otherwise); the destructor stops
// and reaps it. Not thread-safe: one owner.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace support {

class NatsServer {
 public:
  explicit NatsServer(std::chrono::milliseconds start_limit = std::chrono::seconds(10))
      : NatsServer(std::vector<std::string>{}, start_limit) {}
  // With arguments added after the fixture's own (a later one wins): a fixed
  // port such as {"-p", "4222"}, or {"--user", name, "--pass", password}.
  // `max_payload` > 0: the largest message the server carries (its own
  // default is 1 MiB).
  explicit NatsServer(std::vector<std::string> extra_args,
                      std::chrono::milliseconds start_limit = std::chrono::seconds(10), std::size_t max_payload = 0);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // "nats://127.0.0.1:<port>"
  std::string url() const;
  // Stops the server now (a test of a back-end going down). Idempotent.
  void stop();

 private:
  std::string dir_;  // scratch directory for the ports file and the log
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace support
