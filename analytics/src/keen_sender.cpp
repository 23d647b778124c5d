/*
 * Runs the sending side: run_sender() takes events off the channel one at a time into a
 * PendingBatch and, when a flush is due, has send_pending() turn the batch into one JSON body and
 * post it. The batch belongs to the sender thread alone and needs no lock; only the channel is
 * shared with the threads that add events. A batch is cleared after its one attempt, whatever the
 * outcome.
 */
#include "keen_sender.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <map>
#include <vector>

namespace analytics::keenio {

namespace {

using Clock = std::chrono::steady_clock;

// Events gathered since the last flush, by collection, in arrival order.
class PendingBatch {
 public:
  void add(QueuedEvent e) {
    events_[std::move(e.collection)].push_back(std::move(e.event));
    ++count_;
  }
  std::uint32_t count() const { return count_; }

  // The request body: {"<collection>": [events...], ...}, compact. Text that
  // is not valid UTF-8 is replaced rather than failing the whole batch.
  std::string body() const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [collection, events] : events_) doc[collection] = events;
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  void clear() {
    events_.clear();
    count_ = 0;
  }

 private:
  std::map<std::string, std::vector<nlohmann::ordered_json>> events_;
  // Counts events over all collections, so the batch limit applies to their sum: 3 of one and 2 of
  // another make 5.
  std::uint32_t count_ = 0;
};

// `text` with every form of the API key in it replaced by "***".
std::string without_key(std::string text, const KeenSettings& settings) {
  // An empty key would be found at every position, and the loop below would insert "***" without
  // end.
  if (settings.api_key.empty()) return text;
  auto encoded = boost::urls::encode(settings.api_key, boost::urls::unreserved_chars);
  // The key can show up raw or as events_url() writes it: "k&x" also appears as "k%26x". Searching
  // on from at + 3 steps over the mask just written.
  for (const std::string& key : {settings.api_key, encoded}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
      text.replace(at, key.size(), "***");
  }
  return text;
}

void send_pending(const http_client::HttpClient& client, EventChannel& channel, const KeenSettings& settings,
                  const PendingBatch& pending) {
  log()->trace("Sending events: {} events to send!", pending.count());
  // take_dropped() resets the count, so it is called only after a successful post; after a failure
  // the number stays in the channel and adds to later drops.
  if (!post_batch(client, settings, pending.body())) return;
  if (auto dropped = channel.take_dropped()) {
    log()->warn("{} analytics events were dropped: more than {} were waiting to be sent", dropped,
                EventChannel::kCapacity);
  }
}

}  // namespace

std::string events_url(const KeenSettings& settings) {
  auto encode = [](std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); };
  std::string base(settings.base_url ? std::string_view(*settings.base_url) : KeenClient::kDefaultBaseUrl);
  return base + "/3.0/projects/" + encode(settings.project_id) + "/events?api_key=" + encode(settings.api_key);
}

bool post_batch(const http_client::HttpClient& client, const KeenSettings& settings, const std::string& body) {
  http_client::Request request{.method = http_client::Method::Post,
                               .url = events_url(settings),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body};
  auto r = client.send(request);
  if (!r) {
    // The request URL holds the key and the error text can quote that URL, hence the masking.
    log()->error("Events can't be sent: {}", without_key(r.error().display(), settings));
    return false;
  }
  if (r->status < 200 || r->status > 299) {
    log()->error("Events can't be sent: the service answered with status {}", r->status);
    return false;
  }
  log()->trace("Events sent: {}", body);
  return true;
}

void run_sender(EventChannel& channel, const KeenSettings& settings,
                std::optional<std::chrono::nanoseconds> update_interval) {
  const http_client::HttpClient client(settings.http);
  PendingBatch pending;
  auto last_flush = Clock::now();
  for (;;) {
    bool flush = false, end = false;
    std::optional<Clock::time_point> deadline;
    if (update_interval) {
      // Counted from the last flush, not the last event, so a steady stream can't put it off: with
      // 15 s, events at 3 s and 14 s both go out at about 15 s.
      deadline = last_flush + std::chrono::duration_cast<Clock::duration>(*update_interval);
      // A zero interval would end every wait at once: with nothing gathered,
      // wait for the next event instead of spinning.
      if (update_interval->count() == 0 && pending.count() == 0) deadline.reset();
    }
    QueuedEvent e;
    switch (channel.receive(deadline, e)) {
      case EventChannel::Received::Event:
        pending.add(std::move(e));
        flush = !update_interval;
        break;
      case EventChannel::Received::Timeout:
        flush = true;
        break;
      case EventChannel::Received::Closed:
        end = true;
        break;
    }
    if (pending.count() >= KeenClient::kMaxBatch || flush || end) {
      // Moved on even when nothing is pending; otherwise the deadline would stay in the past and
      // each receive on an empty queue would time out at once.
      last_flush = Clock::now();
      if (pending.count() > 0) send_pending(client, channel, settings, pending);
      pending.clear();
    }
    // Closed comes only when the queue is empty, so the flush above has already handled the last
    // events.
    if (end) return;
  }
}

}  // namespace analytics::keenio
