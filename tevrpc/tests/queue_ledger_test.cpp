// The router's ledger of queued bytes: each message is charged to the
// connection that caused it, past the capacity the source charged the most
// gives way at its connection whose bytes were written least recently, and
// the total stays exact whatever order sends, writes and closes come in. And
// the host's queue: served in turns by source, shared out by source.
#include "router/queue_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "router/host_queue.hpp"
#include "tevrpc/message_memory.hpp"

namespace {

using base::Source;
using tevrpc::HostQueue;
using tevrpc::QueueLedger;
using tevrpc::TevRpcMessage;

const Source kOne = Source::parse("192.0.2.1");
const Source kTwo = Source::parse("192.0.2.2");

// Opens accounts that count how often each was closed.
struct Opened {
  explicit Opened(QueueLedger& l) : ledger(l) {}
  QueueLedger& ledger;
  std::vector<std::unique_ptr<std::atomic<int>>> closes;
  QueueLedger::AccountPtr open(const Source& source, bool host = false) {
    closes.push_back(std::make_unique<std::atomic<int>>(0));
    return ledger.open(
        source, [n = closes.back().get()] { ++*n; }, host);
  }
  int closed(std::size_t i) const { return closes[i]->load(); }
};

// Queues `n` bytes for `receiver` from `sender`.
void queue(QueueLedger& ledger, QueueLedger::Account& receiver, const QueueLedger::Account* sender, std::uint64_t n) {
  ledger.queued(receiver, n, QueueLedger::payer(receiver, sender));
}

// What a peer sends, a request or a response alike, is charged to its
// sender: a receiver holds nothing of what others send it. The router's own
// answer is charged to its receiver, which asked for it; what is queued for
// a host connection is charged to nobody, and what a host sends to its
// receiver. A write lets go of what it wrote, in the queue's order.
TEST(QueueLedger, WhatWaitsIsChargedToTheConnectionThatSentIt) {
  QueueLedger ledger(1 << 20);
  Opened o{ledger};
  auto a = o.open(kOne);
  auto b = o.open(kTwo);
  auto host = o.open(Source(), /*host=*/true);
  queue(ledger, *b, a.get(), 100);                                               // a's request for b
  queue(ledger, *b, a.get(), 50);                                                // the same run
  queue(ledger, *b, a.get(), 70);                                                // a's answer to b: a's too
  queue(ledger, *b, nullptr, 30);                                                // the router's own answer to b
  queue(ledger, *host, a.get(), 500);                                            // for the host: nobody
  queue(ledger, *a, host.get(), 40);                                             // from the host: a
  const auto run = sizeof(std::uint64_t) * 2 + sizeof(base::Shares::HolderPtr);  // a run's own entry
  EXPECT_EQ(a->charged(), 220 + run + 40 + run);
  EXPECT_EQ(b->charged(), 30 + run);  // the router's answer
  EXPECT_EQ(host->charged(), 0u);
  EXPECT_EQ(ledger.shares().held_by(kOne), a->charged());
  // Written up to the middle of a's run, then all of b's queue.
  ledger.written(*b, 120);
  EXPECT_EQ(a->charged(), 100 + run + 40 + run);
  ledger.written(*b, ledger.sent(*b));
  EXPECT_EQ(a->charged(), 40 + run);
  EXPECT_EQ(b->charged(), 0u);
  ledger.forget(*a);
  EXPECT_EQ(ledger.total(), 0u);
}

// Past the capacity, the source charged the most gives way at its
// connection whose bytes were written least recently, whichever queue they
// wait in; a connection of another source, charged less, is left alone.
TEST(QueueLedger, PastTheCapacityTheSourceChargedTheMostGivesWayAtItsLeastProgressed) {
  QueueLedger ledger(10'000);
  Opened o{ledger};
  auto stale = o.open(kOne);
  auto busy = o.open(kOne);
  auto other = o.open(kTwo);
  auto r1 = o.open(kTwo);
  auto r2 = o.open(kTwo);
  queue(ledger, *r1, stale.get(), 3'000);  // never written
  queue(ledger, *r2, busy.get(), 100);
  // busy's bytes are written later than stale's last progress by the clock of the standings.
  const auto first = base::Shares::now_standing();
  while (base::Shares::now_standing() == first) std::this_thread::yield();
  ledger.written(*r2, 50);
  queue(ledger, *r2, busy.get(), 4'000);
  queue(ledger, *other, other.get(), 2'700);
  EXPECT_EQ(o.closed(0) + o.closed(1) + o.closed(2), 0);
  queue(ledger, *r1, other.get(), 200);  // past 10,000
  EXPECT_EQ(o.closed(0), 1);
  EXPECT_EQ(o.closed(1), 0);
  EXPECT_EQ(o.closed(2), 0);
  EXPECT_TRUE(stale->shed());
  // What it holds is on its way out: it counts against nobody again.
  queue(ledger, *other, other.get(), 1'000);
  EXPECT_EQ(o.closed(1) + o.closed(2), 0);
  for (auto* a : {stale.get(), busy.get(), other.get(), r1.get(), r2.get()}) ledger.forget(*a);
  EXPECT_EQ(ledger.total(), 0u);
}

// Senders and writers on several threads while the capacity closes their
// connections: afterwards the total is exactly what is still queued (here
// nothing), never left high, which would close the busiest connection on
// every later message.
TEST(QueueLedger, SendersRacingTheCloseOfTheirConnectionLeaveTheTotalExact) {
  for (int round = 0; round < 200; ++round) {
    QueueLedger ledger(2'500);
    Opened o{ledger};
    constexpr int kConnections = 4;
    std::vector<QueueLedger::AccountPtr> accounts;
    for (int i = 0; i < kConnections; ++i) accounts.push_back(o.open(i % 2 == 0 ? kOne : kTwo));
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        auto& self = *accounts[static_cast<std::size_t>(i)];
        auto& next = *accounts[static_cast<std::size_t>((i + 1) % kConnections)];
        for (int k = 0; k < 2000; ++k) {
          if (self.shed()) break;
          queue(ledger, next, &self, 100);
          if (k % 2 == 0) ledger.written(self, ledger.sent(self));
        }
        ledger.written(self, ledger.sent(self) / 2);
      });
    }
    for (auto& t : threads) t.join();
    for (auto& a : accounts) ledger.forget(*a);
    ASSERT_EQ(ledger.total(), 0u) << "round " << round;
  }
}

// One receiver, its senders on several threads and two writers reading its
// mark (sent()) as the flushes do, with no lock, while messages are queued:
// a write lets go of everything queued before its mark, never of what was
// not, and what is left charged always lies between the mark and the
// receiver's current one. Once all is written, nothing stays charged.
TEST(QueueLedger, WritesOnOtherThreadsLetGoOfWhatWasQueuedBeforeTheirMark) {
  QueueLedger ledger(1 << 30);
  Opened o{ledger};
  auto receiver = o.open(kOne);
  constexpr int kSenders = 4;
  std::vector<QueueLedger::AccountPtr> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(o.open(i % 2 == 0 ? kOne : kTwo));
  std::atomic<int> sending{kSenders};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      auto& sender = *senders[static_cast<std::size_t>(i)];
      for (std::uint64_t k = 0; k < 5000; ++k) queue(ledger, *receiver, &sender, 1 + k % 7);
      --sending;
    });
  }
  std::atomic<bool> beyond_mark{false};
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      while (sending.load() > 0) {
        const std::uint64_t mark = ledger.sent(*receiver);
        ledger.written(*receiver, mark);
        const std::uint64_t left = receiver->unwritten();
        if (left > ledger.sent(*receiver) - mark) beyond_mark = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(beyond_mark.load());
  ledger.written(*receiver, ledger.sent(*receiver));
  EXPECT_EQ(receiver->unwritten(), 0u);
  for (const auto& s : senders) EXPECT_EQ(s->charged(), 0u);
  EXPECT_EQ(ledger.total(), 0u);
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(o.closed(static_cast<std::size_t>(i) + 1), 0);
}

// What is queued for a host connection moves its mark and is charged to
// nobody, from any thread; its writes let go of nothing of anyone's.
TEST(QueueLedger, AHostsQueueMovesItsMarkAndChargesNobody) {
  QueueLedger ledger(1 << 20);
  Opened o{ledger};
  auto host = o.open(Source(), /*host=*/true);
  auto peer = o.open(kOne);
  auto other = o.open(kTwo);
  queue(ledger, *other, peer.get(), 100);  // charged to peer, waiting for other
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) queue(ledger, *host, peer.get(), 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ledger.sent(*host), 4u * 1000 * 3);
  ledger.written(*host, ledger.sent(*host));
  EXPECT_EQ(host->unwritten(), 0u);
  EXPECT_EQ(host->charged(), 0u);
  const auto run = sizeof(std::uint64_t) * 2 + sizeof(base::Shares::HolderPtr);
  EXPECT_EQ(peer->charged(), 100 + run);
  EXPECT_EQ(ledger.total(), 100 + run);
  ledger.forget(*host);
  ledger.forget(*other);
  EXPECT_EQ(ledger.total(), 0u);
}

// A Call from `src` to the host 1.
TevRpcMessage call_from(std::uint32_t src, std::uint32_t id = 0) {
  TevRpcMessage m(TevRpcMessage::Call{{.src_id = src, .dst_id = 1}, {id, 0, 0}, "x"});
  m.set_header_lengths();
  return m;
}

std::uint32_t call_id(const TevRpcMessage& m) { return m.get_if<TevRpcMessage::Call>()->msg.call_id; }
std::uint32_t source_id(const TevRpcMessage& m) { return m.hdr().src_id; }

// Fifty connections of one source with three calls each, and one call of
// another source's connection: that one is taken second, not behind the
// hundred and fifty; a connection's own calls keep their order.
TEST(HostQueue, SourcesTakeTurnsWhateverTheirNumberOfConnections) {
  QueueLedger ledger(1 << 20);
  Opened o{ledger};
  auto queue = std::make_shared<HostQueue>(base::Shares(1 << 20));
  std::vector<QueueLedger::AccountPtr> flood;
  for (std::uint32_t c = 0; c < 50; ++c) {
    flood.push_back(o.open(kOne));
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto m = call_from(100 + c, k);
      ASSERT_TRUE(queue->push(*flood.back(), m));
    }
  }
  auto honest = o.open(kTwo);
  auto m = call_from(7);
  ASSERT_TRUE(queue->push(*honest, m));
  auto first = queue->take(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(source_id(first[1]), 7u);
  std::vector<std::uint32_t> of_one;
  for (auto more = queue->take(1000); const auto& t : more) {
    if (source_id(t) == 100) of_one.push_back(call_id(t));
  }
  EXPECT_EQ(of_one, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(queue->empty());
}

// A Bind takes a turn per interface it lists: the other source's calls go in
// between.
TEST(HostQueue, ABindTakesATurnPerInterface) {
  QueueLedger ledger(1 << 20);
  Opened o{ledger};
  auto queue = std::make_shared<HostQueue>(base::Shares(1 << 20));
  auto binder = o.open(kOne);
  auto caller = o.open(kTwo);
  TevRpcMessage bind(TevRpcMessage::Bind{{.src_id = 5, .dst_id = 1}, {}});
  for (std::uint16_t i = 0; i < 4; ++i) bind.get_if<TevRpcMessage::Bind>()->msg.ifaces.push_back({i, 0, {}, {}});
  bind.set_header_lengths();
  auto second = bind;
  ASSERT_TRUE(queue->push(*binder, bind));
  ASSERT_TRUE(queue->push(*binder, second));
  for (std::uint32_t k = 0; k < 6; ++k) {
    auto m = call_from(9, k);
    ASSERT_TRUE(queue->push(*caller, m));
  }
  std::vector<std::uint32_t> order;
  for (const auto& t : queue->take(100)) order.push_back(source_id(t));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{9, 9, 9, 5, 9, 9, 9, 5}));
}

