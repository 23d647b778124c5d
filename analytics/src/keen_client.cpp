/*
 * Builds the client, runs the life of its sender thread and puts stamped events on the queue.
 * start() makes the channel and a thread that runs run_sender() on it; add_event() pushes into
 * that channel from the caller's thread, and the sender thread takes from the other end. Channel
 * and thread sit in one Shared object that the copies of a client point to, behind its mutex, so
 * one start() before the first add_event() serves them all.
 */
#include "analytics/keen_client.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "event_channel.hpp"
#include "keen_sender.hpp"

namespace analytics {

using keenio::EventChannel;

const base::LoggerPtr& keenio::log() {
  static const auto& l = base::logger("analytics::keenio");
  return l;
}

// The sender cell and the thread cell. Destroying the last copy closes the
// queue and waits for the sender thread, which posts what it gathered first.
class KeenClient::Shared {
 public:
  ~Shared() {
    std::shared_ptr<EventChannel> channel;
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      channel = std::move(sender_);
      thread = std::move(thread_);
    }
    // Close before join: while the channel is open run_sender() goes on waiting for events, and
    // the join would not return.
    if (channel) channel->close();
    if (thread.joinable()) thread.join();
  }

  std::mutex mutex_;
  std::shared_ptr<EventChannel> sender_;  // guarded by mutex_; empty until started
  std::thread thread_;                    // guarded by mutex_
};

KeenSettings KeenClient::create(std::optional<std::string> base_url, std::string project_id, std::string api_key) {
  return KeenSettings{std::move(base_url), std::move(project_id), std::move(api_key), http_client::Options{}};
}

KeenClient::KeenClient(KeenSettings settings, std::optional<std::chrono::nanoseconds> update_interval)
    : settings_(std::move(settings)), update_interval_(update_interval), shared_(std::make_shared<Shared>()) {}

KeenClient KeenClient::with_update_interval(KeenSettings settings,
                                            std::optional<std::chrono::nanoseconds> update_interval) {
  return KeenClient(std::move(settings), update_interval);
}

void KeenClient::start() {
  auto channel = std::make_shared<EventChannel>();
  std::lock_guard lock(shared_->mutex_);
  if (shared_->sender_) return;
  try {
    // The thread gets the channel and copies of the settings, not shared_: holding that would keep
    // alive the very object whose destructor ends the thread.
    shared_->thread_ = std::thread([channel, settings = settings_, interval = update_interval_] {
      keenio::run_sender(*channel, settings, interval);
      channel->receiver_done();
    });
  } catch (const std::system_error& e) {
    keenio::log()->error("Analytics sender thread can't be started: {}", e.what());
    return;
  }
  // Set only once the thread exists, so after a failed start add_event() still refuses events and
  // start() can be tried again.
  shared_->sender_ = std::move(channel);
}

nlohmann::ordered_json KeenClient::keen_info(std::chrono::system_clock::time_point now) {
  // Floor keeps the fraction within 0 to 999 before 1970 too: -1 ms gives second -1 and fraction
  // 999.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  // fmt formats a time_point in local time: go through gmtime for UTC.
  auto text = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)),
                          (ms - secs).count());
  return nlohmann::ordered_json{{"timestamp", std::move(text)}, {"addons", nlohmann::ordered_json::array()}};
}

base::Result<void, std::string> KeenClient::add_event(std::string_view collection,
                                                      const nlohmann::ordered_json& event) const {
  nlohmann::ordered_json copy = event;
  // A "keen" member the caller set is overwritten where it stands; arrays, numbers and null are
  // queued unstamped.
  if (copy.is_object()) copy["keen"] = keen_info(std::chrono::system_clock::now());
  std::lock_guard lock(shared_->mutex_);
  if (!shared_->sender_) {
    return base::Unexpected(std::string("Thread is not running. Function \"start\" has to be called first"));
  }
  if (!shared_->sender_->send({std::string(collection), std::move(copy)})) {
    return base::Unexpected(std::string("sending on a closed channel"));
  }
  return {};
}

}  // namespace analytics
