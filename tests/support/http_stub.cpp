#include "support/http_stub.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/ascii.hpp"
#include "support/loopback.hpp"

namespace support {
namespace {

using json = nlohmann::json;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  if (text.empty()) return {};
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("http stub: bad base64 from the stub");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

StubHeaders headers_of(const json& j) {
  StubHeaders out;
  for (const auto& h : j) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("http stub: cannot write " + path);
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

HttpStub::HttpStub(std::optional<Tls> tls, std::vector<std::string> plugins) : tls_(tls.has_value()) {
  std::vector<std::string> argv = {python3(), source_file("tests/support/http_stub.py")};
  for (auto& p : plugins) argv.insert(argv.end(), {"--plugin", std::move(p)});
  if (tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-http-stub-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("http stub: cannot make a scratch directory");
    dir_ = tmpl;  // mode 0700: the key is readable by us alone
    write_file(dir_ + "/cert.pem", tls->cert_pem);
    write_file(dir_ + "/key.pem", tls->key_pem);
    argv.insert(argv.end(), {"--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
  }
  process_.emplace(std::move(argv), ChildProcess::Options{.show_stderr = true});
  auto line = process_->wait_ready(std::chrono::seconds(10));
  unsigned port = 0, control_port = 0;
  if (std::sscanf(line.c_str(), "READY %u %u", &port, &control_port) != 2) {
    stop();
    throw std::runtime_error("http stub: unexpected first line: " + line);
  }
  port_ = static_cast<std::uint16_t>(port);
  control_port_ = static_cast<std::uint16_t>(control_port);
}

HttpStub::~HttpStub() { stop(); }

std::string HttpStub::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpStub::program(const std::string& method, const std::string& path, const StubAnswer& answer) {
  json headers = json::array();
  for (const auto& [n, v] : answer.headers) headers.push_back({n, v});
  json req = {{"op", "program"},
              {"method", method},
              {"path", path},
              {"answer",
               {{"status", answer.status},
                {"headers", headers},
                {"body_b64", base64(answer.body)},
                {"delay_ms", answer.delay.count()},
                {"held", answer.held},
                {"never_answer", answer.never_answer},
                {"chunked", answer.chunked}}}};
  control(req.dump());
}

std::vector<StubRequest> HttpStub::requests() const {
  auto reply = json::parse(control(json{{"op", "requests"}}.dump()));
  std::vector<StubRequest> out;
  for (const auto& r : reply.at("requests")) {
    out.push_back({r.at("method").get<std::string>(), r.at("path").get<std::string>(), r.at("query").get<std::string>(),
                   headers_of(r.at("headers")), unbase64(r.at("body_b64").get<std::string>())});
  }
  return out;
}

std::vector<StubRequest> HttpStub::requests_to(std::string_view method, std::string_view path) const {
  auto all = requests();
  std::erase_if(all, [&](const StubRequest& r) { return r.method != method || r.path != path; });
  return all;
}

void HttpStub::reset() { control(json{{"op", "reset"}}.dump()); }

void HttpStub::release() { control(json{{"op", "release"}}.dump()); }

void HttpStub::stop() {
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// One control exchange: a JSON line out, a JSON line back. Throws when the
// stub does not answer within the limit or reports a failure.
std::string HttpStub::control(const std::string& line) const {
  int fd = connect_loopback(control_port_, std::chrono::seconds(10));
  if (fd < 0) throw std::runtime_error("http stub: control port not reachable");
  std::string out = line + "\n";
  std::string reply;
  bool sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  while (sent && (reply.empty() || reply.back() != '\n')) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.empty() || reply.back() != '\n') throw std::runtime_error("http stub: no answer on the control port");
  auto parsed = json::parse(reply);
  if (!parsed.value("ok", false))
    throw std::runtime_error("http stub: " + parsed.value("error", std::string("failed")));
  return reply;
}

}  // namespace support
