/*
 * Tests the client from the stamp on an event to the request that arrives. A few cases check the
 * timestamp, the URL and the start rules alone; the others run a started client against a local
 * stub server and read back the requests it recorded and the captured log lines. Posting happens
 * on the sender thread, so tests either poll with support::eventually or destroy the client, which
 * waits for that thread. Log capture and stub are declared before the client, so they are
 * destroyed after it and outlast its last post.
 */
#include "analytics/keen_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "keen_sender.hpp"
#include "support/analytics_stub.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_tls.hpp"

namespace analytics {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// The stamp is UTC whatever the local time zone.
TEST(KeenInfo, TimestampHasMillisecondsTruncatedAndZ) {
  // Moves the process away from UTC for the length of the test. New York is five hours behind in
  // December, so a stamp in local time would read 14:05:07 instead of 19:05:07.
  struct LocalZone {
    LocalZone() {
      ::setenv("TZ", "America/New_York", 1);
      ::tzset();
    }
    ~LocalZone() {
      ::unsetenv("TZ");
      ::tzset();
    }
  } zone;
  // 123999 microseconds must come out as .123; rounding would give .124.
  auto t = sys_days{2026y / December / 13} + 19h + 5min + 7s + 123999us;
  EXPECT_EQ(KeenClient::keen_info(t).dump(), R"({"timestamp":"2026-12-13T19:05:07.123Z","addons":[]})");
  EXPECT_EQ(KeenClient::keen_info(sys_days{1970y / January / 1}).dump(),
            R"({"timestamp":"1970-01-01T00:00:00.000Z","addons":[]})");
}

TEST(KeenClient, RefusesEventsBeforeStart) {
  // Neither call starts a thread or makes a queue, so the event is refused and nothing goes to the
  // default origin.
  auto client = KeenClient::with_update_interval(KeenClient::create(std::nullopt, "p", "k"), std::nullopt);
  auto r = client.add_event("Connection", json{{"router_id", "r"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Thread is not running. Function \"start\" has to be called first");
}

// Linux lists one entry in /proc/self/task for each thread of the process, so the count shows
// whether a start() added one.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(KeenClient, CopiesShareOneSenderAndStartTwiceKeepsIt) {
  // A closed loopback port: the event queued here is posted, and refused, when the client goes.
  auto client = KeenClient::with_update_interval(KeenClient::create("http://127.0.0.1:1", "p", "k"), seconds(15));
  auto copy = client;
  EXPECT_TRUE(copy.shares_sender_with(client));
  client.start();
  // Taken after the first start(), so the sender thread is already in the number that the two
  // later calls must leave unchanged.
  auto threads = thread_count();
  client.start();
  copy.start();
  EXPECT_EQ(thread_count(), threads);
  EXPECT_TRUE(copy.add_event("Connection", json{{"router_id", "r"}}));
  // Built separately from equal parts, it still gets a Shared object of its own; only copying a
  // client shares the sender.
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
  // In the last row "/" becomes %2F, which keeps the project id one path segment, and "&", "=" and
  // "#" become %26, %3D and %23, so the key can't be cut short or read as a further parameter.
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

constexpr const char* kProject = "proj-1";
constexpr const char* kApiKey = "0123secretkey4567";

// A client of the stub with short request limits.
KeenClient stub_client(const support::AnalyticsStub& stub, std::optional<nanoseconds> interval,
                       milliseconds total_timeout = seconds(5)) {
  // The limits go in before the client is built: the client keeps its own settings, and start()
  // hands the thread a copy of them, so a later change here would not reach it.
  auto settings = KeenClient::create(stub.base_url(), kProject, kApiKey);
  settings.http.connect_timeout = seconds(2);
  settings.http.total_timeout = total_timeout;
  auto client = KeenClient::with_update_interval(std::move(settings), interval);
  client.start();
  return client;
}

const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

// Every log line so far holds no form of the API key.
void expect_no_key_in_logs(const support::LogCapture& logs) {
  // The test key is letters and digits only, so its percent-encoded form is the same text and one
  // search covers both.
  for (const auto& line : logs.lines()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(kApiKey), std::string::npos);
  }
}

TEST(KeenClientStub, PostsEachEventAloneWithoutAnInterval) {
  support::LogCapture logs;
  support::AnalyticsStub stub(kProject);
  auto client = stub_client(stub, std::nullopt);
  // Read before the event is added, so it is a lower bound for the stamp checked below.
  auto before = system_clock::now();
  ASSERT_TRUE(client.add_event("Connection", json{{"router_id", "r-1"}, {"connection_qty", 3}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 1; }));
  ASSERT_TRUE(client.add_event("Connection", json{{"router_id", "r-1"}, {"connection_qty", 4}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 2; }));

  auto r = stub.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/3.0/projects/proj-1/events");
  EXPECT_EQ(r.query, std::string("api_key=") + kApiKey);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto body = json::parse(r.body);
  ASSERT_EQ(body.size(), 1u);
  auto event = body["Connection"].at(0);
  // The two members given plus the "keen" stamp, which goes to the end because the object had
  // none.
  ASSERT_EQ(event.size(), 3u);
  EXPECT_EQ(event.begin().key(), "router_id");
  EXPECT_EQ((++event.begin()).key(), "connection_qty");
  EXPECT_EQ(event["connection_qty"], 3);
  auto stamp = event["keen"]["timestamp"].get<std::string>();
  EXPECT_TRUE(std::regex_match(stamp, kTimestamp)) << stamp;
  // Comparing as text works because the fields have fixed widths and run from year to millisecond,
  // so alphabetical order is time order.
  EXPECT_GE(stamp, KeenClient::keen_info(floor<milliseconds>(before))["timestamp"].get<std::string>());
  EXPECT_EQ(event["keen"].dump(), R"({"timestamp":")" + stamp + R"(","addons":[]})");
  // The body parsed and dumped again gives the same bytes only if it had no extra white space and
  // the member order survived.
  EXPECT_EQ(r.body, body.dump());  // compact
  EXPECT_EQ(json::parse(stub.requests()[1].body)["Connection"].at(0)["connection_qty"], 4);

  // One thread posts the batches in turn, so once the second request has arrived both log lines of
  // the first are written and the check needs no polling.
  EXPECT_EQ(logs.lines_with("Sending events: ").at(0), "analytics::keenio trace Sending events: 1 events to send!");
  EXPECT_EQ(logs.lines_with("Events sent: ").at(0), "analytics::keenio trace Events sent: " + r.body);
  expect_no_key_in_logs(logs);
}

TEST(KeenClientStub, StampsOnlyObjectsAndKeepsAKeenMemberWhereItStands) {
  support::AnalyticsStub stub(kProject);
  auto client = stub_client(stub, std::nullopt);
  // The caller's "old" must be replaced by the stamp without moving the member: the order stays a,
  // keen, b.
  ASSERT_TRUE(client.add_event("C", json{{"a", 1}, {"keen", "old"}, {"b", 2}}));
  ASSERT_TRUE(client.add_event("C", json::array({1, 2})));
  ASSERT_TRUE(client.add_event("C", json(7)));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 3; }));
  auto batches = stub.batches();
  auto first = batches[0]["C"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "keen", "b"}));
  EXPECT_TRUE(first["keen"].is_object());
  // The outer brackets are the collection's list of events, the inner ones the single event,
  // itself an array.
  EXPECT_EQ(batches[1].dump(), R"({"C":[[1,2]]})");
  EXPECT_EQ(batches[2].dump(), R"({"C":[7]})");
}

