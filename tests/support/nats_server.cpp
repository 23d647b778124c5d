#include "support/nats_server.hpp"

#include "support/loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The port in a ports file such as {"nats":["nats://127.0.0.1:33779"]}.
std::optional<std::uint16_t> nats_port_from_ports_file(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".ports") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marker = "nats://127.0.0.1:";
    auto at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;  // written but not complete yet
    unsigned long port = std::strtoul(text.c_str() + at + marker.size(), nullptr, 10);
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// True when a client connecting to the port is greeted with the server's INFO line.
bool nats_greets(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port, limit);
  if (fd < 0) return false;
  char buf[5] = {};
  bool ok = ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 5 && std::string(buf, 5) == "INFO ";
  ::close(fd);
  return ok;
}

}  // namespace

NatsServer::NatsServer(std::vector<std::string> extra_args, std::chrono::milliseconds start_limit,
                       std::size_t max_payload) {
  std::string tmpl = (fs::temp_directory_path() / "kiv-nats-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("nats-server: cannot make a scratch directory");
  dir_ = tmpl;

  const std::string log_file = dir_ + "/nats.log";
  try {
    std::vector<std::string> argv{"nats-server", "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", dir_, "-l", log_file};
    if (max_payload > 0) {
      // Settable only in a configuration file; the arguments win over it.
      const std::string conf = dir_ + "/nats.conf";
      std::ofstream(conf) << "max_payload: " << max_payload << "\n";
      argv.insert(argv.end(), {"-c", conf});
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_.emplace(std::move(argv), ChildProcess::Options{.output = ChildProcess::Output::Discard, .show_stderr = true});
  } catch (const std::exception&) {
    stop();
    throw std::runtime_error("nats-server: cannot start the program");
  }

  // Bounded wait for the ports file, then for the greeting. The server writes
  // the file once it listens; a server that dies early ends the wait at once.
  const auto deadline = Clock::now() + start_limit;
  while (Clock::now() < deadline) {
    if (!process_->running()) {
      stop();
      throw std::runtime_error("nats-server: exited during start-up");
    }
    if (auto port = nats_port_from_ports_file(dir_)) {
      if (nats_greets(*port, std::chrono::milliseconds(500))) {
        port_ = *port;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("nats-server: not ready within the start limit");
}

NatsServer::~NatsServer() { stop(); }

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::stop() {
  process_.reset();  // SIGTERM: it exits within milliseconds
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace support
