/*
 * Reads the parameters of a Signature authorization and checks them against a request and a
 * certificate. parse collects the comma-separated parameters; verify rebuilds the signed text from
 * the request's headers, checks the signature with the certificate's key, and only then judges the
 * certificate's validity period and the age of the Date header. An error from verify means the
 * check could not be carried out, while false means it was and the request did not pass.
 */
#include "auth/http_signature.hpp"

#include <array>
#include <map>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "auth/openssl.hpp"
#include "base/ascii.hpp"
#include "base/base64url.hpp"
#include "base/quoted.hpp"

namespace kiv_server::auth {
namespace {

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto space = text.find(' ');
    out.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) return out;
    text.remove_prefix(space + 1);
  }
}

// Accepts ASCII digits only, so a sign, a blank or an empty text fails. Callers pass two or four
// characters, which cannot overflow an int; `out` may hold a partial value after a failure.
bool digits(std::string_view text, int& out) {
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return !text.empty();
}

}  // namespace

base::Result<HttpSignature, HttpSignatureError> HttpSignature::parse(std::string_view credentials) {
  // The views point into the caller's text, so values are copied into the result before returning.
  // A name given twice keeps its last value.
  std::map<std::string_view, std::string_view> params;
  for (;;) {
    const auto comma = credentials.find(',');
    const std::string_view piece = credentials.substr(0, comma);
    // Only the first '=' divides name from value, so base64 padding survives: "signature=ab=="
    // gives "ab==". A piece without '=' is skipped.
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      params.insert_or_assign(piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    credentials.remove_prefix(comma + 1);
  }
  HttpSignature s;
  auto key_id = params.find("keyId");
  if (key_id == params.end()) {
    return base::Unexpected(HttpSignatureError(HttpSignatureError::Kind::MissingKeyId, "keyId not specified"));
  }
  s.key_id = key_id->second;
  if (auto h = params.find("headers"); h != params.end()) {
    s.headers = split_spaces(h->second);
  } else {
    s.headers = {"Date"};
  }
  if (auto a = params.find("algorithm"); a != params.end()) s.algorithm = std::string(a->second);
  auto signature = params.find("signature");
  if (signature == params.end()) {
    return base::Unexpected(HttpSignatureError(HttpSignatureError::Kind::MissingSignature, "signature not specified"));
  }
  s.signature = signature->second;
  return s;
}

base::Result<bool, HttpSignatureError> HttpSignature::verify(std::string_view certificate_pem, const RequestView& request,
                                                      std::chrono::system_clock::time_point now) const {
  std::string signing;
  std::optional<std::string> date;
  for (const auto& name : headers) {
    auto value = request_header_value(request, name);
    if (!value) {
      return base::Unexpected(
          HttpSignatureError(HttpSignatureError::Kind::MissingHeader,
                             "Header " + base::printable(name) +
                                 " is not included in the request. Http signature can't be validated."));
    }
    signing += base::ascii_lower(name);
    signing += ": ";
    signing += *value;
    // The date is taken only from a header the signature covers; a Date that is sent but not
    // listed leaves it empty, and the request fails further down.
    if (base::iequals_ascii(name, "date")) date = std::move(value);
  }
  auto signature_bytes = base::base64url_decode(signature, base::Base64Padding::Optional);
  if (!signature_bytes) {
    return base::Unexpected(HttpSignatureError(HttpSignatureError::Kind::Encoding, std::move(signature_bytes).error()));
  }
  auto unusable = [] {
    return base::Unexpected(HttpSignatureError(HttpSignatureError::Kind::Certificate, take_openssl_error()));
  };

  auto bio = memory_bio(certificate_pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return unusable();
  // The key is borrowed from the certificate: it is not freed here, and cert must outlive its use.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return unusable();

  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest is fixed at SHA-256; the algorithm the sender named is not consulted.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, sha256(), nullptr, key) != 1) {
    return unusable();
  }
  const int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature_bytes->data()),
                                        signature_bytes->size(),
                                        reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
  if (verified < 0) return unusable();
  // A failed check can leave entries in the thread's OpenSSL error queue, which a later
  // take_openssl_error could mistake for its own.
  ERR_clear_error();
  if (verified != 1) return false;

  // Fresh only: a signed Date near our clock, and a certificate valid now.
  const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
  // Both ends of the validity period belong to it; -2 is an unreadable time.
  const int not_before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), now_t);
  const int not_after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), now_t);
  ERR_clear_error();
  // The accepted results are spelled out so that -2 fails at both ends; a plain `<= 0` for the
  // start would let it through.
  if ((not_before != -1 && not_before != 0) || (not_after != 1 && not_after != 0)) return false;
  if (!date) return false;
  const auto sent = parse_http_date(*date);
  if (!sent) return false;
  // The distance counts in both directions, so a Date too far ahead fails like one too old.
  // Dropping the fraction of now first makes 08:49:40.9 against 08:49:37 exactly 3 s.
  const auto skew = std::chrono::abs(std::chrono::floor<std::chrono::seconds>(now) - *sent);
  return skew <= kMaxClockSkew;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first, as it keeps the fixed offsets after it in range.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // An unknown name leaves the index at the array's size, which the test below turns into a
  // failure. The same goes for the month.
  unsigned weekday = 0;
  while (weekday < kDays.size() && kDays[weekday] != text.substr(0, 3)) ++weekday;
  unsigned month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3)) ++month;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Second 60 is let in for leap seconds; the sum at the end carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (weekday == kDays.size() || month == kMonths.size() || !digits(text.substr(5, 2), day) ||
      !digits(text.substr(12, 4), year) || !digits(text.substr(17, 2), hour) || !digits(text.substr(20, 2), minute) ||
      !digits(text.substr(23, 2), second) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month + 1),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the calendar lacks, such as 00 or 31 Feb, before the conversion to a day count,
  // which would otherwise yield some other date.
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_days days(ymd);
  // The weekday must agree with the date (Monday is index 0 here, 1 in chrono).
  if (std::chrono::weekday(days).iso_encoding() != weekday + 1) return std::nullopt;
  return days + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

}  // namespace kiv_server::auth