TEST(KeenClientStub, GathersEventsOfAnIntervalInOneRequestByCollection) {
  support::AnalyticsStub stub(kProject);
  // The interval runs from the start of the sender thread, so the four events below have 400 ms to
  // get into the same batch.
  auto client = stub_client(stub, milliseconds(400));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.add_event("Connection", json{{"n", i}}));
  ASSERT_TRUE(client.add_event("Session", json{{"n", 9}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 1; }));
  auto body = stub.batches()[0];
  ASSERT_EQ(body.size(), 2u);
  ASSERT_EQ(body["Connection"].size(), 3u);
  // Events of one collection keep the order in which they were added.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body["Connection"][i]["n"], i);
  EXPECT_EQ(body["Session"][0]["n"], 9);

  // Nothing gathered: the next intervals send nothing.
  std::this_thread::sleep_for(milliseconds(900));
  // The 900 ms pause covers at least two deadlines of 400 ms; each ends in a time-out with an
  // empty batch, which must not be posted.
  EXPECT_EQ(stub.requests().size(), 1u);
  ASSERT_TRUE(client.add_event("Connection", json{{"n", 3}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 2; }));
  // A size of 1 shows that the first batch was cleared after its post and not sent again with the
  // new event.
  EXPECT_EQ(stub.batches()[1]["Connection"].size(), 1u);
}

