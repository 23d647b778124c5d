#pragma once
// A client of the Fluentd forward protocol: entries of (tag, event time, map of
// texts) go to a collector over TCP, in Forward mode messages
// ([tag, [[time, record], ...]]) with the time as EventTime (nanoseconds).
//
// send() only queues; one background thread, owned by the client, writes the
// queue every flush period or once it holds a flush size of entries. The
// queue has a bound: past it the oldest entries are dropped, and their number
// is printed on standard output once the collector takes a write again. When
// the collector goes away the client reconnects and retries a batch within
// its write-retry settings; a batch it cannot write is dropped and counted.
// The client never logs through the logging framework (it would feed itself):
// its few messages are plain lines on standard output.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "fluentd_appender/error.hpp"

namespace fluentd_appender {

using std::chrono::milliseconds;

struct ClientSettings {
  milliseconds flush_period{256};
  std::size_t flush_size = 1024;  // entries per message
  milliseconds connect_first_pause{50};
  milliseconds connect_pause_cap{5000};
  milliseconds connect_timeout{60000};  // creation gives up after this
  milliseconds write_timeout{1000};     // per socket write, and per connect attempt while writing
  milliseconds read_timeout{1000};
  milliseconds write_retry_initial{5};
  milliseconds write_retry_cap{5000};
  milliseconds write_retry_timeout{10000};
  std::size_t queue_limit = 10000;  // entries waiting for the background thread
};

// One entry's record: a map of "target", "level" and "message", in that order.
struct Entry {
  std::string target;
  std::string level;
  std::string message;
};

// Encodes one Forward mode message of `entries` under `tag` (exposed for tests).
struct TimedEntry {
  std::chrono::system_clock::time_point time;
  Entry entry;
};

class ForwardClient {
 public:
  // Resolves `addr` ("host:port", "[v6]:port") and connects, retrying with
  // growing pauses until settings.connect_timeout has passed.
  static base::Result<std::unique_ptr<ForwardClient>, Error> create(const std::string& addr, ClientSettings settings);

  // Stops the background thread after one last attempt to write what is
  // queued (no retries), and closes the connection.
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // Queues one entry; never waits for the collector. Any thread.
  base::Result<void, Error> send(std::string tag, Entry entry, std::chrono::system_clock::time_point time);

  // Adds entries dropped before they reached the client to the number reported.
  void add_dropped(std::uint64_t n);

  struct Socket;
  struct Queued {
    std::string tag;
    TimedEntry entry;
  };

 private:
  ForwardClient(std::string addr, ClientSettings settings, std::unique_ptr<Socket> socket);
  void run();

  const std::string addr_;
  const ClientSettings settings_;
  std::unique_ptr<Socket> socket_;  // used only by the background thread after construction

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;  // guarded by mutex_
  std::uint64_t dropped_ = 0;  // guarded by mutex_; reported after the next good write
  bool stopping_ = false;      // guarded by mutex_

  std::thread worker_;  // last: started when everything above exists
};

// The bytes of one Forward mode message (exposed for tests).
std::string encode_forward_message(const std::string& tag, const ForwardClient::Queued* first, std::size_t count);

}  // namespace fluentd_appender
