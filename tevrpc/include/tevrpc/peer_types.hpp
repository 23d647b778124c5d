#pragma once
// Records that a peer's host builds or receives: interface descriptions, the
// peer's local interface records, bind contexts, the serving seams
// (TevRpcDispatch, TevRpcCallResult, the HTTP handler) and the reply records of
// the handle's requests.
//
// Thread-safety: TevRpcLocalIface ids are written only by the register step,
// before the peer's context is published; afterwards every field is read-only
// and may be read from any thread. Bind contexts never change after creation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/result.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc {

enum class TevRpcPeerState : std::uint8_t { INITIAL = 0, HANDSHAKE = 1, REGISTER = 2, ACTIVE = 3, TERMINATE = 4 };

// "INITIAL", "HANDSHAKE", ...
std::string_view state_name(TevRpcPeerState state);

// One procedure of an interface description: its name and its 16-bit id.
struct TevRpcProcDesc {
  std::string name;
  std::uint16_t id = 0;
};

// What a host registers on a peer: the interface name and its procedures.
struct TevRpcIfaceDesc {
  TevRpcIfaceDesc(std::string iface_name, std::vector<TevRpcProcDesc> iface_procs)
      : name(std::move(iface_name)), procs(std::move(iface_procs)) {}
  std::string name;
  std::vector<TevRpcProcDesc> procs;
};

// The result of one served call, written in its MessagePack form.
// write_to must append exactly get_size() bytes.
class TevRpcCallResult {
 public:
  virtual ~TevRpcCallResult() = default;
  virtual base::Result<void, TevRpcError> write_to(std::string& out) const = 0;
  virtual base::Result<std::uint32_t, TevRpcError> get_size() const = 0;
};
using TevRpcCallResultPtr = std::unique_ptr<TevRpcCallResult>;

using TevRpcDispatchResult = base::Result<TevRpcCallResultPtr, TevRpcError>;

// What dispatch hands back: the outcome itself, when the call is answered at
// once (the message loop that read the call queues the answer, without a
// task), or a coroutine that yields it (run as a task of its own).
class TevRpcServed {
 public:
  // Answered at once: a result, an Unexpected error or a TevRpcDispatchResult.
  template <class R>
  requires std::is_constructible_v<TevRpcDispatchResult, R&&> TevRpcServed(R&& outcome)  // NOLINT: implicit on purpose
      : v_(std::in_place_index<0>, std::forward<R>(outcome)) {}
  // Answered by a task.
  TevRpcServed(boost::asio::awaitable<TevRpcDispatchResult> task)  // NOLINT: implicit on purpose
      : v_(std::in_place_index<2>, std::move(task)) {}
  // Answered at once with a result already in its MessagePack form.
  static TevRpcServed encoded(std::string msgpack) { return TevRpcServed(std::move(msgpack)); }

  bool ready() const { return v_.index() != 2; }
  // When ready(): the MessagePack result, if it was given encoded.
  std::string* encoded_result() { return std::get_if<1>(&v_); }
  // When ready() and not given encoded.
  TevRpcDispatchResult& outcome() { return std::get<0>(v_); }
  // Only when !ready().
  boost::asio::awaitable<TevRpcDispatchResult>& task() { return std::get<2>(v_); }

 private:
  explicit TevRpcServed(std::string msgpack) : v_(std::in_place_index<1>, std::move(msgpack)) {}

  std::variant<TevRpcDispatchResult, std::string, boost::asio::awaitable<TevRpcDispatchResult>> v_;
};

// Serves the procedures of one registered interface. dispatch is called on the
// peer's message loop: it must return at once, with the outcome when it has
// it already, else with a coroutine that does the work. A failure carrying
// TevRpcFailure(code) is answered with that code, any other failure with
// Internal.
class TevRpcDispatch {
 public:
  virtual ~TevRpcDispatch() = default;
  virtual TevRpcServed dispatch(std::uint32_t caller_id, std::uint16_t proc_local_id, std::string msgpack_args) = 0;
};
using TevRpcDispatchPtr = std::shared_ptr<TevRpcDispatch>;

struct TevRpcLocalProc {
  std::string name;
  std::uint16_t local_id = 0;
  std::uint16_t wire_id = 0;  // given by the router in the Register response; 0 before
};

// The peer's record of one registered interface.
struct TevRpcLocalIface {
  std::string name;
  std::uint16_t local_id = 0;  // position in the peer's interface list
  std::uint16_t wire_id = 0;   // given by the router in the Register response; 0 before
  std::vector<TevRpcLocalProc> procs;
  TevRpcDispatchPtr dispatch;  // null for an interface the peer only calls

  // The wire definition: id = wire_id, procedure ids = their local ids; with
  // names (flags 0x1000, Register) or without (flags 0, Bind).
  TevRpcIfaceDef to_iface_def(bool with_names) const;
};
using TevRpcLocalIfacePtr = std::shared_ptr<TevRpcLocalIface>;

// One binding between this peer and another. is_server: a remote peer bound one
// of this peer's interfaces; otherwise this peer bound a remote interface.
struct TevRpcBindContext {
  TevRpcLocalIfacePtr iface;
  std::uint32_t remote_id = 0;
  bool is_server = false;
};
using TevRpcBindContextPtr = std::shared_ptr<const TevRpcBindContext>;

// Reply records handed from the message loop to a waiting request.
struct TevRpcAsyncIdentifyRsp {
  TevRpcErrorCode error = TevRpcErrorCode::Success;
};
struct TevRpcAsyncResolveRsp {
  TevRpcErrorCode error = TevRpcErrorCode::Success;
  std::optional<std::uint32_t> node_id;
  std::optional<std::string> name;
};
struct TevRpcAsyncBindRsp {
  TevRpcErrorCode error = TevRpcErrorCode::Success;
};
struct TevRpcAsyncUnbindRsp {
  TevRpcErrorCode error = TevRpcErrorCode::Success;
};
struct TevRpcAsyncCallRsp {
  TevRpcErrorCode error = TevRpcErrorCode::Success;
  std::string msg_pack;
};
struct TevRpcAsyncHttpRsp {
  std::string payload;
  TevRpcErrorCode error = TevRpcErrorCode::Success;
};

// Debug forms: the type name, then the fields in braces as name: value pairs.
std::string debug_form(const TevRpcAsyncIdentifyRsp& r);
std::string debug_form(const TevRpcAsyncResolveRsp& r);
std::string debug_form(const TevRpcAsyncBindRsp& r);
std::string debug_form(const TevRpcAsyncUnbindRsp& r);
std::string debug_form(const TevRpcAsyncCallRsp& r);

// Host callbacks. The HTTP handler gets the caller's tev id and the raw HTTP/1.1
// request and yields a complete HTTP/1.1 response. The unbind callback gets each
// bind context that a remote Unbind request removed.
using TevRpcHttpHandler = std::function<boost::asio::awaitable<base::Result<std::string, TevRpcError>>(
    std::uint32_t caller_id, std::string request)>;
using TevRpcUnbindCallback = std::function<void(TevRpcBindContextPtr)>;

}  // namespace tevrpc
