/*
 * Builds the library's error values and turns them into text for users and for logs. A TevRpcError
 * is a kind plus a variant payload, and its factories are where the two are paired. The accessors
 * look only at the type held in the payload, while display() and debug() switch on the kind and
 * then call the accessor that fits it. That works only as long as each kind keeps the payload type
 * its factory gave it.
 */
#include "tevrpc/error.hpp"

#include <boost/system/error_code.hpp>

#include "structure_form.hpp"

namespace tevrpc {

namespace error_detail {

std::string_view io_kind_name(IoError::Kind k) {
  using K = IoError::Kind;
  switch (k) {
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionReset: return "ConnectionReset";
    case K::ConnectionAborted: return "ConnectionAborted";
    case K::BrokenPipe: return "BrokenPipe";
    case K::AddrInUse: return "AddrInUse";
    case K::TimedOut: return "TimedOut";
    case K::WriteZero: return "WriteZero";
    case K::QueueFull: return "QueueFull";
    case K::Other: return "Other";
  }
  return "Other";  // not reached
}

// Compares with portable error conditions rather than raw numbers, so a platform's own code for a
// refused or reset connection matches too. Whatever matches none of them, Asio's end-of-file code
// included, becomes Other.
IoError::Kind io_kind_of(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  using K = IoError::Kind;
  if (ec == errc::connection_refused) return K::ConnectionRefused;
  if (ec == errc::connection_reset) return K::ConnectionReset;
  if (ec == errc::connection_aborted) return K::ConnectionAborted;
  if (ec == errc::broken_pipe) return K::BrokenPipe;
  if (ec == errc::address_in_use) return K::AddrInUse;
  if (ec == errc::timed_out) return K::TimedOut;
  return K::Other;
}

}  // namespace error_detail

IoError IoError::unexpected_eof() { return {Kind::UnexpectedEof, "failed to fill whole buffer"}; }

IoError IoError::queue_full(std::size_t waiting) {
  return {Kind::QueueFull, fmt::format("outgoing queue full ({} bytes waiting)", waiting)};
}

// The category's message is kept next to the mapped kind, so a code that falls into Other still
// says what happened.
IoError IoError::from_error_code(const boost::system::error_code& ec) {
  return {error_detail::io_kind_of(ec), ec.message()};
}

std::string IoError::debug() const {
  return "IoError { kind: " + std::string(error_detail::io_kind_name(kind)) +
         ", message: " + structure_form::quoted(message) + " }";
}

std::string_view to_string(ChannelRecvError e) {
  switch (e) {
    case ChannelRecvError::Timeout: return "timed out waiting on channel";
    case ChannelRecvError::Disconnected: return "channel is empty and sending half is closed";
  }
  return "timed out waiting on channel";  // not reached
}

std::string_view debug_name(ChannelRecvError e) { return e == ChannelRecvError::Timeout ? "Timeout" : "Disconnected"; }

// Each factory fixes the payload type that belongs to its kind. Internal and Proto both hold a
// string, so only the kind tells them apart; Cancel and Timeout carry just a default payload.
TevRpcError TevRpcError::io(IoError e) { return {Kind::Io, std::move(e)}; }
TevRpcError TevRpcError::timeout_mpsc(ChannelRecvError e) { return {Kind::TimeoutMpsc, e}; }
TevRpcError TevRpcError::internal(std::string text) { return {Kind::Internal, std::move(text)}; }
TevRpcError TevRpcError::proto(std::string text) { return {Kind::Proto, std::move(text)}; }
TevRpcError TevRpcError::tevrpc_failure(TevRpcErrorCode code) { return {Kind::TevRpcFailure, code}; }
TevRpcError TevRpcError::cancel() { return {Kind::Cancel, {}}; }
TevRpcError TevRpcError::timeout() { return {Kind::Timeout, {}}; }
TevRpcError TevRpcError::transport(TevRpcTransportError e) { return {Kind::Transport, std::move(e)}; }

// Returns a reference in both cases: into this error's payload, valid while that payload lives, or
// to a static empty string when the payload is not text.
const std::string& TevRpcError::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

TevRpcErrorCode TevRpcError::code() const {
  const auto* c = std::get_if<TevRpcErrorCode>(&payload_);
  return c ? *c : TevRpcErrorCode::UnknownError;
}

// std::get throws std::bad_variant_access when the payload has another type, so check the kind
// first, as display() and debug() do. The next two accessors behave the same way, unlike text()
// and code(), which have fallbacks.
const IoError& TevRpcError::io_error() const { return std::get<IoError>(payload_); }

ChannelRecvError TevRpcError::channel_error() const { return std::get<ChannelRecvError>(payload_); }

const TevRpcTransportError& TevRpcError::transport_error() const { return std::get<TevRpcTransportError>(payload_); }

// An I/O error shows its message alone; its kind appears only in debug(). For a failure with code
// Version this gives "Flag failure: Version", where debug() gives "TevRpcFailure(Version)".
std::string TevRpcError::display() const {
  switch (kind_) {
    case Kind::Io: return io_error().message;
    case Kind::TimeoutMpsc: return std::string(to_string(channel_error()));
    case Kind::Internal: return "Internal error: " + text();
    case Kind::Proto: return "Protocol error: " + text();
    case Kind::TevRpcFailure: return "Flag failure: " + std::string(to_string(code()));
    case Kind::Cancel: return "Operation cancelled";
    case Kind::Timeout: return "Operation timed out";
    case Kind::Transport: return transport_error().display();
  }
  return "Operation cancelled";  // not reached
}

std::string TevRpcError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_error().debug() + ")";
    case Kind::TimeoutMpsc: return "TimeoutMpsc(" + std::string(debug_name(channel_error())) + ")";
    case Kind::Internal: return "Internal(" + structure_form::quoted(text()) + ")";
    case Kind::Proto: return "Proto(" + structure_form::quoted(text()) + ")";
    case Kind::TevRpcFailure: return "TevRpcFailure(" + std::string(to_string(code())) + ")";
    case Kind::Cancel: return "Cancel";
    case Kind::Timeout: return "Timeout";
    case Kind::Transport: return "Transport(" + transport_error().debug() + ")";
  }
  return "Cancel";  // not reached
}

}  // namespace tevrpc
