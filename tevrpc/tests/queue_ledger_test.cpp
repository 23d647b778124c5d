// The router's ledger of queued bytes: the bound closes the largest share,
// and the total stays exact whatever order sends, flushes and closes come in.
#include "router/queue_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tevrpc::QueueLedger;

TEST(QueueLedger, PassingTheBoundClosesTheLargestShareOnlyOnce) {
  QueueLedger ledger(1000);
  int small_closed = 0;
  int large_closed = 0;
  auto small = ledger.open([&] { ++small_closed; });
  auto large = ledger.open([&] { ++large_closed; });

  ledger.queued(*small, 300);
  ledger.queued(*large, 600);
  EXPECT_EQ(large_closed, 0);
  ledger.queued(*large, 200);  // 1100 > 1000
  EXPECT_EQ(large_closed, 1);
  EXPECT_EQ(small_closed, 0);
  EXPECT_TRUE(ledger.shed(*large));
  EXPECT_FALSE(ledger.shed(*small));

  // The closed share is on its way out: it does not count against the bound
  // again, so the small connection is left alone while it stays under it.
  ledger.queued(*small, 600);
  EXPECT_EQ(small_closed, 0);
  EXPECT_EQ(large_closed, 1);

  // Its share leaves the total once its sink is gone, and only once.
  ledger.forget(*large);
  ledger.forget(*large);
  EXPECT_EQ(ledger.total(), 900);
  ledger.written(*small, ledger.sent(*small));
  EXPECT_EQ(ledger.total(), 0);
}

// The host's own connection holding the most is never closed: the bytes
// queued for it count for the connections that sent them, and the largest
// sender is closed. Once written, they count for nobody.
TEST(QueueLedger, BytesQueuedForTheHostCountForTheirSenders) {
  QueueLedger ledger(1000);
  int host_closed = 0;
  int flooder_closed = 0;
  int quiet_closed = 0;
  auto host = ledger.open([&] { ++host_closed; }, QueueLedger::Kind::Host);
  auto flooder = ledger.open([&] { ++flooder_closed; });
  auto quiet = ledger.open([&] { ++quiet_closed; });

  ledger.queued(*host, 300, flooder);
  ledger.queued(*host, 100, quiet);
  ledger.queued(*quiet, 150);  // quiet's own queue: 150 + 100 charged = 250
  EXPECT_EQ(flooder->charged(), 300u);
  EXPECT_EQ(quiet->charged(), 100u);
  // What was queued for the host is written: no longer anybody's charge.
  ledger.written(*host, ledger.sent(*host));
  EXPECT_EQ(flooder->charged(), 0u);
  EXPECT_EQ(quiet->charged(), 0u);
  ledger.queued(*host, 500, flooder);
  EXPECT_EQ(flooder->charged(), 500u);
  EXPECT_EQ(flooder_closed, 0);

  ledger.queued(*host, 400, flooder);  // 900 for the host + 150 queued for quiet: past the bound
  EXPECT_EQ(host_closed, 0);
  EXPECT_EQ(flooder_closed, 1);
  EXPECT_EQ(quiet_closed, 0);
  EXPECT_FALSE(ledger.shed(*host));

  // The closed flooder's bytes are on their way out: nobody else pays for them.
  ledger.queued(*host, 100, quiet);
  EXPECT_EQ(quiet_closed, 0);
  EXPECT_EQ(host_closed, 0);

  // Everything written: nothing is charged, the total is empty.
  ledger.written(*host, ledger.sent(*host));
  ledger.written(*quiet, ledger.sent(*quiet));
  EXPECT_EQ(flooder->charged(), 0u);
  EXPECT_EQ(quiet->charged(), 0u);
  EXPECT_EQ(ledger.total(), 0);

  // A host connection whose sink goes lets go of its charges.
  ledger.queued(*host, 200, quiet);
  ledger.forget(*host);
  EXPECT_EQ(quiet->charged(), 0u);
  EXPECT_EQ(ledger.total(), 0);
}

// However small its messages, a connection that leaves more of them unread
// than the bound is closed; the others are left alone, and what is written
// no longer counts.
TEST(QueueLedger, MessagesQueuedForOneConnectionAreBoundedInCount) {
  QueueLedger ledger(1 << 20, {.messages_per_connection = 3});
  int slow_closed = 0;
  int other_closed = 0;
  auto slow = ledger.open([&] { ++slow_closed; });
  auto other = ledger.open([&] { ++other_closed; });
  for (int i = 0; i < 3; ++i) ledger.queued(*other, 10);
  ledger.written(*other, ledger.sent(*other), ledger.sent_messages(*other));
  for (int i = 0; i < 3; ++i) ledger.queued(*other, 10);
  EXPECT_EQ(other_closed, 0);

  for (int i = 0; i < 3; ++i) ledger.queued(*slow, 10);
  EXPECT_EQ(slow_closed, 0);
  ledger.queued(*slow, 10);
  EXPECT_EQ(slow_closed, 1);
  EXPECT_TRUE(ledger.shed(*slow));
  EXPECT_EQ(other_closed, 0);
}