// A zero interval sends what is gathered at once, and the idle sender waits
// for the next event instead of spinning.
TEST(KeenClientStub, ZeroIntervalSendsAtOnceAndIdlesWithoutSpinning) {
  support::AnalyticsStub stub(kProject);
  // Zero is not the same as no interval: the event is gathered first, and the next receive, whose
  // deadline has already passed, times out on the empty queue and triggers the flush.
  auto client = stub_client(stub, nanoseconds(0));
  ASSERT_TRUE(client.add_event("C", json{{"n", 1}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 1; }));
  // CPU time of the whole process, not wall time: a thread blocked on the queue uses almost none,
  // while a spinning one would use up to the 300 ms slept below, well over the limit of 100 ms.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return nanoseconds(t.tv_sec * 1'000'000'000LL + t.tv_nsec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LT(cpu() - before, milliseconds(100));
  // The idle sender waits without a deadline here, so this event alone must wake it.
  ASSERT_TRUE(client.add_event("C", json{{"n", 2}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 2; }));
}

TEST(KeenClientStub, FlushesAtTheFiveThousandthEventBeforeTheInterval) {
  support::AnalyticsStub stub(kProject);
  // With an hour to the deadline, only the batch limit can cause a post during the test.
  auto client = stub_client(stub, hours(1));
  // Adds 5001 events, numbered 0 to 5000: the first 5000 fill a batch and number 5000 is left
  // over.
  for (std::uint32_t i = 0; i < KeenClient::kMaxBatch + 1; ++i) ASSERT_TRUE(client.add_event("C", json{{"n", i}}));
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 1; }));
  auto body = stub.batches()[0];
  ASSERT_EQ(body["C"].size(), KeenClient::kMaxBatch);
  // Index 4999 is the last place in the batch and must hold the event of the same number.
  EXPECT_EQ(body["C"][4999]["n"], 4999);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(stub.requests().size(), 1u);  // the 5001st waits for the interval
}

TEST(KeenClientStub, DestroyingTheLastCopyPostsWhatIsPendingOnce) {
  support::AnalyticsStub stub(kProject);
  {
    // Leaving the scope destroys the copy first, which leaves the sender running because client
    // still holds it; destroying client then closes the queue and joins the thread.
    auto client = stub_client(stub, hours(1));
    auto copy = client;
    ASSERT_TRUE(copy.add_event("C", json{{"n", 1}}));
    ASSERT_TRUE(client.add_event("C", json{{"n", 2}}));
  }
  ASSERT_EQ(stub.requests().size(), 1u);  // the destructor waited for the sender
  // Events added through either copy reach the same queue, so both are in the one batch.
  EXPECT_EQ(stub.batches()[0]["C"].size(), 2u);
}

// A failed batch is logged once and dropped; the sender goes on with the
// next events.
TEST(KeenClientStub, FailedBatchesAreLoggedAndNotResent) {
  struct Case {
    const char* name;
    support::StubAnswer answer;
    bool stop_stub;
    // Only the start of the line is compared, since the port and the details of a transport error
    // vary.
    const char* error_start;
  };
  const Case cases[] = {
      {"error status",
       {.status = 500, .body = "down"},
       false,
       "analytics::keenio error Events can't be sent: the service answered with status 500"},
      {"not found",
       {.status = 404},
       false,
       "analytics::keenio error Events can't be sent: the service answered with status 404"},
      {"no answer in time",
       {.never_answer = true},
       false,
       "analytics::keenio error Events can't be sent: HTTP request timed out: POST http://127.0.0.1:"},
      {"connection refused", {}, true, "analytics::keenio error Events can't be sent: HTTP "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    support::AnalyticsStub stub(kProject);
    // The total limit of 500 ms is what ends the request in the row where the stub does not
    // answer.
    auto client = stub_client(stub, std::nullopt, milliseconds(500));
    // Set after the client has started but before any event is added, so no request can have met
    // the default answer.
    stub.answer_with(c.answer);
    if (c.stop_stub) stub.stop();
    ASSERT_TRUE(client.add_event("C", json{{"n", 1}}));
    ASSERT_TRUE(support::eventually([&] { return !logs.lines_with("Events can't be sent").empty(); }));
    auto errors = logs.lines_with("Events can't be sent");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.error_start)) << errors[0];
    // The "Events sent" line is written only after a 2xx answer, so a failed batch must leave
    // none.
    EXPECT_TRUE(logs.lines_with("Events sent").empty());
    expect_no_key_in_logs(logs);
    // A stopped stub can't take another request, so the check of the next event is for the other
    // rows only.
    if (c.stop_stub) continue;

    stub.answer_with({.status = 200});
    ASSERT_TRUE(client.add_event("C", json{{"n", 2}}));
    ASSERT_TRUE(support::eventually([&] { return logs.lines_with("Events sent").size() == 1; }));
    auto last = stub.batches().back();
    // Had the failed event been kept, this batch would hold two events, n 1 and n 2.
    ASSERT_EQ(last["C"].size(), 1u);
    EXPECT_EQ(last["C"][0]["n"], 2);
  }
}

