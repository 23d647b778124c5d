#include "fluentd_appender/fluentd_appender.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "record_channel.hpp"

namespace fluentd_appender {

FluentdAppender::Options FluentdAppender::default_options() {
  Options o;
  o.client.connect_timeout = std::chrono::seconds(5);
  return o;
}

base::Result<std::unique_ptr<FluentdAppender>, base::log::Error> FluentdAppender::make(
    FluentdAppenderConfig config, const base::log::Kinds& kinds, Options options) {
  base::log::EncoderPtr encoder;
  if (config.encoder) {
    auto built = yaml_value::build_encoder(*config.encoder, kinds);
    if (!built) return base::Unexpected(std::move(built).error());
    encoder = std::move(*built);
  }
  std::string tag = config.tag.value_or("");
  auto channel = std::make_shared<RecordChannel>(options.channel_limit);
  try {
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

FluentdAppender::~FluentdAppender() { sender_->close_sender(); }

base::Result<void, base::log::Error> FluentdAppender::append(const base::log::Record& record) {
  std::string bytes;
  if (auto r = encoder_->encode(bytes, record); !r) return r;
  FluentdRecord item{std::string(record.target), std::string(base::log::level_name(record.level)),
                     to_utf8_lossy(bytes), std::chrono::system_clock::now()};
  auto sent = sender_->send(std::move(item));
  if (!sent) return base::Unexpected(base::log::Error(sent.error().display()));
  return {};
}

std::string FluentdAppender::debug() const {
  return "FluentdAppender { encoder: Encoder, sender: Mutex { Sender } }";
}

void FluentdAppender::worker_loop(std::string addr, std::shared_ptr<RecordChannel> channel, std::string tag,
                                  ClientSettings settings) {
  struct ReceiverGuard {  // the receiving side goes with this thread
    RecordChannel& c;
    ~ReceiverGuard() { c.close_receiver(); }
  } guard{*channel};

  auto client = ForwardClient::create(addr, settings);
  if (!client) {
    channel->close_receiver();  // from here on every append fails
    std::fprintf(stdout, "Fluentd worker pool can't be created: %s\n", client.error().display().c_str());
    std::fflush(stdout);
    return;
  }
  for (;;) {
    std::uint64_t dropped = 0;
    auto record = channel->recv(dropped);
    if (dropped > 0) (*client)->add_dropped(dropped);
    if (!record) {
      std::fprintf(stdout, "Can't receive new log record: receiving on a closed channel\n");
      std::fflush(stdout);
      return;  // drops the client, which stops its worker
    }
    auto sent = (*client)->send(tag, Entry{std::move(record->target), std::move(record->level),
                                           std::move(record->message)},
                                record->time);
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
  auto made = FluentdAppender::make(std::move(*read), kinds);
  if (!made) return base::Unexpected(std::move(made).error());
  return base::log::AppenderPtr(std::move(*made));
}

void register_fluentd_appender(base::log::Kinds& kinds) {
  kinds.appenders.insert_or_assign("fluentd", &FluentdAppenderDeserializer::deserialize);
}

std::string to_utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  for (std::size_t i = 0; i < in.size();) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    std::size_t good = need == 0 ? 0 : 1;  // bytes of a valid prefix, lead included
    for (std::size_t k = 1; need > 0 && k <= need && i + k < in.size(); ++k) {
      unsigned char c = byte(i + k);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (need > 0 && good == need + 1) {
      out.append(in.substr(i, good));
      i += good;
    } else {
      out += kReplacement;  // one replacement per maximal invalid prefix
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

}  // namespace fluentd_appender
