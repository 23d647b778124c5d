/*
 * Joins the logging framework to the forward client through a bounded channel. append() encodes a
 * record on the calling thread and pushes it; worker_loop(), on a detached thread, creates the
 * client and then moves records from the channel into it. Both sides share ownership of the
 * channel and each closes its own end, so either may go away first.
 */
#include "fluentd_appender/fluentd_appender.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"

namespace fluentd_appender {

namespace yaml_value = base::log::yaml_value;

// While the worker is still connecting, nothing takes records from the channel. The shorter
// time-out makes append() start failing sooner when no collector can be reached.
FluentdAppender::Options FluentdAppender::default_options() {
  Options o;
  o.client.connect_timeout = std::chrono::seconds(5);
  return o;
}

base::Result<std::unique_ptr<FluentdAppender>, base::log::Error> FluentdAppender::make(
    FluentdAppenderConfig config, const base::log::Kinds& kinds, Options options) {
  base::log::EncoderPtr encoder;
  // Built before the thread starts: a detached thread could not be called back if the encoder then
  // failed.
  if (config.encoder) {
    auto built = yaml_value::build_encoder(*config.encoder, kinds);
    if (!built) return base::Unexpected(std::move(built).error());
    encoder = std::move(*built);
  }
  std::string tag = config.tag.value_or("");
  auto channel = std::make_shared<RecordChannel>(options.channel_limit);
  try {
    // The thread gets its own address, tag and settings and a share of the channel, so it uses
    // nothing that belongs to the appender.
    std::thread(&FluentdAppender::worker_loop, std::move(config.addr), channel, tag, options.client).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: the fluentd appender's worker thread cannot be started: %s\n", e.what());
    std::exit(101);
  }
  if (!encoder) {
    auto pattern = base::log::PatternEncoder::make(base::log::kDefaultPattern);
    encoder = std::move(*pattern);  // the fixed pattern always parses
  }
  return std::unique_ptr<FluentdAppender>(new FluentdAppender(std::move(encoder), std::move(channel)));
}

// Only signals the worker and does not wait for it, so records still under way can be lost if the
// process exits right afterwards.
FluentdAppender::~FluentdAppender() { sender_->close_producers(); }

base::Result<void, base::log::Error> FluentdAppender::append(const base::log::Record& record) {
  std::string bytes;
  if (auto r = encoder_->encode(bytes, record); !r) return r;
  // The event time is taken here on the logging thread, so later delays in the channel or on the
  // network do not shift it.
  FluentdRecord item{std::string(record.target), std::string(base::log::level_name(record.level)),
                     base::to_utf8_lossy(bytes), std::chrono::system_clock::now()};
  if (!sender_->push(std::move(item))) return base::Unexpected(base::log::Error("sending on a closed channel"));
  return {};
}

std::string FluentdAppender::debug() const {
  return "FluentdAppender { encoder: Encoder, sender: Mutex { Sender } }";
}

void FluentdAppender::worker_loop(std::string addr, std::shared_ptr<RecordChannel> channel, std::string tag,
                                  ClientSettings settings) {
  // Declared before the client and therefore destroyed after it: the client makes its last write
  // first, then the receiving side closes.
  struct ReceiverGuard {  // the receiving side goes with this thread
    RecordChannel& c;
    ~ReceiverGuard() { c.close_consumer(); }
  } guard{*channel};

  auto client = ForwardClient::create(addr, settings);
  if (!client) {
    // The guard closes the channel again on return, so close_consumer() has to bear a second call.
    channel->close_consumer();  // from here on every append fails
    std::fprintf(stdout, "Fluentd worker pool can't be created: %s\n", client.error().display().c_str());
    std::fflush(stdout);
    return;
  }
  for (;;) {
    std::uint64_t dropped = 0;
    auto record = channel->take(dropped);
    // Handed on before the check for an empty record, so that drops reported together with the
    // closing still reach the client's count.
    if (dropped > 0) (*client)->add_dropped(dropped);
    if (!record) {
      std::fprintf(stdout, "Can't receive new log record: receiving on a closed channel\n");
      std::fflush(stdout);
      return;  // drops the client, which stops its worker
    }
    auto sent = (*client)->send(tag, Entry{std::move(record->target), std::move(record->level),
                                           std::move(record->message)},
                                record->time);
    // A failed send loses this one record; the loop goes on with the next.
    if (!sent) {
      std::fprintf(stdout, "Log record can't be sent to fluentd: %s\n", sent.error().display().c_str());
      std::fflush(stdout);
    }
  }
}

base::Result<base::log::AppenderPtr, base::log::Error> FluentdAppenderDeserializer::deserialize(
    const YAML::Node& config, const base::log::Kinds& kinds) {
  auto read = read_fluentd_appender_config(config);
  if (!read) return base::Unexpected(std::move(read).error());
  // The configuration entry has no members for Options, so appenders made here run with
  // default_options().
  auto made = FluentdAppender::make(std::move(*read), kinds);
  if (!made) return base::Unexpected(std::move(made).error());
  return base::log::AppenderPtr(std::move(*made));
}

void register_fluentd_appender(base::log::Kinds& kinds) {
  kinds.appenders.insert_or_assign("fluentd", &FluentdAppenderDeserializer::deserialize);
}

}  // namespace fluentd_appender
