/*
 * Checks the text form in which HTTP requests and responses travel as RPC payloads. The parser
 * tests go from raw bytes to a rebuilt request or a refusal, and the writer tests go from a
 * response to its exact bytes. The handler tests join the two through Bridge, which stands where
 * the routes would be and records what reached it. A refused request still gets an HTTP answer in
 * a successful call, whereas a route that gives no response or throws makes the call itself fail.
 */
#include "tev/http_over_rpc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/async_harness.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::tev {
namespace {

using namespace std::string_literals;

// Names are compared byte for byte, so a test must ask with the spelling that the parser kept. The
// first match wins, and nullopt tells an absent header from one with an empty value.
std::optional<std::string> header(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The sender's number arrives twice: as a number in source_tev_id and as decimal text in a header
// that the parser adds, even when the peer sent no headers.
TEST(HttpOverRpcParse, PlainGetCarriesOnlyTheSenderMark) {
  auto r = parse_http_request("GET /x HTTP/1.1\r\n\r\n", 65537);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/x");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->source_tev_id, 65537u);
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].first, "Tev-Src-Id");
  EXPECT_EQ(r->headers[0].second, "65537");
}

TEST(HttpOverRpcParse, RefusesWhatCannotBeRebuilt) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // Each entry breaks one rule of the request line. The version must match in case, the pieces are
  // parted by exactly one blank, and the whole line must be valid UTF-8. The NUL case needs the s
  // suffix, because a plain literal converted to a string would end at the zero byte and test a
  // different input.
  const Case cases[] = {
      {"no bytes", ""},
      {"empty first line", "\r\n\r\n"},
      {"version 1.0", "GET /x HTTP/1.0\r\n\r\n"},
      {"lower-case version", "GET /x http/1.1\r\n\r\n"},
      {"no target", "GET\r\n\r\n"},
      {"no version", "GET /x\r\n\r\n"},
      {"first line not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n"},
      {"overlong UTF-8", "GET /\xc0\xaf HTTP/1.1\r\n\r\n"},
      {"truncated UTF-8", "GET /x HTTP/1.1\xe2\x82"},
      {"method not a token", "G(T /x HTTP/1.1\r\n\r\n"},
      {"leading blank", " GET /x HTTP/1.1\r\n\r\n"},
      {"two blanks", "GET  /x HTTP/1.1\r\n\r\n"},
      {"target not a URI", "GET /a b HTTP/1.1\r\n\r\n"},
      {"target with a bad escape", "GET /%zz HTTP/1.1\r\n\r\n"},
      {"NUL in target", "GET /\0 HTTP/1.1\r\n\r\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_http_request(c.bytes, 1));
  }
}

// Small limits, so that each case shows its edge: a head of 64 bytes, a body
// of 128.
TEST(HttpOverRpcParse, HeadsAndBodiesPastTheirLimitsAreRefused) {
  using Refusal = PeerRequestRefusal;
  // The head counts everything up to and including its empty line. At the limit that is 18 bytes
  // of request line, 3 for "A: ", 39 of value and 4 of line ends, 64 in all; a 40th value byte
  // makes 65. The eight short headers reach 18 + 8 * 6 + 2 = 68, so the sum counts and not the
  // length of one line.
  const PeerRequestLimits limits{.head_bytes = 64, .body_bytes = 128};
  const std::string post = "POST /x HTTP/1.1\r\n";  // 18 bytes
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<Refusal> want;  // none: rebuilt
  };
  // The four trailer bytes do not count towards the body: 128 bytes plus the trailer still pass.
  // In the binary cases the head is just the 18-byte request line, so 100 further bytes are
  // accepted although they would not fit in a head. The last entry fixes the order of the checks:
  // a wrong version is reported as malformed even when the body is too large as well.
  const Case cases[] = {
      {"head at its limit", post + "A: " + std::string(39, 'a') + "\r\n\r\n", std::nullopt},
      {"head one byte past", post + "A: " + std::string(40, 'a') + "\r\n\r\n", Refusal::HeadTooLarge},
      {"long request line", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", Refusal::HeadTooLarge},
      {"request line without end", "GET /" + std::string(100, 'a'), Refusal::HeadTooLarge},
      {"many header lines", post + "A: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\n\r\n",
       Refusal::HeadTooLarge},
      {"head without end", post + std::string(100, 'a'), Refusal::HeadTooLarge},
      {"body at its limit", post + "\r\n" + std::string(128, 'b'), std::nullopt},
      {"body at its limit and trailer", post + "\r\n" + std::string(128, 'b') + "\r\n\r\n", std::nullopt},
      {"body one byte past", post + "\r\n" + std::string(129, 'b'), Refusal::BodyTooLarge},
      {"nested brackets past", post + "\r\n" + std::string(1000, '['), Refusal::BodyTooLarge},
      // A line that is not UTF-8 starts the body, which has the body's limit.
      {"binary body longer than a head", post + std::string(100, '\xff'), std::nullopt},
      {"binary body past", post + std::string(129, '\xff'), Refusal::BodyTooLarge},
      {"malformed before oversized", "GET /x HTTP/1.0\r\n\r\n" + std::string(1000, 'b'), Refusal::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are passed explicitly here; the calls without a third argument use the defaults.
    auto r = parse_http_request(c.bytes, 1, limits);
    if (!c.want) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.want);
  }
}