// What one connection has queued for the host's connection is bounded in
// messages and in bytes: past either, that sender is held back and its next
// message refused, while another sender's is taken; a write of the host's
// queue makes room and wakes the sender held back.
TEST(QueueLedger, ASenderPastItsShareOfTheHostsQueueIsHeldBackUntilItIsWritten) {
  QueueLedger ledger(1 << 20, {.messages_for_hosts = 2, .bytes_for_hosts = 100});
  auto host = ledger.open([] {}, QueueLedger::Kind::Host);
  auto flooder = ledger.open([] {});
  auto quiet = ledger.open([] {});
  int woken = 0;

  // A message is taken from a sender under its share, whatever its size.
  EXPECT_TRUE(ledger.admits(*host, flooder.get()));
  ledger.queued(*host, 80, flooder);
  EXPECT_FALSE(ledger.holds_back(*flooder));
  EXPECT_TRUE(ledger.admits(*host, flooder.get()));
  ledger.queued(*host, 500, flooder);
  EXPECT_TRUE(ledger.holds_back(*flooder));
  EXPECT_FALSE(ledger.admits(*host, flooder.get()));
  ledger.on_room(*flooder, [&] { ++woken; });
  EXPECT_EQ(woken, 0);
  ledger.written(*host, ledger.sent(*host), ledger.sent_messages(*host));
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(ledger.holds_back(*flooder));

  ledger.queued(*host, 10, flooder);
  EXPECT_TRUE(ledger.admits(*host, flooder.get()));
  ledger.queued(*host, 10, flooder);
  EXPECT_TRUE(ledger.holds_back(*flooder));
  EXPECT_FALSE(ledger.admits(*host, flooder.get()));
  // The others are taken all the same, and a peer's own queue is no host's.
  EXPECT_TRUE(ledger.admits(*host, quiet.get()));
  EXPECT_TRUE(ledger.admits(*quiet, flooder.get()));
  EXPECT_FALSE(ledger.holds_back(*quiet));
  // A wake asked for when there is room already comes at once.
  ledger.written(*host, ledger.sent(*host), ledger.sent_messages(*host));
  ledger.on_room(*flooder, [&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(QueueLedger, AClosedConnectionsShareLeavesTheTotalWhenItsSinkGoes) {
  QueueLedger ledger(100);
  auto hog = ledger.open([] {});
  ledger.queued(*hog, 150);  // closed for taking too much
  ASSERT_TRUE(ledger.shed(*hog));
  // A flush that was on its way still takes what it wrote off the total.
  ledger.written(*hog, 100);
  EXPECT_EQ(ledger.total(), 50);
  ledger.forget(*hog);
  EXPECT_EQ(ledger.total(), 0);

  // A later connection under the bound is never closed for the one before.
  bool closed = false;
  auto next = ledger.open([&] { closed = true; });
  ledger.queued(*next, 90);
  EXPECT_FALSE(closed);
}

// Senders and flushers on several threads while the bound closes their
// connections: afterwards the total is exactly what is still queued (here
// nothing), never wrapped below zero and never left high, which would close
// the busiest connection on every later message.
TEST(QueueLedger, SendersRacingTheCloseOfTheirConnectionLeaveTheTotalExact) {
  for (int round = 0; round < 500; ++round) {
    QueueLedger ledger(250);
    constexpr int kConnections = 4;
    std::vector<std::shared_ptr<QueueLedger::Account>> accounts;
    for (int i = 0; i < kConnections; ++i) accounts.push_back(ledger.open([] {}));

    std::atomic<bool> negative{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        auto& a = *accounts[i];
        for (int k = 0; k < 2000; ++k) {
          if (ledger.shed(a)) break;
          ledger.queued(a, 100);
          if (k % 2 == 0) ledger.written(a, ledger.sent(a));
          if (ledger.total() < 0) negative = true;
        }
        ledger.written(a, ledger.sent(a) / 2);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(negative.load()) << "round " << round;
    for (auto& a : accounts) ledger.forget(*a);
    ASSERT_EQ(ledger.total(), 0) << "round " << round;
  }
}

// A connection whose share stays far under the bound is never closed while
// others, closed for taking too much, write out or let go of what they held
// on other threads: the bound counts what the connections still open hold,
// not a total read a moment before their shares left it.
TEST(QueueLedger, ASmallShareIsNeverClosedWhileClosedSharesLeave) {
  constexpr std::uint64_t kLimit = 1000;
  QueueLedger ledger(kLimit);
  std::atomic<int> small_closed{0};
  auto small = ledger.open([&] { ++small_closed; });
  std::atomic<bool> done{false};
  std::thread hogs([&] {
    for (int k = 0; k < 20000; ++k) {
      auto hog = ledger.open([] {});
      ledger.queued(*hog, 2 * kLimit);  // closed at once: the largest share
      ledger.written(*hog, kLimit);     // a write that was on its way ends
      ledger.forget(*hog);              // then its sink goes
    }
    done = true;
  });
  // Each message to the small connection finds the total over the bound.
  while (!done.load()) {
    ledger.queued(*small, 1);
    ledger.written(*small, ledger.sent(*small));
  }
  hogs.join();
  EXPECT_EQ(small_closed.load(), 0);
  EXPECT_FALSE(ledger.shed(*small));
  EXPECT_EQ(ledger.total(), 0);
}

}  // namespace
