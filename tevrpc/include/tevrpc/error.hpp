#pragma once
// TevRpcError: the error that every fallible operation of the tevrpc library
// returns (codec, transports, router, peer), and the input/output and channel
// errors it may carry.
//
//   display():  one line for users and log messages ("Protocol error: ...").
//   debug():    the structure form that components log where they show an
//               error's inner shape ("TevRpcFailure(NotFound)", "Cancel").
//
// Values: copyable, safe to move between threads.

#include <cstddef>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/display.hpp"
#include "base/result.hpp"
#include "tevrpc/error_code.hpp"
#include "tevrpc/transport_error.hpp"

namespace boost::system {
class error_code;
}

namespace tevrpc {

// An input/output error: what kind of failure, and its own text.
struct IoError {
  enum class Kind {
    UnexpectedEof,  // the input ended before a read was satisfied
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    AddrInUse,
    TimedOut,
    WriteZero,  // a write accepted no bytes
    QueueFull,  // a connection's outgoing queue holds all it may: the message was not queued
    Other,
  };

  Kind kind = Kind::Other;
  std::string message;

  // The codec's short-input error: "failed to fill whole buffer".
  static IoError unexpected_eof();
  // A full outgoing queue, `waiting` bytes in it with the message that did
  // not fit: "outgoing queue full (<waiting> bytes waiting)".
  static IoError queue_full(std::size_t waiting);
  // A socket or system error; keeps ec.message() as the text.
  static IoError from_error_code(const boost::system::error_code& ec);

  const std::string& display() const { return message; }
  // IoError { kind: UnexpectedEof, message: "failed to fill whole buffer" }
  std::string debug() const;

  bool operator==(const IoError&) const = default;
};

// The failure of a receive with a time-out on an internal channel.
enum class ChannelRecvError {
  Timeout,       // "timed out waiting on channel"
  Disconnected,  // "channel is empty and sending half is closed"
};
std::string_view to_string(ChannelRecvError e);
// Structure form: "Timeout" or "Disconnected".
std::string_view debug_name(ChannelRecvError e);

class TevRpcError {
 public:
  // In declaration order.
  enum class Kind {
    Io,             // carries an IoError; displays its text
    TimeoutMpsc,    // carries a ChannelRecvError; displays its text
    Internal,       // "Internal error: " + text
    Proto,          // "Protocol error: " + text
    TevRpcFailure,  // "Flag failure: " + the code's name
    Cancel,         // "Operation cancelled"
    Timeout,        // "Operation timed out"
    Transport,      // carries a TevRpcTransportError; displays its text
  };

  static TevRpcError io(IoError e);
  static TevRpcError timeout_mpsc(ChannelRecvError e);
  static TevRpcError internal(std::string text);
  static TevRpcError proto(std::string text);
  static TevRpcError tevrpc_failure(TevRpcErrorCode code);
  static TevRpcError cancel();
  static TevRpcError timeout();
  static TevRpcError transport(TevRpcTransportError e);

  Kind kind() const { return kind_; }
  // The carried text of Internal and Proto; empty otherwise.
  const std::string& text() const;
  // The carried code of TevRpcFailure; UnknownError for any other variant.
  TevRpcErrorCode code() const;
  // Only for Io.
  const IoError& io_error() const;
  // Only for TimeoutMpsc.
  ChannelRecvError channel_error() const;
  // Only for Transport.
  const TevRpcTransportError& transport_error() const;

  std::string display() const;
  // Variant name and the carried value's structure form in parentheses (a text
  // quoted): Internal("abc"), TevRpcFailure(NotFound), Transport(UnableToConnect),
  // Io(IoError { kind: UnexpectedEof, message: "failed to fill whole buffer" }),
  // the bare name for Cancel and Timeout.
  std::string debug() const;

  bool operator==(const TevRpcError&) const = default;

 private:
  using Payload =
      std::variant<std::monostate, IoError, ChannelRecvError, std::string, TevRpcErrorCode, TevRpcTransportError>;
  TevRpcError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The result type of the library's fallible operations.
template <class T>
using TevRpcResult = base::Result<T, TevRpcError>;

}  // namespace tevrpc
