// libFuzzer target for TevRpcMessage::read_from.
//
// Decodes messages back to back from the input until one fails. Every decoded
// message must re-encode to exactly as many bytes as it consumed and decode
// back to an equal message; its text forms must not crash.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tevrpc/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tevrpc::ByteReader in(std::span<const std::uint8_t>(data, size));
  while (in.remaining() > 0) {
    const std::size_t start = in.position();
    auto msg = tevrpc::TevRpcMessage::read_from(in);
    if (!msg) {
      (void)msg.error().display();
      (void)msg.error().debug();
      break;
    }
    const std::size_t consumed = in.position() - start;
    if (msg->hdr().size > tevrpc::kMaxMessageSize) std::abort();

    (void)msg->fmt();
    (void)msg->debug();
    (void)msg->get_msg_name();

    std::string encoded;
    if (!msg->write_to(encoded)) std::abort();  // a decoded message is always within the format's limits
    if (encoded.size() != consumed) std::abort();
    tevrpc::ByteReader again(encoded);
    auto back = tevrpc::TevRpcMessage::read_from(again);
    if (!back || !(*back == *msg) || again.position() != encoded.size()) std::abort();
  }
  return 0;
}