TEST(HttpOverRpcParse, RequestLineRules) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string method;
    std::string target;
  };
  // Text before the first slash of a target is dropped like a host name, so "a/b" becomes "/b" and
  // "a" alone becomes "/". A target that is only a query gets the root path in front. Escapes are
  // not decoded, so "%41" reaches the routes as sent. Blanks at the end of the line are tolerated,
  // unlike the leading blank refused above.
  const Case cases[] = {
      {"extra pieces ignored", "POST /a?b=1 HTTP/1.1 junk more\r\n\r\n", "POST", "/a?b=1"},
      {"lower-case method kept", "get /x HTTP/1.1\r\n\r\n", "get", "/x"},
      {"trailing blanks dropped", "GET /x HTTP/1.1  \t\r\n\r\n", "GET", "/x"},
      {"bare LF", "GET /x HTTP/1.1\n\n", "GET", "/x"},
      {"no line end at all", "GET /x HTTP/1.1", "GET", "/x"},
      {"target glued to the host", "GET a/b HTTP/1.1\r\n\r\n", "GET", "/b"},
      {"one-letter target is the root", "GET a HTTP/1.1\r\n\r\n", "GET", "/"},
      {"query only", "GET ?q=1 HTTP/1.1\r\n\r\n", "GET", "/?q=1"},
      {"escapes kept", "GET /user/%41 HTTP/1.1\r\n\r\n", "GET", "/user/%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_http_request(c.bytes, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->target, c.target);
  }
}

TEST(HttpOverRpcParse, HeaderLineRules) {
  // A bad header line is skipped and does not spoil the request: here a blank before the colon, no
  // colon, a control byte other than tab, and a name that is not a token. A value is split off at
  // the first colon only, so "a:b:c" stays whole.
  const std::string bytes =
      "POST /x HTTP/1.1\r\n"
      "Good: value\r\n"
      "Spaced : skipped\r\n"
      "NoColon\r\n"
      "Trimmed:   both ends  \r\n"
      "Colons: a:b:c\r\n"
      "Ctl: a\x01z\r\n"
      "Tab: a\tb\r\n"
      "High: caf\xc3\xa9\r\n"
      "Empty:\r\n"
      "(bad): x\r\n"
      "Dup: first\r\n"
      "dup: second\r\n"
      "Tev-Src-Id: 7\r\n"
      "Authorization: Bearer mine\r\n"
      "\r\n";
  auto r = parse_http_request(bytes, 42);
  ASSERT_TRUE(r);
  // The comparison includes order. "Dup" and "dup" are one header: the first spelling and place
  // stay, and the last value wins. The peer's own Tev-Src-Id of 7 is replaced where it stood by
  // the real sender, 42, so routes can't be given a sender number of the peer's choosing.
  // Authorization passes through unchanged.
  const HttpHeaderFields want = {{"Good", "value"},          {"Trimmed", "both ends"},
                                 {"Colons", "a:b:c"},        {"Tab", "a\tb"},
                                 {"High", "caf\xc3\xa9"},    {"Empty", ""},
                                 {"Dup", "second"},          {"Tev-Src-Id", "42"},
                                 {"Authorization", "Bearer mine"}};
  EXPECT_EQ(r->headers, want);
  EXPECT_EQ(r->source_tev_id, 42u);
}

