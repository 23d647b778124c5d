#pragma once
// NatsServer: Debian's nats-server started on 127.0.0.1 and a free port; the
// constructor waits (bounded) until it greets a client, the destructor stops it.

#include <cstdint>
#include <memory>
#include <string>

namespace support {

class ChildProcess;

class NatsServer {
 public:
  NatsServer();
  ~NatsServer();
  std::uint16_t port() const { return port_; }
  // "nats://127.0.0.1:<port>"
  std::string url() const;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace support
