/*
 * Builds the errors that report an expired time limit, and the short duration text that the
 * connect error carries. The TLS and WebSocket handshake texts are fixed strings, so they don't
 * follow a changed limit; the admission and connect texts are formatted from the value.
 */
#include "tevrpc/transport/timeouts.hpp"

#include <fmt/format.h>

namespace tevrpc::transport {

TevRpcError tls_handshake_timeout_error() { return TevRpcError::proto("Tls handshake timed out after 5 sec"); }
// The client's text names 10 seconds although the bound is 5: peers and logs
// know it under this text.
TevRpcError client_ws_handshake_timeout_error() { return TevRpcError::proto("Tls handshake timed out after 10 sec"); }
TevRpcError server_ws_handshake_timeout_error() { return TevRpcError::proto("Tls handshake timed out after 5 sec"); }
TevRpcError admission_timeout_error() {
  return TevRpcError::proto(fmt::format("handshake timed out after {}", kAdmissionTimeout.count()));
}
TevRpcError connect_timeout_error(std::chrono::nanoseconds limit) {
  return TevRpcError::proto("Connection attempt timed out after " + format_duration_short(limit));
}
TevRpcError reply_timeout_error() { return TevRpcError::internal("timed out"); }

namespace {

// `value` / `unit` with as many decimals as needed, trailing zeros dropped.
std::string timeouts_duration_in_unit(std::int64_t value, std::int64_t unit, std::string_view suffix) {
  std::string out = std::to_string(value / unit);
  std::int64_t frac = value % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The unit must be a power of ten: its zeros give the number of decimals.
    std::size_t width = std::to_string(unit).size() - 1;
    // Restores the leading zeros lost in the number: 1'050'000'000 ns leaves 50'000'000, padded to
    // "050000000" and trimmed to "05", hence "1.05s".
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += suffix;
  return out;
}

}  // namespace

std::string format_duration_short(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  // The largest unit that fits wins, without rounding: 999'999'999 gives "999.999999ms". Zero and
  // negative durations fall through to "ns".
  if (ns >= 1'000'000'000) return timeouts_duration_in_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return timeouts_duration_in_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return timeouts_duration_in_unit(ns, 1'000, "µs");
  return timeouts_duration_in_unit(ns, 1, "ns");
}

}  // namespace tevrpc::transport
