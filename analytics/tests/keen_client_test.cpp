#include "analytics/keen_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "keen_sender.hpp"

namespace analytics {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

TEST(KeenInfo, TimestampHasMillisecondsTruncatedAndZ) {
  auto t = sys_days{2026y / December / 13} + 19h + 5min + 7s + 123999us;
  EXPECT_EQ(KeenClient::keen_info(t).dump(), R"({"timestamp":"2026-12-13T19:05:07.123Z","addons":[]})");
  EXPECT_EQ(KeenClient::keen_info(sys_days{1970y / January / 1}).dump(),
            R"({"timestamp":"1970-01-01T00:00:00.000Z","addons":[]})");
}

TEST(KeenClient, RefusesEventsBeforeStart) {
  auto client = KeenClient::with_update_interval(KeenClient::create(std::nullopt, "p", "k"), std::nullopt);
  auto r = client.add_event("Connection", json{{"router_id", "r"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Thread is not running. Function \"start\" has to be called first");
}

TEST(KeenClient, CopiesShareOneSenderAndStartTwiceKeepsIt) {
  // A closed loopback port: the event queued here is posted, and refused, when the client goes.
  auto client = KeenClient::with_update_interval(KeenClient::create("http://127.0.0.1:1", "p", "k"), seconds(15));
  auto copy = client;
  EXPECT_TRUE(copy.shares_sender_with(client));
  client.start();
  client.start();
  EXPECT_TRUE(copy.add_event("Connection", json{{"router_id", "r"}}));
  auto other = KeenClient::with_update_interval(KeenClient::create(std::nullopt, "p", "k"), seconds(15));
  EXPECT_FALSE(other.shares_sender_with(client));
}

TEST(EventsUrl, JoinsBaseProjectAndKeyEncoded) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    const char* project;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"default origin", std::nullopt, "p1", "ab12", "https://api.keen.io/3.0/projects/p1/events?api_key=ab12"},
      {"given base", "http://127.0.0.1:9", "p1", "ab12", "http://127.0.0.1:9/3.0/projects/p1/events?api_key=ab12"},
      {"reserved characters", "http://127.0.0.1:9", "a/b", "k&x=1#",
       "http://127.0.0.1:9/3.0/projects/a%2Fb/events?api_key=k%26x%3D1%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keenio::events_url(KeenClient::create(c.base, c.project, c.key)), c.want);
  }
}

}  // namespace
}  // namespace analytics
