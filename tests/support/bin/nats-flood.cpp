// nats-flood URL SUBJECT [--rounds N] [--seconds S] [--unbind BYTES] [--calls N] [--large BYTES]
//            [--garbage BYTES] [--src TEV_ID] [--dst TEV_ID] [--user NAME --pass PASSWORD]
//
// Publishes on SUBJECT of the NATS server at URL what a faulty member of a
// cluster could send to a router: N rounds (default 13), spread evenly over S
// seconds (default 15), each of one Unbind of about BYTES on the wire whose
// interface list is as heavy as it gets once decoded (default 16 MiB minus
// what one more interface would take, 0: none), --calls small Calls (default
// 100), one Call of --large bytes (default 16 MiB less 64 bytes, 0: none) and,
// with --garbage, one undecodable payload of that size. Messages come from
// --src (default 0x7FFE0001, a peer of router 32766) to --dst (default the
// subject's router, local number 1), with the credentials given. Bounded: it publishes the rounds given
// and gives up at S + 30 seconds. Prints "published M messages, B bytes in T
// ms" and exits 0, or exits 1 on a NATS error. Loopback servers only.

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tevrpc/message.hpp"

namespace {

using M = tevrpc::TevRpcMessage;
using Clock = std::chrono::steady_clock;

std::string encoded(M m) {
  m.set_header_lengths();
  std::string out;
  if (!m.write_to(out)) {
    std::fprintf(stderr, "nats-flood: cannot encode %s\n", m.fmt().c_str());
    std::exit(1);
  }
  return out;
}

// An Unbind of at most `bytes` on the wire made of interfaces that each carry
// the longest procedure list: 4 wire bytes per procedure, 40 bytes each once decoded.
std::string heavy_unbind(tevrpc::TevId src, tevrpc::TevId dst, std::size_t bytes) {
  constexpr std::size_t kProcs = tevrpc::kMaxListLen;
  constexpr std::size_t kIfaceBytes = 6 + kProcs * 4;
  M::Unbind u;
  u.hdr.src_id = src;
  u.hdr.dst_id = dst;
  const std::size_t ifaces =
      bytes > tevrpc::TevRpcHdr::kLen + 2 ? (bytes - tevrpc::TevRpcHdr::kLen - 2) / kIfaceBytes : 0;
  for (std::size_t i = 0; i < std::max<std::size_t>(ifaces, 1); ++i) {
    tevrpc::TevRpcIfaceDef d;
    d.id = static_cast<std::uint16_t>(i + 1);
    d.procs.resize(ifaces > 0 ? kProcs : 1);
    for (std::size_t p = 0; p < d.procs.size(); ++p) d.procs[p].id = static_cast<std::uint16_t>(p);
    u.msg.ifaces.push_back(std::move(d));
  }
  return encoded(u);
}

std::string call(tevrpc::TevId src, tevrpc::TevId dst, std::uint32_t id, std::size_t raw_bytes) {
  M::Call c;
  c.hdr.src_id = src;
  c.hdr.dst_id = dst;
  c.msg = {id, 3, 1};
  c.raw.assign(raw_bytes, 'x');
  return encoded(c);
}

void check(natsStatus s, const char* what) {
  if (s == NATS_OK) return;
  std::fprintf(stderr, "nats-flood: %s: %s\n", what, natsStatus_GetText(s));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nats-flood URL SUBJECT [options]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string subject = argv[2];
  int rounds = 13;
  double seconds = 15;
  std::size_t unbind_bytes = tevrpc::kMaxMessageSize;
  int calls = 100;
  std::size_t large_bytes = tevrpc::kMaxMessageSize - 64;
  std::size_t garbage_bytes = 0;
  tevrpc::TevId src = 0x7FFE0001;
  tevrpc::TevId dst = static_cast<tevrpc::TevId>(std::strtoul(subject.c_str(), nullptr, 10)) | 1;
  std::string user;
  std::string password;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    const char* v = argv[i + 1];
    if (opt == "--rounds") {
      rounds = std::atoi(v);
    } else if (opt == "--seconds") {
      seconds = std::atof(v);
    } else if (opt == "--unbind") {
      unbind_bytes = std::strtoull(v, nullptr, 10);
    } else if (opt == "--calls") {
      calls = std::atoi(v);
    } else if (opt == "--large") {
      large_bytes = std::strtoull(v, nullptr, 10);
    } else if (opt == "--garbage") {
      garbage_bytes = std::strtoull(v, nullptr, 10);
    } else if (opt == "--src") {
      src = static_cast<tevrpc::TevId>(std::strtoul(v, nullptr, 0));
    } else if (opt == "--dst") {
      dst = static_cast<tevrpc::TevId>(std::strtoul(v, nullptr, 0));
    } else if (opt == "--user") {
      user = v;
    } else if (opt == "--pass") {
      password = v;
    } else {
      std::fprintf(stderr, "nats-flood: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (url.rfind("nats://127.", 0) != 0 && url.rfind("nats://localhost", 0) != 0) {
    std::fprintf(stderr, "nats-flood: loopback servers only\n");
    return 2;
  }
  rounds = std::clamp(rounds, 0, 1000);
  calls = std::clamp(calls, 0, 100000);

  const std::string unbind = unbind_bytes > 0 ? heavy_unbind(src, dst, unbind_bytes) : std::string();
  const std::string large = large_bytes > 0
                                ? call(src, dst, 1, std::min<std::size_t>(large_bytes, tevrpc::kMaxMessageSize - 24))
                                : std::string();
  const std::string small = call(src, dst, 2, 16);
  const std::string garbage(std::min<std::size_t>(garbage_bytes, tevrpc::kMaxMessageSize), '\xff');

  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "options");
  check(natsOptions_SetURL(opts, url.c_str()), "options");
  if (!user.empty()) check(natsOptions_SetUserInfo(opts, user.c_str(), password.c_str()), "options");
  natsConnection* conn = nullptr;
  check(natsConnection_Connect(&conn, opts), "connect");
  natsOptions_Destroy(opts);
  const auto start = Clock::now();
  const auto give_up = start + std::chrono::duration<double>(seconds + 30);
  const auto step = std::chrono::duration<double>(rounds > 0 ? seconds / rounds : 0);
  std::size_t messages = 0;
  std::size_t bytes = 0;
  auto publish = [&](const std::string& payload) {
    if (payload.empty()) return;
    check(natsConnection_Publish(conn, subject.c_str(), payload.data(), static_cast<int>(payload.size())), "publish");
    ++messages;
    bytes += payload.size();
  };
  for (int r = 0; r < rounds && Clock::now() < give_up; ++r) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * r));
    publish(unbind);
    for (int c = 0; c < calls; ++c) publish(small);
    publish(large);
    publish(garbage);
    check(natsConnection_FlushTimeout(conn, 30000), "flush");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  natsConnection_Destroy(conn);
  std::printf("published %zu messages, %zu bytes in %lld ms\n", messages, bytes, static_cast<long long>(took));
  return 0;
}
