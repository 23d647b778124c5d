#include "support/mongo_standin.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <signal.h>
#include <unistd.h>

#include <mongoc/mongoc.h>

namespace support {
MongoStandin::MongoStandin(std::optional<Tls> tls, bool keep_data) : tls_(std::move(tls)) {
  mongoc_init();
  if (keep_data) {
    static std::atomic<int> made{0};
    data_file_ = (std::filesystem::temp_directory_path() /
                  ("mongo-standin-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".data"))
                     .string();
    std::filesystem::remove(data_file_);
  }
  start();
}

MongoStandin::~MongoStandin() {
  resume();
  process_.reset();
  if (!data_file_.empty()) std::filesystem::remove(data_file_);
}

void MongoStandin::start() {
  std::vector<std::string> argv{python3(), "-I", source_file("tests/support/mongo_standin.py"), "--port", std::to_string(port_),
                                "--ttl-sweep-seconds", "0"};
  if (!data_file_.empty()) {
    argv.push_back("--data-file");
    argv.push_back(data_file_);
  }
  if (tls_) {
    for (auto a : {std::string("--tls-cert"), tls_->cert_file, std::string("--tls-key"), tls_->key_file}) {
      argv.push_back(std::move(a));
    }
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  const std::string line = process_->wait_ready(std::chrono::seconds(20));
  const std::string want = "mongo-standin listening on 127.0.0.1:" + std::to_string(port_) + " ";
  if (line.rfind(want, 0) != 0) {
    process_.reset();
    throw std::runtime_error("mongo-standin did not start: '" + line + "'");
  }
}

void MongoStandin::stop() {
  resume();
  process_.reset();
}

// Only a process of ours that was not reaped: after a failed start the pid is
// -1, which kill() would take for every process there is.
void MongoStandin::pause() const {
  if (process_ && process_->pid() > 0) ::kill(process_->pid(), SIGSTOP);
}

void MongoStandin::resume() const {
  if (process_ && process_->pid() > 0) ::kill(process_->pid(), SIGCONT);
}

void MongoStandin::restart() {
  resume();
  process_.reset();
  start();
}

pid_t MongoStandin::pid() const { return process_ ? process_->pid() : -1; }

std::string MongoStandin::url(const std::string& options) const {
  std::string out = "mongodb://127.0.0.1:" + std::to_string(port_) + "/";
  if (!options.empty()) out += "?" + options;
  return out;
}

std::string MongoStandin::command(const std::string& db, const std::string& json) const {
  std::string options = "serverSelectionTimeoutMS=5000";
  if (tls_) options += "&tls=true&tlsCAFile=" + tls_->ca_file;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(url(options).c_str(), &error);
  if (uri == nullptr) return std::string("error: ") + error.message;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr) return std::string("error: ") + error.message;
  bson_t* cmd = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  std::string out;
  if (cmd == nullptr) {
    out = std::string("error: ") + error.message;
  } else {
    bson_t reply;
    if (mongoc_client_command_simple(client, db.c_str(), cmd, nullptr, &reply, &error)) {
      char* text = bson_as_canonical_extended_json(&reply, nullptr);
      out = text;
      bson_free(text);
    } else {
      out = std::string("error: ") + error.message;
    }
    bson_destroy(&reply);
    bson_destroy(cmd);
  }
  mongoc_client_destroy(client);
  return out;
}

void MongoStandin::reset() const {
  auto reply = command("admin", R"({"standinReset": 1})");
  if (reply.rfind("error", 0) == 0) throw std::runtime_error("mongo-standin reset failed: " + reply);
}

void MongoStandin::fail_next(int n, const std::vector<std::string>& commands, int after) const {
  std::string json = R"({"standinFailNext": )" + std::to_string(n);
  if (after > 0) json += R"(, "after": )" + std::to_string(after);
  if (!commands.empty()) {
    json += R"(, "commands": [)";
    for (std::size_t i = 0; i < commands.size(); ++i) json += (i ? ", \"" : "\"") + commands[i] + "\"";
    json += "]";
  }
  json += "}";
  auto reply = command("admin", json);
  if (reply.rfind("error", 0) == 0) throw std::runtime_error("mongo-standin fail_next failed: " + reply);
}

}  // namespace support