TEST(HttpOverRpcParse, HeadEndsAtEmptyLineEndOfBytesOrNonUtf8Line) {
  // A line of nothing but blanks counts as empty and ends the head, so "B: 2" after it is body
  // text and not a header.
  auto at_empty = parse_http_request("GET /x HTTP/1.1\r\nA: 1\r\n   \r\nB: 2\r\n", 1);
  ASSERT_TRUE(at_empty);
  EXPECT_FALSE(header(*at_empty, "B"));
  EXPECT_EQ(at_empty->body, "B: 2\r\n");

  // The last header needs no line end: running out of bytes closes both the line and the head, and
  // leaves an empty body.
  auto at_end = parse_http_request("GET /x HTTP/1.1\r\nA: 1", 1);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(header(*at_end, "A"), "1");
  EXPECT_EQ(at_end->body, "");

  // The line that is not UTF-8 starts the body: nothing the peer sent is lost.
  auto at_binary = parse_http_request("GET /x HTTP/1.1\r\nA: 1\r\n\xff\xfe\r\nB: 2\r\n", 1);
  ASSERT_TRUE(at_binary);
  EXPECT_EQ(header(*at_binary, "A"), "1");
  EXPECT_FALSE(header(*at_binary, "B"));
  EXPECT_EQ(at_binary->body, "\xff\xfe\r\nB: 2\r\n");
}

