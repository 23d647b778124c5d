// Encode and decode speed of tevrpc Call messages with 64-byte and 4 KiB
// MessagePack argument payloads.

#include <string>

#include <benchmark/benchmark.h>
#include <msgpuck.h>

#include "tevrpc/message.hpp"

namespace {

// A Call whose MessagePack arguments (an array of one string) take exactly
// `payload_len` bytes.
tevrpc::TevRpcMessage make_call(std::size_t payload_len) {
  std::size_t str_len = payload_len - mp_sizeof_array(1) - mp_sizeof_strl(static_cast<std::uint32_t>(payload_len));
  std::string raw(payload_len, '\0');
  char* p = raw.data();
  p = mp_encode_array(p, 1);
  p = mp_encode_str(p, std::string(str_len, 'a').data(), static_cast<std::uint32_t>(str_len));
  raw.resize(static_cast<std::size_t>(p - raw.data()));

  tevrpc::TevRpcMessage m = tevrpc::TevRpcMessage::Call{{0, 0, 0, 0, 0x00010002, 0x00010003}, {7, 3, 1}, raw};
  m.set_header_lengths();
  return m;
}

void BM_EncodeCall(benchmark::State& state) {
  const auto msg = make_call(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();  // keeps the capacity, as a transport's write buffer does
    auto r = msg.write_to(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * msg.hdr().size);
}

void BM_DecodeCall(benchmark::State& state) {
  const auto msg = make_call(static_cast<std::size_t>(state.range(0)));
  std::string bytes;
  if (!msg.write_to(bytes)) {
    state.SkipWithError("encoding failed");
    return;
  }
  for (auto _ : state) {
    tevrpc::ByteReader in(bytes);
    auto r = tevrpc::TevRpcMessage::read_from(in);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
}

BENCHMARK(BM_EncodeCall)->Arg(64)->Arg(4096);
BENCHMARK(BM_DecodeCall)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
