#pragma once
// The NATS bridge's writer (RouterInterceptor::Writer): the queue toward
// NATS and the thread that alone writes it to a connection of its own (see
// interceptor.hpp for what it promises). enqueue, wait_written and stop may
// be called from any thread; run is the writer's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fair_queue.hpp"
#include "base/log_budget.hpp"
#include "router/interceptor.hpp"
#include "router/nats_connection.hpp"

namespace kiv_server::router {

struct RouterInterceptor::Writer {
  using Clock = std::chrono::steady_clock;
  // While messages come on average closer together than this, they are
  // left to the writer's thread (see enqueue).
  static constexpr std::chrono::microseconds kBusyGap{100};
  // One message for another router, encoded, waiting for the writer's thread.
  struct Outgoing {
    std::string subject;
    std::string bytes;
    Clock::time_point queued;
    std::optional<tevrpc::TevRpcMessage> answer;  // what its sender gets if it cannot leave
    std::size_t held() const { return bytes.size() + (answer ? answer->hdr().size : 0); }
  };
  // A request written to the connection whose bytes the other end has not
  // all taken yet: where they end in what was written, and its failure answer.
  struct InFlight {
    std::uint64_t end;
    tevrpc::TevRpcMessage answer;
  };

  tevrpc::TevId tev_id_base = 0;
  std::vector<std::string> secrets;
  std::string url;
  NatsSettings settings;
  std::optional<tevrpc::RemoteMsgInbox> inbox;  // where failure answers go to their local senders
  // The writer's own: a token of this bridge and the generation of its
  // connection, carried in each message's reply field ("<token>.<gen>"), by
  // which the other routers know a message of an earlier connection that
  // comes after one of a later one (it is not delivered, but failed).
  const std::string token = link_token();
  std::uint64_t generation = 0;  // writer's thread only

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex: what waits, by sending peer (tev id), and whether the bridge stops.
  base::FairQueue<Outgoing, tevrpc::TevId> queue{kTurnBytes, {kOutgoingBytes, kOutgoingMessages}};
  bool stopping = false;
  // Guarded by mutex: when the last message was queued, and the average gap
  // between the last ones (see enqueue).
  Clock::time_point last_queued;
  Clock::duration average_gap{0};
  bool writing = false;             // guarded by mutex: what was taken is not all handed to the socket yet
  std::condition_variable emptied;  // the queue is empty and everything taken is handed to the socket
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> abandoned{0};  // connections given up for want of progress
  // Whether the bridge's reader holds its subscription, so that the answers
  // to requests can come back; and whether it was stopped on purpose (at the
  // stop, what is written needs no answer).
  std::atomic<bool> reader_subscribed{false};
  std::atomic<bool> reader_stopped{false};
  base::LogBudget log_budget{bridge::bridge_log(), "[nats out] "};
  bridge::WriterLoop loop;      // the writer's thread's, but its wake_fd, which any thread writes
  bridge::ConnectionPtr first;  // the connection made by connect(), until the thread takes it
  std::thread thread;

  Writer();
  ~Writer();

  static std::string link_token();

  // Queues `m` (encoded as `bytes`) for the subject of its destination
  // router; false when it is refused (the queue is full and its sender
  // holds the most). Any thread; never waits on NATS. A message that finds
  // the queue empty, while the messages have lately come on average
  // kBusyGap or more apart, is written by the calling thread at once when
  // the writer's thread waits in poll, to the socket as far as it takes it
  // without waiting (the writer's thread writes the rest); else the writer's
  // thread is woken to write it, with those that come with it.
  bool enqueue(const tevrpc::TevRpcMessage& m, std::string subject, std::string bytes);
  // The calling thread's write of what is queued, when the writer's thread
  // waits in poll and the connection is up; false when it is left to that
  // thread (which is then to be woken).
  bool write_now();

  // A message that does not leave: its sender gets the failure answer.
  void fail(Outgoing out, std::string_view why);
  void fail_answer(tevrpc::TevRpcMessage answer);

  // A request whose answer would be lost: the reader does not hold its
  // subscription (and was not stopped on purpose). It fails at once rather
  // than leave and leave its sender waiting for an answer that cannot come.
  bool answer_lost(const Outgoing& out) const {
    return out.answer && !reader_subscribed.load() && !reader_stopped.load();
  }

  // Waits until `at` unless stopping; false when stopping.
  bool pause_until(Clock::time_point at);

  // One connection's writing: what was handed to it, and what the other end took.
  struct Link {
    bridge::ConnectionPtr conn;
    std::string reply;               // "<token>.<gen>"
    std::uint64_t handed = 0;        // bytes handed to the client, as the client writes them
    std::uint64_t taken = 0;         // of those, the bytes the other end has taken
    Clock::time_point progress;      // when it last took some, or had nothing to take
    std::deque<InFlight> in_flight;  // requests not all taken yet, in order
  };
  // The connection and its writing, guarded by link_mutex: the writer's
  // thread holds it but while it waits in poll, when an enqueuing thread
  // may write a message itself (see enqueue).
  std::mutex link_mutex;
  Link link;

  // Bytes handed to the client and not taken by the other end.
  std::uint64_t pending(const Link& l) const;

  // Notes what the other end took since the last look; false when it took
  // nothing for kWriteDeadline while bytes waited (the link is dead).
  bool progressed(Link& l);

  // Gives a connection up: what its other end had not taken of a request is
  // lost with it (the client resets the connection), and its sender gets the
  // failure answer; what it took is delivered, or dropped and answered by
  // the other router when it comes after a later connection's messages.
  void abandon(Link& l, std::string_view why);

  // Hands the next queued messages to the connection while what the other
  // end has not taken stays under kWriteWindow, and writes what the client
  // holds of them to the socket as far as it takes it without waiting.
  void hand_over(Link& l);
  // The first part of it: the queued messages handed to the client.
  void publish_queued(Link& l);

  // Notes whether everything taken is handed to the socket, and tells
  // wait_written when the queue is empty too.
  void note_written(Link& l);

  // The writer's thread: the one that writes to NATS but for the messages
  // written by their queuing thread (enqueue). It hands
  // messages to its connection while the other end keeps up (kWriteWindow
  // not taken at most), and gives the connection up only once the other end
  // takes nothing for kWriteDeadline while bytes wait, or the connection
  // fails: a slow link that goes on taking is kept. It connects again after
  // a failure (Reconnects), and while it has no connection, or NATS takes
  // nothing, the messages that waited past their deadline fail back to their
  // senders. Once stopping, it writes what is queued (each message still
  // within its deadline) and ends.
  void run();

  bool wait_written(std::chrono::milliseconds limit);

  // Fails back the messages that waited past their deadline.
  void expire();

  void stop();
};

}  // namespace kiv_server::router
