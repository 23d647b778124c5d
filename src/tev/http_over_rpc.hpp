#pragma once
// HTTP over the RPC network: peers that cannot reach the REST listener write
// an HTTP/1.1 request as raw bytes into an Http message addressed to the
// server's own peer. PeerHttpHandler turns those bytes back into an
// HttpRequest, awaits the REST handler (HttpDispatch, which bounds the route
// to 5 s), and writes the answer back as raw HTTP/1.1 bytes.
//
// The rebuilt request carries the sender's tev id as the router checked it (in
// HttpRequest::source_tev_id and in the header "Tev-Src-Id", replacing any the
// peer wrote). It never carries the API key: the REST side admits it to the
// routes made for peers by its sender mark, not by a credential.
//
// Thread-safety: parse_http_request and write_http_response are pure. A
// PeerHttpHandler is immutable once built; on_http_request may run on any
// number of runtime threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tev/http_dispatch.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/peer_types.hpp"

namespace kiv_server::tev {

// The answer to bytes that are not a request we can rebuild (28 bytes).
inline constexpr std::string_view kBadRequestAnswer = "HTTP/1.1 400 Bad Request\r\n\r\n";
// The answer to a request whose body is over its limit.
inline constexpr std::string_view kPayloadTooLargeAnswer = "HTTP/1.1 413 Payload Too Large\r\n\r\n";
// The answer when a response cannot be written (38 bytes).
inline constexpr std::string_view kUnwritableResponseAnswer = "HTTP/1.1 500 INTERNAL SERVER ERROR\r\n\r\n";

// The host of the absolute URI a request target is appended to; no route
// depends on it.
inline constexpr std::string_view kPeerRequestUriPrefix = "tev://kiv";

// The size limits of a peer's request; the same as the REST listener's.
struct PeerRequestLimits {
  std::size_t head_bytes = kMaxRequestHeadBytes;
  std::size_t body_bytes = kMaxRequestBodyBytes;
};

// Why a peer's request is not rebuilt, and so how it is answered:
// kBadRequestAnswer for Malformed and HeadTooLarge, kPayloadTooLargeAnswer
// for BodyTooLarge.
enum class PeerRequestRefusal { Malformed, HeadTooLarge, BodyTooLarge };

// Rebuilds a peer's request. The head is read line by line (trailing white
// space of each line dropped): a request line "METHOD TARGET HTTP/1.1" (valid
// UTF-8, split at single blanks, pieces past the third ignored), then header
// lines "name:value" up to an empty line, the end of the bytes or a line that
// is not valid UTF-8 (which starts the body). Header lines without ":" or with
// an invalid name or value are skipped; a repeated header keeps its last
// value. Every byte after the head is the body, without a final "\r\n\r\n".
// "Tev-Src-Id" is set to `sender` in decimal.
// Limits: a head longer than `limits.head_bytes` is refused as soon as it
// passes the limit, and a body longer than `limits.body_bytes` before any of
// it is copied, so an oversized request costs no more than the bytes that
// came.
base::Result<HttpRequest, PeerRequestRefusal> parse_http_request(std::string_view bytes, std::uint32_t sender,
                                                                 PeerRequestLimits limits = {});

// The reason phrase of a registered status code, "Reason" for any other.
std::string_view reason_phrase(int status);

// The response as HTTP/1.1 bytes: status line, each header as its lower-case
// name, ": ", the value, "\r\n"; then "\r\n", the body and "\r\n\r\n" (also
// after an empty body). No header is added. A status outside 100..599 or a
// header that would break the framing (a CR or LF in it, an empty name) gives
// kUnwritableResponseAnswer.
std::string write_http_response(const HttpResponse& response);

class PeerHttpHandler {
 public:
  explicit PeerHttpHandler(HttpDispatch dispatch);

  // Answers one request from peer `sender`: kBadRequestAnswer for bytes that
  // cannot be rebuilt or a head over its limit, kPayloadTooLargeAnswer for a
  // body over its limit (neither reaches the routes), else the written
  // response. Fails (the peer library then
  // answers its own 500 text) when the dispatch gives no response in time (it
  // bounds the route to 5 s) or throws; both are logged at Error level under
  // kiv_server::tev.
  boost::asio::awaitable<base::Result<std::string, tevrpc::TevRpcError>> on_http_request(std::uint32_t sender,
                                                                                         std::string request) const;

  // The handler to install on the server's peer (shares this handler's dispatch).
  tevrpc::TevRpcHttpHandler as_peer_handler() const;

 private:
  static boost::asio::awaitable<base::Result<std::string, tevrpc::TevRpcError>> serve(
      std::shared_ptr<const HttpDispatch> dispatch, std::uint32_t sender, std::string request);

  std::shared_ptr<const HttpDispatch> dispatch_;
};

}  // namespace kiv_server::tev
