/*
 * Carries one peer request through three steps: parse_http_request rebuilds it from raw bytes, the
 * shared HttpDispatch answers it, and write_http_response turns the answer into bytes again.
 * PeerHttpHandler::serve runs them in that order. A request that cannot be rebuilt still ends as a
 * successful RPC result holding a fixed HTTP answer, while a dispatch that throws or gives no
 * response ends as an RPC error. Both public entry points, on_http_request and as_peer_handler,
 * lead into serve.
 */
#include "tev/http_over_rpc.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "http_client/http_client.hpp"

namespace kiv_server::tev {

namespace net = boost::asio;

namespace {

KIV_LOGGER(bridge_log, "kiv_server::tev")

// Tab, visible ASCII, blank and bytes 0x80 to 0xFF.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Replaces the value of the first field `name` (any case) or appends one.
void put_header(HttpHeaderFields& headers, std::string name, std::string value) {
  // Only the value is replaced, so the field keeps its place and the spelling of its first
  // occurrence. As the parser adds fields only through here, a name occurs at most once in a
  // rebuilt request.
  auto it =
      std::find_if(headers.begin(), headers.end(), [&](const auto& f) { return base::iequals_ascii(f.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

// Reads lines that end after "\n" (the last one may end with the bytes).
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  // The bytes of the lines read so far.
  std::size_t read() const { return pos_; }
  std::string_view next() {
    const auto nl = bytes_.find('\n', pos_);
    // The line keeps its "\n", so read() counts line ends too: "a\nb" gives "a\n" (read() is 2),
    // then "b" (read() is 3).
    const auto end = nl == std::string_view::npos ? bytes_.size() : nl + 1;
    auto line = bytes_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }
  // Valid only for the line the last next() returned, since the position just moves back by its
  // length.
  void unread(std::string_view line) { pos_ -= line.size(); }
  std::string_view rest() const { return bytes_.substr(std::min(pos_, bytes_.size())); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The path and query of `prefix + target` as an absolute URI; none when that
// is not one.
std::optional<std::string> rebuild_target(std::string_view target) {
  std::string text(kPeerRequestUriPrefix);
  text.append(target);
  auto uri = boost::urls::parse_uri(text);
  if (!uri) return std::nullopt;
  std::string out(uri->encoded_path());
  if (out.empty()) out = "/";
  if (uri->has_query()) {
    out.push_back('?');
    out.append(uri->encoded_query());
  }
  return out;
}


// A CR or LF inside a name or value would end the header line early, and the reader would take the
// remainder for another header or the body.
bool breaks_framing(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

base::Result<HttpRequest, PeerRequestRefusal> parse_http_request(std::string_view bytes, std::uint32_t sender,
                                                                 PeerRequestLimits limits) {
  using Refusal = PeerRequestRefusal;
  const auto refuse = [](Refusal r) { return base::Unexpected(r); };
  LineReader reader(bytes);
  if (reader.at_end()) return refuse(Refusal::Malformed);
  const auto first = reader.next();
  // The limit counts the line end as well; a head of exactly head_bytes passes.
  if (reader.read() > limits.head_bytes) return refuse(Refusal::HeadTooLarge);
  if (!base::is_utf8(first)) return refuse(Refusal::Malformed);

  std::vector<std::string_view> pieces;
  const auto line = base::trim_ascii_end(first);
  // Cuts at each single blank and stops after three pieces. Two blanks in a row make an empty
  // piece: "GET  / HTTP/1.1" gives "GET", "" and "/", which fails the version check below.
  for (std::size_t start = 0; pieces.size() < 3;) {
    const auto blank = line.find(' ', start);
    pieces.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (pieces.empty() || !base::is_http_token(pieces[0])) return refuse(Refusal::Malformed);
  if (pieces.size() < 2) return refuse(Refusal::Malformed);
  auto target = rebuild_target(pieces[1]);
  if (!target) return refuse(Refusal::Malformed);
  if (pieces.size() < 3 || pieces[2] != "HTTP/1.1") return refuse(Refusal::Malformed);

  HttpRequest request;
  request.method = std::string(pieces[0]);
  request.target = std::move(*target);
  while (!reader.at_end()) {
    const auto raw = reader.next();
    // This test comes before the size check so that a line belonging to the body is not counted
    // against the head limit. Putting the line back makes the body start at its first byte, not
    // after it.
    if (!base::is_utf8(raw)) {
      reader.unread(raw);  // starts the body
      break;
    }
    if (reader.read() > limits.head_bytes) return refuse(Refusal::HeadTooLarge);
    const auto header = base::trim_ascii_end(raw);
    // The line was trimmed, so one holding only white space also ends the head.
    if (header.empty()) break;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = header.substr(0, colon);
    // "Accept:  a " gives the name "Accept" and the value "a". The name is not trimmed, so a blank
    // before the colon makes it an invalid token and the line is skipped.
    const auto value = base::trim_ascii(header.substr(colon + 1));
    if (!base::is_http_token(name) || !is_header_value(value)) continue;
    put_header(request.headers, std::string(name), std::string(value));
  }

  auto body = reader.rest();
  // Counterpart of the ending write_http_response adds. One ending is removed, before the size
  // check, so those 4 bytes do not count against body_bytes.
  if (body.size() >= 4 && body.substr(body.size() - 4) == "\r\n\r\n") body.remove_suffix(4);
  if (body.size() > limits.body_bytes) return refuse(Refusal::BodyTooLarge);
  // Must follow the header loop: set earlier, the value could be overwritten by a field the peer
  // wrote.
  put_header(request.headers, "Tev-Src-Id", std::to_string(sender));
  request.body = std::string(body);
  request.source_tev_id = sender;
  return request;
}

std::string_view reason_phrase(int status) {
  auto phrase = http_client::reason_phrase(status);
  return phrase.empty() ? std::string_view("Reason") : phrase;
}

std::string write_http_response(const HttpResponse& response) {
  if (response.status < 100 || response.status > 599) return std::string(kUnwritableResponseAnswer);
  std::string out = fmt::format("HTTP/1.1 {:03} {}\r\n", response.status, reason_phrase(response.status));
  for (const auto& [name, value] : response.headers) {
    // One bad header discards everything built so far, so a half-written response is never
    // returned.
    if (name.empty() || breaks_framing(name) || breaks_framing(value)) {
      return std::string(kUnwritableResponseAnswer);
    }
    out.append(base::ascii_lower(name));
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  out.append("\r\n");
  out.append(response.body);
  out.append("\r\n\r\n");
  return out;
}

// The dispatch is held by a shared pointer so that running requests and installed handlers can
// outlive this object.
PeerHttpHandler::PeerHttpHandler(HttpDispatch dispatch)
    : dispatch_(std::make_shared<const HttpDispatch>(std::move(dispatch))) {}

// Static, with all parameters by value: the coroutine frame owns what it needs across the
// suspension and does not touch a PeerHttpHandler.
net::awaitable<base::Result<std::string, tevrpc::TevRpcError>> PeerHttpHandler::serve(
    std::shared_ptr<const HttpDispatch> dispatch, std::uint32_t sender, std::string request) {
  auto rebuilt = parse_http_request(request, sender);
  if (!rebuilt) {
    const bool too_large = rebuilt.error() == PeerRequestRefusal::BodyTooLarge;
    co_return std::string(too_large ? kPayloadTooLargeAnswer : kBadRequestAnswer);
  }
  std::optional<HttpResponse> response;
  try {
    // The call itself is inside the try as well, so an exception thrown before the route starts
    // waiting is handled like one thrown while it runs.
    auto running = (*dispatch)(std::move(*rebuilt));
    response = co_await std::move(running);
  } catch (const std::exception& e) {
    bridge_log()->error("The route failed: {}", e.what());
    co_return base::Unexpected(tevrpc::TevRpcError::internal(e.what()));
  }
  // An empty response means the time ran out; a route that failed has already returned from the
  // catch block.
  if (!response) {
    bridge_log()->error("Elapsed(())");
    co_return base::Unexpected(tevrpc::TevRpcError::timeout());
  }
  co_return write_http_response(*response);
}

net::awaitable<base::Result<std::string, tevrpc::TevRpcError>> PeerHttpHandler::on_http_request(
    std::uint32_t sender, std::string request) const {
  return serve(dispatch_, sender, std::move(request));
}

tevrpc::TevRpcHttpHandler PeerHttpHandler::as_peer_handler() const {
  // Captures the shared dispatch instead of this, so the returned function stays valid after the
  // PeerHttpHandler is destroyed.
  return [dispatch = dispatch_](std::uint32_t caller_id, std::string request) {
    return serve(dispatch, caller_id, std::move(request));
  };
}

}  // namespace kiv_server::tev