// The memory of what waits is shared out by source: once the queue is full,
// a source at its share is refused (its message left as it was), and one
// under its share makes room: the source holding the most gives way at its
// connection served least recently, which is closed. A connection that
// leaves takes what it left waiting with it.
TEST(HostQueue, AFullQueueRefusesTheSourceAtItsShareAndMakesRoomForOneUnder) {
  QueueLedger ledger(1 << 20);
  Opened o{ledger};
  const auto one_call = tevrpc::memory_size(call_from(1));
  base::Shares waiting(10 * one_call);
  auto queue = std::make_shared<HostQueue>(waiting);
  auto first = o.open(kOne);
  auto second = o.open(kOne);
  for (std::uint32_t k = 0; k < 4; ++k) {
    auto m = call_from(100, k);
    ASSERT_TRUE(queue->push(*first, m));
  }
  for (std::uint32_t k = 0; k < 6; ++k) {
    auto m = call_from(101, k);
    ASSERT_TRUE(queue->push(*second, m));
  }
  // The first connection is served later than the second joined, by the clock of the standings.
  const auto joined = base::Shares::now_standing();
  while (base::Shares::now_standing() == joined) std::this_thread::yield();
  ASSERT_EQ(queue->take(1).size(), 1u);
  auto fits = call_from(101, 6);
  ASSERT_TRUE(queue->push(*second, fits));
  auto refused = call_from(101, 7);
  EXPECT_FALSE(queue->push(*second, refused));
  EXPECT_EQ(call_id(refused), 7u);
  EXPECT_EQ(o.closed(0) + o.closed(1), 0);
  auto honest = o.open(kTwo);
  auto m = call_from(7);
  EXPECT_TRUE(queue->push(*honest, m));
  EXPECT_EQ(o.closed(1), 1) << "the connection of the full source served least recently";
  EXPECT_EQ(o.closed(0), 0);
  // What the closed connection left is dropped, and its memory let go.
  queue->drop(101);
  EXPECT_EQ(waiting.held_by(kOne), 3 * one_call);
  std::vector<std::uint32_t> order;
  for (const auto& t : queue->take(100)) order.push_back(source_id(t));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{7, 100, 100, 100}));
  EXPECT_EQ(waiting.total(), 0u);
}

// Within a source at its share of the full queue, the connection holding the
// most gives way (it is closed) for another connection of that source that
// holds less: a flooder and an honest peer behind one address.
TEST(HostQueue, WithinAFullSourceTheConnectionHoldingTheMostGivesWay) {
  QueueLedger ledger(1 << 20);
  Opened o{ledger};
  const auto one_call = tevrpc::memory_size(call_from(1));
  base::Shares waiting(10 * one_call);
  auto queue = std::make_shared<HostQueue>(waiting);
  auto flooder = o.open(kOne);
  auto honest = o.open(kOne);
  for (std::uint32_t k = 0; k < 10; ++k) {
    auto m = call_from(100, k);
    ASSERT_TRUE(queue->push(*flooder, m));
  }
  auto more = call_from(100, 10);
  EXPECT_FALSE(queue->push(*flooder, more)) << "the flooder itself is refused";
  auto m = call_from(101);
  EXPECT_TRUE(queue->push(*honest, m));
  EXPECT_EQ(o.closed(0), 1);
  EXPECT_EQ(o.closed(1), 0);
  queue->drop(100);
  std::vector<std::uint32_t> order;
  for (const auto& t : queue->take(100)) order.push_back(source_id(t));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{101}));
}

}  // namespace
