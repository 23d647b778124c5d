#pragma once
// HttpStub: a programmable HTTP/1.1 server for tests (http_stub.py, started as
// a child process on 127.0.0.1 and a free port), plain or TLS. A test programs
// the answer for a method and path (status, headers, body, a delay, or none at
// all) and reads back every request the stub received, byte-exact. The
// stand-ins of outside HTTP services build on it. One owner; not thread-safe
// (the stub itself serves any number of connections at once).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace support {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubAnswer {
  int status = 200;
  StubHeaders headers = {};  // Content-Length is added unless given here (or chunked)
  std::string body = {};
  std::chrono::milliseconds delay{0};  // before the answer is sent
  bool held = false;                   // answered only once the test calls release()
  bool never_answer = false;           // keep the connection open without a word
  bool chunked = false;                // chunked transfer coding, no Content-Length
};

struct StubRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', as sent
  StubHeaders headers;
  std::string body;

  // The first header named `name` (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpStub {
 public:
  struct Tls {
    std::string cert_pem;  // the server's certificate (chain), PEM
    std::string key_pem;   // its private key, PEM
  };

  // Starts the stub; throws std::runtime_error when it cannot start. With
  // `tls`, it speaks HTTPS only. `plugins` name modules next to http_stub.py
  // that make it a stand-in of a service (default answers, control ops).
  explicit HttpStub(std::optional<Tls> tls = std::nullopt, std::vector<std::string> plugins = {});
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;

  // The answer to requests for `method` ("*" for any) and `path`; replaces an earlier one.
  void program(const std::string& method, const std::string& path, const StubAnswer& answer);
  // Every request received so far, in arrival order.
  std::vector<StubRequest> requests() const;
  // Those for `method` and `path`, in arrival order, and how many there were.
  std::vector<StubRequest> requests_to(std::string_view method, std::string_view path) const;
  int count(std::string_view method, std::string_view path) const {
    return static_cast<int>(requests_to(method, path).size());
  }
  // Answers the held requests (StubAnswer::held), and later held ones at once.
  void release();
  // Forgets the answers and the requests; held answers wait again.
  void reset();
  // Stops the stub now (open connections break). Idempotent.
  void stop();

 protected:
  // One control exchange: a JSON line out, the JSON line back.
  std::string control(const std::string& line) const;

 private:
  bool tls_ = false;
  std::string dir_;  // scratch directory for the TLS files
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace support
