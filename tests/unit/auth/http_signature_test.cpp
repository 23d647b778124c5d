/*
 * Takes HttpSignature from credential text to verdict: parse splits the comma-separated
 * parameters, and verify checks the signature over the named request headers against a PEM
 * certificate. The tables fix which outcomes are errors and which are a plain false. Signatures
 * are made during the test with shared RSA keys over text such as "date: <value>", so a row
 * expecting true passes only if verify builds exactly the same bytes. The header lookup that
 * decides whether a field counts as present has a table of its own at the end.
 */
#include "auth/http_signature.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::auth {
namespace {

using namespace std::chrono_literals;
using support::rsa_key;

const auto kSignedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// The "GMT" suffix is literal text, so the time has to go through gmtime to be in UTC already. The
// result has whole seconds only: 1700000000 gives "Tue, 14 Nov 2023 22:13:20 GMT".
std::string http_date(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// A request's header fields, owned, with a view over them.
struct TestRequest {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<HeaderField> views;
  // Rebuilds the views on each call; without the clear, a second call would list each field twice.
  // The TestRequest has to stay alive, with its fields unchanged, for as long as the returned view
  // is in use.
  RequestView view() {
    views.clear();
    for (const auto& [n, v] : fields) views.push_back({n, v});
    return RequestView{"GET", "/machine", "", views};
  }
};

// Splitting happens at commas and then at the first "=", which is why "signature=ab==" keeps its
// padding. A piece without "=" is skipped, a repeated name overwrites the earlier value, and
// quotes are ordinary characters of the value.
TEST(HttpSignatureParse, FormsOfTheParameterList) {
  struct Case {
    std::string_view name;
    std::string_view credentials;
    std::string_view error;  // empty: parsed
    // The defaults from here on let a row for a refused text stop after its error column.
    std::string_view key_id = "";
    std::vector<std::string> headers = {};
    std::optional<std::string> algorithm = std::nullopt;
    std::string_view signature = "";
  };
  // A text without a headers parameter signs {"Date"}, while "headers=" yields a list holding one
  // empty name. The two must stay apart: verify later reports the empty name as a header that is
  // not in the request.
  const Case kCases[] = {
      {"keyId and signature only", "keyId=m1,signature=abc", "", "m1", {"Date"}, std::nullopt, "abc"},
      {"all parameters", "keyId=m1,headers=host,algorithm=hmac-sha256,signature=abc", "", "m1", {"host"},
       "hmac-sha256", "abc"},
      {"quotes are kept", R"(keyId="m1",signature="abc")", "", R"("m1")", {"Date"}, std::nullopt, R"("abc")"},
      {"trailing comma and piece without =", "keyId=m1,junk,signature=abc,", "", "m1", {"Date"}, std::nullopt, "abc"},
      {"last value counts", "keyId=m1,keyId=m2,signature=a,signature=b", "", "m2", {"Date"}, std::nullopt, "b"},
      {"padding stays in the value", "keyId=m1,signature=ab==", "", "m1", {"Date"}, std::nullopt, "ab=="},
      {"empty headers gives one empty name", "keyId=m1,headers=,signature=s", "", "m1", {""}, std::nullopt, "s"},
      {"names are case-sensitive", "keyid=m1,signature=s", "keyId not specified"},
      {"no keyId", "signature=s", "keyId not specified"},
      {"neither", "headers=date", "keyId not specified"},
      {"no signature", "keyId=m1", "signature not specified"},
      {"empty", "", "keyId not specified"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = HttpSignature::parse(c.credentials);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // The expected kind is derived from the expected text, so a row with a third error text
      // would need its own branch here. The "neither" row shows the order of the checks: keyId is
      // reported before signature.
      EXPECT_EQ(r.error().kind(), c.error == "keyId not specified" ? HttpSignatureError::Kind::MissingKeyId
                                                                  : HttpSignatureError::Kind::MissingSignature);
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->key_id, c.key_id);
    EXPECT_EQ(r->headers, c.headers);
    EXPECT_EQ(r->algorithm, c.algorithm);
    EXPECT_EQ(r->signature, c.signature);
  }
}

// Separates three kinds of outcome: true, false for a signature or certificate that does not hold,
// and an error when the check cannot be carried out because a header, the encoding or the
// certificate is unusable.
TEST(HttpSignatureVerify, Table) {
  EVP_PKEY* key = rsa_key(0).key.get();
  const std::string cert = support::make_certificate_pem(key, -3600s, 3600s);
  const std::string other_cert = support::make_certificate_pem(rsa_key(1).key.get(), -3600s, 3600s);
  // This certificate and the next carry the signing key itself, so the signature matches and only
  // the validity period can turn the result to false.
  const std::string expired_cert = support::make_certificate_pem(key, -7200s, -3600s);
  const std::string future_cert = support::make_certificate_pem(key, 3600s, 7200s);
  // Certificates are made against the real clock: verify at the real time too.
  const auto now = std::chrono::system_clock::now();
  const std::string date = http_date(now);
  // The signed text is the header name in lower case, a colon, a space and the value, with no line
  // break at the end. The lower case holds however the name is written in the headers parameter or
  // in the request, as the DATE row shows.
  const std::string sig = base::base64url_encode(support::sign_sha256(key, "date: " + date));
  // The encoder leaves padding off, so it is added up to a multiple of four. A 256-byte signature,
  // for example, has 342 characters and gets two "=".
  std::string sig_padded = sig;
  while (sig_padded.size() % 4) sig_padded += '=';
  // A correct signature that covers Host alone. Its row still expects false, because a request
  // whose Date is not among the signed headers is not accepted.
  const std::string host_sig = base::base64url_encode(support::sign_sha256(key, "host: kiv.example"));

  struct Case {
    std::string_view name;
    std::string credentials;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string certificate;
    std::string_view want;  // "true", "false" or the error text ("!": any text of an unusable certificate)
  };
  // The "other Date" row moves the header by one second, far inside the five minutes of tolerance,
  // so the false comes from the changed text and not from age. In "ab+/" the characters at offsets
  // 0 and 1 are valid and "+" is not, hence offset 2 in the message.
  const Case kCases[] = {
      {"default Date header", "keyId=m1,signature=" + sig, {{"Date", date}}, cert, "true"},
      {"padded signature", "keyId=m1,signature=" + sig_padded, {{"Date", date}}, cert, "true"},
      {"header named in upper case", "keyId=m1,headers=DATE,signature=" + sig, {{"date", date}}, cert, "true"},
      {"algorithm changes nothing", "keyId=m1,algorithm=hmac-sha256,signature=" + sig, {{"Date", date}}, cert, "true"},
      {"wrong key", "keyId=m1,signature=" + sig, {{"Date", date}}, other_cert, "false"},
      {"other Date than signed", "keyId=m1,signature=" + sig, {{"Date", http_date(now + 1s)}}, cert, "false"},
      {"missing Date", "keyId=m1,signature=" + sig, {{"Host", "x"}}, cert,
       "Header Date is not included in the request. Http signature can't be validated."},
      {"empty Date", "keyId=m1,signature=" + sig, {{"Date", ""}}, cert,
       "Header Date is not included in the request. Http signature can't be validated."},
      {"empty header name", "keyId=m1,headers=,signature=" + sig, {{"Date", date}}, cert,
       "Header  is not included in the request. Http signature can't be validated."},
      {"request-target is a header name", "keyId=m1,headers=(request-target),signature=" + sig, {{"Date", date}}, cert,
       "Header (request-target) is not included in the request. Http signature can't be validated."},
      {"standard alphabet", "keyId=m1,signature=ab+/", {{"Date", date}}, cert, "invalid base64url symbol at offset 2"},
      {"bad certificate", "keyId=m1,signature=" + sig, {{"Date", date}}, "-----BEGIN CERTIFICATE-----\nAAAA\n", "!"},
      {"not a certificate", "keyId=m1,signature=" + sig, {{"Date", date}}, rsa_key(0).public_pem, "!"},
      {"expired certificate", "keyId=m1,signature=" + sig, {{"Date", date}}, expired_cert, "false"},
      {"certificate not yet valid", "keyId=m1,signature=" + sig, {{"Date", date}}, future_cert, "false"},
      {"Date not signed", "keyId=m1,headers=Host,signature=" + host_sig, {{"Host", "kiv.example"}, {"Date", date}}, cert,
       "false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = HttpSignature::parse(c.credentials);
    ASSERT_TRUE(parsed);
    // Has to be a named variable: the view passed to verify refers to the strings held here.
    TestRequest req{c.fields, {}};
    auto r = parsed->verify(c.certificate, req.view(), now);
    using Kind = HttpSignatureError::Kind;
    if (c.want == "true" || c.want == "false") {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.want == "true");
    } else {
      ASSERT_FALSE(r);
      // The wording for an unusable certificate is left open. Only the kind, the presence of some
      // text and the absence of the header message are fixed.
      if (c.want == "!") {
        EXPECT_EQ(r.error().kind(), Kind::Certificate) << r.error().display();
        EXPECT_FALSE(r.error().display().empty());
        EXPECT_EQ(r.error().display().find("Header"), std::string::npos) << r.error().display();
      } else {
        // The prefix picks the kind, and any other exact text counts as an encoding error. A row
        // for a further kind needs its own branch.
        EXPECT_EQ(r.error().kind(), c.want.starts_with("Header ") ? Kind::MissingHeader : Kind::Encoding);
        EXPECT_EQ(r.error().display(), c.want);
      }
    }
  }
}

// Each date is signed afresh with the right key and the certificate is valid, so age alone
// decides. The limit is inclusive and works in both directions: 300 s passes, 301 s does not,
// whether behind or ahead.
TEST(HttpSignatureVerify, StaleDateIsRefusedBeyondFiveMinutes) {
  EVP_PKEY* key = rsa_key(0).key.get();
  const std::string cert = support::make_certificate_pem(key, -3600s, 3600s);
  // An HTTP date has no fraction of a second. Without the floor, a clock at .7 s would make the
  // "300 s old" date 300.7 s old and blur the exact boundary.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    std::string_view name;
    std::chrono::seconds offset;
    bool valid;
  };
  const Case kCases[] = {{"300 s old", -300s, true},   {"301 s old", -301s, false},
                         {"300 s ahead", 300s, true},  {"301 s ahead", 301s, false},
                         {"a day old", -86400s, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string date = http_date(now + c.offset);
    const std::string sig = base::base64url_encode(support::sign_sha256(key, "date: " + date));
    TestRequest req{{{"Date", date}}, {}};
    // Built directly instead of through parse, since only the freshness rule matters here.
    auto r = HttpSignature{"m1", {"Date"}, std::nullopt, sig}.verify(cert, req.view(), now);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.valid);
  }
  // A Date that is not an IMF-fixdate never counts as fresh.
  for (std::string date : {std::string("Sunday, 06-Nov-94 08:49:37 GMT"), std::string("1700000000"),
                           std::string("Mon, 06 Nov 1994 08:49:37 GMT") /* wrong weekday */}) {
    SCOPED_TRACE(date);
    const std::string sig = base::base64url_encode(support::sign_sha256(key, "date: " + date));
    TestRequest req{{{"Date", date}}, {}};
    auto r = HttpSignature{"m1", {"Date"}, std::nullopt, sig}.verify(cert, req.view(), now);
    // An unreadable date gives the verdict false and not an error, although the signature over it
    // matches.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(*r);
  }
  // sys_days counts from the Unix epoch in UTC, so the local time zone plays no part. The expected
  // instant is 784111777 seconds after the epoch.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"),
            std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s);
}

// Lookup ignores the case of the name and takes the first match. An empty value or one with bytes
// above 0x7f reads as absent, while a tab is allowed; that is why verify reports an empty Date as
// not included. Names that cannot be header names, such as "X Token", "(x)" or "", find nothing.
TEST(RequestHeaderValue, Table) {
  TestRequest req{{{"Date", "first"},
                   {"date", "second"},
                   {"Empty", ""},
                   {"High", "caf\xc3\xa9"},
                   {"Tabbed", "a\tb"},
                   {"X-Token", "v"}},
                  {}};
  auto view = req.view();
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case kCases[] = {{"Date", "first"},      {"DATE", "first"},   {"Empty", std::nullopt},
                         {"High", std::nullopt}, {"Tabbed", "a\tb"},  {"Missing", std::nullopt},
                         {"X Token", std::nullopt}, {"(x)", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_header_value(view, c.name), c.want);
  }
}

}  // namespace
}  // namespace kiv_server::auth