TEST(KeenClientStub, UntrustedCertificateIsRefused) {
  support::LogCapture logs;
  auto pki = support::TestPki::make();
  // The stub serves a certificate made for the test, and the settings below name no ca_file that
  // would vouch for it.
  support::HttpStub stub(support::HttpStub::Tls{pki.server_cert_pem, pki.server_key_pem});
  // The last "/" is cut off because events_url() adds a path that begins with one.
  auto settings = KeenClient::create(stub.url("/").substr(0, stub.url("/").size() - 1), kProject, kApiKey);
  settings.http.total_timeout = seconds(5);
  {
    auto client = KeenClient::with_update_interval(std::move(settings), std::nullopt);
    client.start();
    ASSERT_TRUE(client.add_event("C", json{{"n", 1}}));
  }
  // The client has been destroyed, so the attempt is over. The TLS handshake fails before any HTTP
  // is exchanged, hence no recorded request.
  EXPECT_TRUE(stub.requests().empty());
  auto errors = logs.lines_with("Events can't be sent: HTTP TLS");
  EXPECT_EQ(errors.size(), 1u) << (logs.lines().empty() ? "" : logs.lines().back());
  expect_no_key_in_logs(logs);
}

// Events that pile up while the sender is busy are bounded: the oldest go,
// and their number is logged once a batch goes out again.
TEST(KeenClientStub, QueueKeepsTheNewestTenThousandEvents) {
  support::LogCapture logs;
  support::AnalyticsStub stub(kProject);
  // The stub holds back its answer until release(), which keeps the sender thread inside
  // post_batch() while the queue fills.
  stub.answer_with({.status = 200, .held = true});
  // The held request must outlast the adding below however slow the build
  // (a sanitizer's) or the machine is: its time limit is far beyond it.
  auto client = stub_client(stub, hours(1), minutes(2));
  // Exactly one full batch: it goes out by size and leaves the queue empty, so the count of drops
  // below starts from zero.
  for (std::uint32_t i = 0; i < KeenClient::kMaxBatch; ++i) ASSERT_TRUE(client.add_event("C", json{{"n", i}}));
  // The sender is busy: its batch waits for the stub's answer.
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 1; }));
  // Three more than the queue's capacity of 10,000, so the events numbered 100,000 to 100,002 are
  // pushed out. Each add still succeeds, as dropping the oldest is not an error for the caller.
  const int extra = 10'003;
  for (int i = 0; i < extra; ++i) ASSERT_TRUE(client.add_event("C", json{{"n", 100'000 + i}}));
  stub.release();
  // The 10,000 events left make two batches of 5000, which with the held one gives three requests.
  ASSERT_TRUE(support::eventually([&] { return stub.requests().size() == 3; }, seconds(20)));
  auto batches = stub.batches();
  EXPECT_EQ(batches[1]["C"].size(), 5000u);
  EXPECT_EQ(batches[1]["C"][0]["n"], 100'003);  // the three oldest were dropped
  EXPECT_EQ(batches[2]["C"].size(), 5000u);
  // The sender learns of the drops with the first event it takes after the release. The held batch
  // therefore reports none, the second logs all 3 and resets the count, and the third has nothing
  // to report: one line in all.
  EXPECT_EQ(logs.lines_with("dropped"),
            std::vector<std::string>{"analytics::keenio warning 3 analytics events were dropped: more than 10000 were "
                                     "waiting to be sent"});
}

}  // namespace
}  // namespace analytics
