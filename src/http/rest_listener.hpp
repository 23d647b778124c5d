#pragma once
// RestListener: the REST listener. Accepts HTTP/1.1 connections on the
// runtime, reads each request within the limits below, removes any
// "Tev-Src-Id" header (a tev id exists only on requests bridged from the RPC
// side), answers it through the RequestRunner (at once when it waits on
// nothing, else from the runner's pools), and keeps the connection for the
// next request when both sides want it.
//
// Limits: request head and body sizes (413 for a body over its limit, 400 for
// any other malformed request, then the connection closes), a deadline for
// reading each request (a client sending one byte at a time cannot hold a
// connection), an idle deadline between requests, and caps on open
// connections, in all and from one source (base::Source: an IPv4 address, or
// an IPv6 network's /64), so that one client cannot keep the others out. In
// the program the places are one pool shared with the RPC listener (`places`,
// base::OpenFileShares). A source takes free places while there are some;
// once the places are full, a source past its cap has its new connections
// closed at once. The connections are shared out by source (base::Shares):
// when the places are full a new connection from a source under its fair
// share (the places divided among the sources holding them, in both
// listeners) takes the place of a connection of the source that holds the
// most, or, while this listener holds less than its floor of a shared pool,
// of one of the RPC listener's; of this listener's connections, the least
// advanced one: an idle connection, one
// still sending its request or one being written its answer, the one whose
// bytes last moved longest ago first; a connection whose request is under way
// (handed to the runner, not yet answered) never gives way. A new connection from
// a source holding its share or more is closed at once. Each request carries
// its connection's source (Request::source), by which the runner shares out
// its places.
//
// Framing: the only transfer coding read is chunked (alone, HTTP/1.1); a
// request with another, an HTTP/1.1 request without exactly one Host, or any
// request with two, or a head with a line folded onto the one before it
// (obs-fold, which the parser would unfold), is answered 400 and its
// connection closed, so that no byte after an unclear head is ever taken for
// a request. A client that
// sends "Expect: 100-continue" gets "100 Continue" before it sends the body
// (or the final answer at once, such as 413 for a body over its limit).
//
// Memory: the bytes that requests arriving and answers being built and
// written hold are bounded in all (max_held_bytes) and shared by source
// (base::Shares): a request's bytes as they arrive (never the size its head
// announces), what an answer holds while it is built on a thread
// (base::BuildCharge: a charge refused ends the building, answered 503), an
// answer's own bytes until written; a web file's bytes are shared by all who
// read it at once (SharedBytes) and sent from where they are. Past the bound
// the source holding the most gives way at its connection whose bytes moved
// longest ago, which is closed; while the bound is full a source holding its
// share of it opens no connection more.
//
// Once the requests answered since the last time have held more than
// `trim_after_bytes` (bodies and answers of 64 KiB or more; smaller ones are
// reused by the next requests), the next check gives the memory they freed
// back to the system (MemoryTrim), so that a burst of large bodies does not
// leave the process at its peak size.
//
// Threads: the listener accepts on `executor`. Each connection runs on one of
// the connection lanes when given (single-threaded io_contexts, taken in
// turn): the thread that sees its socket ready reads, answers and writes, with
// no hand-over to another thread. Without lanes each connection runs on a
// strand of its own on `executor`. A connection's deadlines cost no timer
// operation per request (one timer per connection, moved only when a
// deadline comes earlier than it is set for).
//
// Stopping: stop_accepting() closes the listening socket and the idle
// connections; the others end after the answer to the request they are
// within (which says "Connection: close"). stop() also closes those at once.
//
// Holds: every hold a REST client can take (the README's table "What a REST
// client can hold" is the same):
//   connection place   the pool of places the program's listeners share
//                      (`places`: the open files the rest of the process
//                      does not need, base::OpenFileShares; else
//                      max_connections); max-min by source over both
//                      listeners, a source taking free places while there
//                      are some, 256 a source once full, each listener
//                      keeping its floor (an eighth, 16 to 64, of the
//                      places); 30 s for a request's bytes, 60 s
//                      idle, 30 s for the client to take each part of an
//                      answer; full: the source holding
//                      the most gives way at its least advanced connection,
//                      never at one whose request is under way.
//   request place      64 (RequestRunner), max-min by source; 15 s waiting
//                      for a thread (60 s with a key discovery first),
//                      database work 15 s from its queueing, an outside
//                      service 30 s a call; full: the oldest waiting request
//                      of the source holding the most (503), never one under
//                      way.
//   database threads   20, outside-service threads 64: in turns by source; a
//                      source's requests under way at most its share of the
//                      places among the sources holding them and one more.
//   key discovery      one at a time on a thread of its own, 30 s; requests
//                      that need it wait without a thread, in their places.
//   web-file place     64 at once, 2 threads: as the request place, max-min
//                      by source and in turns by source for the threads.
//   request and        max_held_bytes (64 MiB) in all: the bytes of requests
//   answer bytes       arriving (head and body, as they come; 16 KiB of head
//                      and 1 MiB of body a request) and of answers from
//                      their building until their last byte is written
//                      (all their memory, the part sent too), charged to the
//                      connection's source; a web file's bytes are read
//                      once for all its readers and charged to none; 30 s
//                      for a request, 30 s for each write of an answer;
//                      full: the source holding the most gives way at its
//                      connection whose bytes moved longest ago (closed),
//                      never one whose request is under way.
//   answers being      within the request and answer bytes, charged to the
//   built              connection's bytes as the answer grows on its thread
//                      (base::BuildCharge): the database reply being read
//                      (the memory it arrives in, and the driver's copy of
//                      it while both exist), the records read, the answer's
//                      text; once built, the answer's own bytes take their
//                      place. A charge refused (the bound full, the source
//                      at its share and no larger hold of its own to give
//                      way) ends the building: 503, and a database
//                      connection left half-read is closed.
//   log lines          each kind of refused credential: its first 5 lines of
//                      every 5 s, then one line with the count of those left
//                      out (the authentication middleware).
//
// Thread-safety: start(), stop_accepting(), wait_closed() and stop() from one
// thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/open_files.hpp"
#include "base/result.hpp"
#include "http/request_runner.hpp"
#include "tev/http_dispatch.hpp"

