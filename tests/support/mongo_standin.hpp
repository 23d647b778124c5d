#pragma once
// MongoStandin: the MongoDB wire-protocol stand-in (mongo_standin.py, run by
// Debian's python3 in isolated mode) started for a test on 127.0.0.1 and a
// port held for it while it lives (PortReservation: a restart finds it
// free), plain or TLS. The constructor waits for its ready line
// (ChildProcess::wait_ready); the destructor stops it. Tests reset it between
// cases, inject failures and stop and restart it for database-down cases.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"

namespace support {

class MongoStandin {
 public:
  struct Tls {
    std::string cert_file;  // PEM chain the stand-in presents
    std::string key_file;   // its PEM key
    std::string ca_file;    // PEM CA the fixture's own admin client trusts
  };

  // With `keep_data`, stop() and restart() keep the data (saved to a file of
  // the test's temporary directory, as a real server keeps its data files).
  explicit MongoStandin(std::optional<Tls> tls = std::nullopt, bool keep_data = false);
  ~MongoStandin();
  MongoStandin(const MongoStandin&) = delete;
  MongoStandin& operator=(const MongoStandin&) = delete;

  std::uint16_t port() const { return port_; }
  // The stand-in's process (-1 while it is stopped).
  pid_t pid() const;
  // "mongodb://127.0.0.1:<port>/" followed by "?<options>" when options are given.
  std::string url(const std::string& options = "") const;

  // Drops every database and clears injected failures.
  void reset() const;
  // The next `n` commands (of these names, when given) fail with InternalError,
  // after `after` such commands have gone through.
  void fail_next(int n, const std::vector<std::string>& commands = {}, int after = 0) const;
  // Stops the process: connections are refused until restart(), which starts
  // a stand-in on the same port, empty unless the data are kept.
  void stop();
  void restart();
  // Freezes the process (SIGSTOP): connections stay open and requests are
  // accepted by the kernel but never answered until resume() (SIGCONT).
  void pause() const;
  void resume() const;

  // Runs one command given as JSON on `db`; the reply as canonical extended
  // JSON, or "error: <text>".
  std::string command(const std::string& db, const std::string& json) const;

 private:
  void start();

  std::optional<Tls> tls_;
  std::string data_file_;  // empty unless the data are kept
  PortReservation reserved_;  // the port, held while the process is stopped too
  std::uint16_t port_ = reserved_.port();
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace support