TEST(HttpOverRpcParse, BodyTrailerRules) {
  struct Case {
    std::string_view name;
    std::string body_bytes;
    std::string want;
  };
  // At most one trailer of two line ends is taken off, so a body that itself ends in such bytes
  // survives if the sender added its own trailer. Eight line-end bytes after "x" leave four. A
  // body shorter than the trailer, or with half of one, is kept whole.
  const Case cases[] = {
      {"trailer removed", "{}\r\n\r\n", "{}"},
      {"only the trailer", "\r\n\r\n", ""},
      {"short body kept", "ab", "ab"},
      {"one trailer removed", "x\r\n\r\n\r\n\r\n", "x\r\n\r\n"},
      {"partial trailer kept", "x\r\n", "x\r\n"},
      {"binary body", "\x00\xff\x01"s, "\x00\xff\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Content-Length is deliberately far from the real size: the body is whatever follows the
    // head, and the stated length neither cuts it nor makes the request fail.
    auto r = parse_http_request("POST /x HTTP/1.1\r\nContent-Length: 999\r\n\r\n" + c.body_bytes, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST(HttpOverRpcWrite, ResponseBytes) {
  struct Case {
    std::string_view name;
    HttpResponse response;
    std::string want;
  };
  // Header names are written in lower case, while values and the order of repeated names stay as
  // given. The 204 case shows the framing: one line end closes the status line, one closes the
  // head, and two form the trailer that follows even an empty body. A response with a line break
  // in a header, an empty name or a status outside the accepted range is replaced whole by the
  // fixed answer, so no part of it is sent.
  const Case cases[] = {
      {"204 without headers or body", {204, {}, ""}, "HTTP/1.1 204 No Content\r\n\r\n\r\n\r\n"},
      {"200 with a body",
       {200, {{"Content-Type", "application/json"}}, "{\"a\":1}"},
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n{\"a\":1}\r\n\r\n"},
      {"repeated header in order",
       {200, {{"Set-Cookie", "a=1"}, {"X-Other", "v"}, {"Set-Cookie", "b=2"}}, ""},
       "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nx-other: v\r\nset-cookie: b=2\r\n\r\n\r\n\r\n"},
      {"value bytes as they are", {401, {{"X", " A\tb "}}, ""}, "HTTP/1.1 401 Unauthorized\r\nx:  A\tb \r\n\r\n\r\n\r\n"},
      {"unregistered code", {299, {}, ""}, "HTTP/1.1 299 Reason\r\n\r\n\r\n\r\n"},
      {"CR in a value", {200, {{"X", "a\r\nInjected: 1"}}, ""}, std::string(kUnwritableResponseAnswer)},
      {"LF in a name", {200, {{"X\nY", "a"}}, ""}, std::string(kUnwritableResponseAnswer)},
      {"empty name", {200, {{"", "a"}}, ""}, std::string(kUnwritableResponseAnswer)},
      {"status below range", {99, {}, ""}, std::string(kUnwritableResponseAnswer)},
      {"status above range", {600, {}, ""}, std::string(kUnwritableResponseAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_http_response(c.response), c.want);
  }
}

TEST(HttpOverRpcWrite, ReasonPhrases) {
  // The exact wording matters because it goes into the status line. Codes without a phrase of
  // their own, such as 306, 419 and 599, get the word "Reason", so the line always has three
  // parts.
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},     {101, "Switching Protocols"},
      {102, "Processing"},   {200, "OK"},
      {201, "Created"},      {203, "Non Authoritative Information"},
      {207, "Multi-Status"}, {208, "Already Reported"},
      {226, "IM Used"},      {304, "Not Modified"},
      {306, "Reason"},       {308, "Permanent Redirect"},
      {400, "Bad Request"},  {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"}, {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"}, {419, "Reason"},
      {421, "Misdirected Request"},
      {425, "Reason"},       {426, "Upgrade Required"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {508, "Loop Detected"}, {509, "Reason"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
      {599, "Reason"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(reason_phrase(code), text);
  }
}

TEST(HttpOverRpcWrite, FixedAnswers) {
  // These constants end right after the head and lack the trailer that write_http_response adds.
  // The 500 text is also in capitals, unlike the phrase for 500 above, so neither constant can be
  // replaced by a call to the writer without changing the bytes.
  EXPECT_EQ(kBadRequestAnswer, "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_EQ(kBadRequestAnswer.size(), 28u);
  EXPECT_EQ(kUnwritableResponseAnswer, "HTTP/1.1 500 INTERNAL SERVER ERROR\r\n\r\n");
  EXPECT_EQ(kUnwritableResponseAnswer.size(), 38u);
}

// Mutated requests never crash the parser, and what it rebuilds is never
// larger than what came in (plus the sender mark).
TEST(HttpOverRpcParse, MutatedInputIsBounded) {
  const std::string seed = "POST /session/x?y=1 HTTP/1.1\r\nA: b\r\nKiv-Id: 1\r\n\r\n{\"k\":\"v\"}\r\n\r\n";
  // A fixed seed gives the same sequence of edits in each run, so a failing round can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = seed;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is valid for an insertion at the end; erasing and
      // overwriting check for it and then do nothing.
      const auto at = random() % (bytes.size() + 1);
      switch (random() % 3) {
        case 0: bytes.insert(at, 1, static_cast<char>(random() & 0xFF)); break;
        case 1: if (at < bytes.size()) bytes.erase(at, 1); break;
        default: if (at < bytes.size()) bytes[at] = static_cast<char>(random() & 0xFF); break;
      }
    }
    auto r = parse_http_request(bytes, 9);
    // Refusal is a good result for a damaged request; the bounds below concern only what was
    // accepted.
    if (!r) continue;
    std::size_t rebuilt = r->method.size() + r->body.size();
    for (const auto& [n, v] : r->headers) rebuilt += n.size() + v.size();
    // The slack of 16 covers the added mark: ten bytes of "Tev-Src-Id" and one digit for sender 9.
    // The target is not part of the sum, as it can gain a leading slash.
    EXPECT_LE(rebuilt, bytes.size() + 16);
    EXPECT_EQ(r->source_tev_id, 9u);
  }
}

// The handler as the peer library calls it, over a dispatch that records the
// request it got and answers as told.
struct Bridge {
  // Still empty after a call means that the request was turned away before the dispatch.
  std::optional<HttpRequest> seen;
  // Left empty, it makes the dispatch return no response, which the handler treats as running out
  // of time.
  std::optional<HttpResponse> answer;
  bool throws = false;

  base::Result<std::string, tevrpc::TevRpcError> call(std::uint32_t sender, std::string bytes) {
    // The coroutine reaches the Bridge through the captured pointer, and the capture lives in the
    // closure. Both must last until the coroutine ends, which holds because run_bounded drives the
    // call before this function returns.
    PeerHttpHandler handler([this](HttpRequest r) -> boost::asio::awaitable<std::optional<HttpResponse>> {
      // Recorded before the throw, so a test can tell a route that failed from one that was never
      // reached.
      seen = r;
      if (throws) throw std::runtime_error("handler exploded");
      co_return answer;
    });
    auto installed = handler.as_peer_handler();
    boost::asio::io_context ioc;
    return support::run_bounded(ioc, installed(sender, std::move(bytes)), std::chrono::seconds(5));
  }
};

TEST(PeerHttpHandler, AnswersTheRouteResponseAsBytes) {
  Bridge bridge;
  bridge.answer = HttpResponse{201, {{"Content-Type", "application/json"}}, "{}"};
  // The trailer is taken off the request body before the route sees it, and a new one is put after
  // the response body.
  auto out = bridge.call(65537, "POST /session/ HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n{\"a\":1}\r\n\r\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\n\r\n{}\r\n\r\n");
  ASSERT_TRUE(bridge.seen);
  EXPECT_EQ(bridge.seen->method, "POST");
  EXPECT_EQ(bridge.seen->target, "/session/");
  EXPECT_EQ(bridge.seen->body, "{\"a\":1}");
  EXPECT_EQ(bridge.seen->source_tev_id, 65537u);
  EXPECT_EQ(header(*bridge.seen, "Authorization"), "Bearer t");
  EXPECT_EQ(header(*bridge.seen, "Tev-Src-Id"), "65537");
}

TEST(PeerHttpHandler, BadBytesNeverReachTheRoutes) {
  Bridge bridge;
  // With an answer ready, a request that slipped through would give a different response and not
  // look like a refusal.
  bridge.answer = HttpResponse{};
  auto out = bridge.call(1, "GET /x HTTP/1.0\r\n\r\n");
  // The RPC call succeeds; the refusal is carried in the HTTP bytes, so the peer can read the
  // status.
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kBadRequestAnswer);
  EXPECT_FALSE(bridge.seen);
}

// With the limits of the REST listener: an oversized request is answered
// without reaching the routes.
TEST(PeerHttpHandler, OversizedRequestsNeverReachTheRoutes) {
  const std::string post = "POST /orvo/capabilities HTTP/1.1\r\n";
  // Filled with whole lines of 22 bytes until the size is over the limit, so each header is valid
  // by itself and only the total is at fault.
  std::string many_headers = post;
  while (many_headers.size() <= kMaxRequestHeadBytes) many_headers += "X-Filler: 0123456789\r\n";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view want;  // empty: the route's answer
  };
  // The two limits give different answers: a large body gets the payload answer, but a large head
  // gets the same 400 as malformed bytes.
  const Case cases[] = {
      {"body at its limit", post + "\r\n" + std::string(kMaxRequestBodyBytes, '['), ""},
      {"body past its limit", post + "\r\n" + std::string(kMaxRequestBodyBytes + 1, '['), kPayloadTooLargeAnswer},
      {"head past its limit", many_headers + "\r\n", kBadRequestAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    bridge.answer = HttpResponse{204, {}, ""};
    auto out = bridge.call(5, c.bytes);
    ASSERT_TRUE(out);
    if (c.want.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // on the status line.
      EXPECT_EQ(out->rfind("HTTP/1.1 204", 0), 0u) << *out;
      EXPECT_TRUE(bridge.seen);
    } else {
      EXPECT_EQ(*out, c.want);
      EXPECT_FALSE(bridge.seen);
    }
  }
}

TEST(PeerHttpHandler, NoResponseInTimeOrAThrowingRouteFailsTheCall) {
  // Must exist before the calls, since it is their log lines that are counted.
  support::LogCapture logs;
  Bridge late;  // the dispatch gave no response within its limit
  auto out = late.call(1, "GET /x HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(out);
  EXPECT_EQ(logs.lines_with("kiv_server::tev error Elapsed(())").size(), 1u);

  Bridge broken;
  // The exception does not escape the handler: it becomes an error result, and its text is logged
  // once.
  broken.throws = true;
  auto thrown = broken.call(1, "GET /x HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(logs.lines_with("handler exploded").size(), 1u);
}

}  // namespace
}  // namespace kiv_server::tev
