#pragma once
// FluentdAppender: the log appender of kind "fluentd". It forwards every
// record routed to it to a Fluentd collector under its tag, as a map of
// "target", "level" and "message".
//
// Logging never waits for the network: append() (any thread) encodes the
// record and puts it into a channel; one detached worker thread per appender
// owns the forward-protocol client and hands it the records. The channel has
// a bound: past it the oldest records are dropped, and their number is
// printed once the collector takes records again. The worker never logs
// through the logging framework; its messages are plain lines on standard
// output. Dropping the appender closes the channel, and the worker ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/dropping_queue.hpp"
#include "base/log/framework.hpp"
#include "fluentd_appender/config.hpp"
#include "fluentd_appender/forward_client.hpp"

namespace fluentd_appender {

// One item of the channel.
struct FluentdRecord {
  std::string target;
  std::string level;    // "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"
  std::string message;  // the encoder's output, valid UTF-8
  std::chrono::system_clock::time_point time;  // the event time, beside the map
};

// The channel between the appender (many producers) and its worker thread
// (one consumer), with a bound past which the oldest record is dropped and counted.
using RecordChannel = base::DroppingQueue<FluentdRecord>;

class FluentdAppender final : public base::log::Appender {
 public:
  struct Options {
    ClientSettings client;
    std::size_t channel_limit = 10000;
  };
  // The client's defaults with a connection-retry time-out of 5 s.
  static Options default_options();

  // Builds the appender and starts its worker; never touches the network.
  // Errors: an unregistered encoder kind ("no encoder deserializer for kind
  // `x` registered") or the encoder builder's own; then nothing is started.
  static base::Result<std::unique_ptr<FluentdAppender>, base::log::Error> make(FluentdAppenderConfig config,
                                                                               const base::log::Kinds& kinds,
                                                                               Options options = default_options());
  ~FluentdAppender() override;

  // Fails with "sending on a closed channel" once the worker has ended.
  base::Result<void, base::log::Error> append(const base::log::Record& record) override;
  void flush() override {}  // neither waits for the worker nor for the network
  std::string debug() const override;

  // The worker thread's body.
  static void worker_loop(std::string addr, std::shared_ptr<RecordChannel> channel, std::string tag,
                          ClientSettings settings);

 private:
  FluentdAppender(base::log::EncoderPtr encoder, std::shared_ptr<RecordChannel> sender)
      : encoder_(std::move(encoder)), sender_(std::move(sender)) {}

  base::log::EncoderPtr encoder_;
  std::shared_ptr<RecordChannel> sender_;  // the sending side; thread-safe
};

struct FluentdAppenderDeserializer {
  static base::Result<base::log::AppenderPtr, base::log::Error> deserialize(const YAML::Node& config,
                                                                            const base::log::Kinds& kinds);
};

// Adds the kind "fluentd" to the appender kinds, replacing one already there.
void register_fluentd_appender(base::log::Kinds& kinds);

}  // namespace fluentd_appender