namespace kiv_server::http {

struct RestLimits {
  std::size_t header_bytes = tev::kMaxRequestHeadBytes;
  std::size_t body_bytes = tev::kMaxRequestBodyBytes;
  std::chrono::milliseconds read_timeout{30'000};   // one whole request
  std::chrono::milliseconds idle_timeout{60'000};   // between requests on a kept connection
  std::chrono::milliseconds write_timeout{30'000};
  std::size_t max_connections = 4096;
  // The places of the connections when the program shares one pool between
  // its listeners (base::OpenFileShares): the pool and this listener's part
  // of it, in place of max_connections.
  std::optional<base::ListenerPlaces> places;
  // Of those, from one source address while the listener is full (while it
  // has free places a source takes them, as the clients behind a NAT or a
  // proxy do): well below the cap so that one client leaves room for the
  // others.
  std::size_t max_connections_per_source = 256;
  // The bytes that requests arriving and answers being written hold, in all
  // (shared by source: past it, the source holding the most gives way at its
  // connection whose bytes moved longest ago, which is closed).
  std::size_t max_held_bytes = 64 * 1024 * 1024;
  std::size_t trim_after_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds trim_check{1'000};
};

class RestListener {
 public:
  // `lanes`: the executors of single-threaded io_contexts (none: strands on
  // `executor`).
  RestListener(boost::asio::any_io_executor executor, std::shared_ptr<RequestRunner> runner, RestLimits limits = {},
               std::vector<boost::asio::any_io_executor> lanes = {});
  ~RestListener();
  RestListener(const RestListener&) = delete;
  RestListener& operator=(const RestListener&) = delete;

  // Binds host:port (port 0 picks a free one) and starts accepting. Errors:
  // "Unable to bind the http listener on <host>:<port>: <cause>".
  base::Result<void, std::string> start(const std::string& host, unsigned short port);
  // The bound port (after start).
  unsigned short port() const;
  // The bytes that requests arriving and answers being written hold now
  // (tests and diagnostics).
  std::size_t held_bytes() const;
  // Stops accepting and closes the idle connections; the others close once
  // they have answered the request they are within.
  void stop_accepting();
  // Waits until every connection has closed or `deadline` passes; whether
  // they all have. Blocks: call it off the threads the connections run on.
  bool wait_closed(std::chrono::steady_clock::time_point deadline);
  // Stops accepting and closes every open connection.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv_server::http
