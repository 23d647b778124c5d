#pragma once
// A dispatch object for peers in tests and benchmarks: procedure 0 echoes its
// MessagePack arguments, procedure 1 fails with NotFound, procedure 2 fails
// with a non-protocol error. Records the last caller and procedure.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tevrpc/peer_types.hpp"

namespace support {

// A served call's result: the bytes given, as its MessagePack form.
class BytesResult : public tevrpc::TevRpcCallResult {
 public:
  explicit BytesResult(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<void, tevrpc::TevRpcError> write_to(std::string& out) const override {
    out += bytes_;
    return {};
  }
  base::Result<std::uint32_t, tevrpc::TevRpcError> get_size() const override {
    return static_cast<std::uint32_t>(bytes_.size());
  }

 private:
  std::string bytes_;
};

// Procedure 0 echoes its arguments; procedure 1 fails with NotFound;
// procedure 2 fails with a non-protocol error. Each is answered at once.
// Records the last call.
class EchoDispatch : public tevrpc::TevRpcDispatch {
 public:
  tevrpc::TevRpcServed dispatch(std::uint32_t caller_id, std::uint16_t proc_local_id, std::string args) override {
    using base::Unexpected;
    last_caller = caller_id;
    last_proc = proc_local_id;
    if (proc_local_id == 1) return Unexpected(tevrpc::TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::NotFound));
    if (proc_local_id == 2) return Unexpected(tevrpc::TevRpcError::internal("boom"));
    return tevrpc::TevRpcServed::encoded(std::move(args));
  }
  std::atomic<std::uint32_t> last_caller{0};
  std::atomic<std::uint16_t> last_proc{0xFFFF};
};

}  // namespace support
