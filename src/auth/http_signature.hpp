#pragma once
// HttpSignature: the Signature credentials with which a registered machine
// signs its REST requests, and their check against the machine's stored
// certificate. The credentials are name=value pieces separated by ","; values
// are taken verbatim (quotes are not stripped: keyId="m1" names the machine
// "\"m1\"").
//
// A signature counts only while it is fresh: the request's Date header must
// be among the signed headers and lie within kMaxClockSkew of the server's
// clock, and the certificate must be inside its validity period; otherwise
// verify() answers false, as for a signature that does not match. So a
// captured request cannot be replayed for ever, nor one made with an expired
// certificate.
//
// Thread-safe: pure functions; nothing is cached between calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/request.hpp"
#include "base/result.hpp"
#include "base/text_error.hpp"

namespace kiv_server::auth {

inline constexpr std::chrono::seconds kMaxClockSkew{300};

// Why credentials could not be read or a signature could not be checked at
// all (a signature that does not match is no error: verify() answers false).
enum class HttpSignatureErrorKind {
  MissingKeyId,      // "keyId not specified"
  MissingSignature,  // "signature not specified"
  MissingHeader,     // a signed header the request does not carry
  Encoding,          // the signature is not base64url: the decoder's text
  Certificate,       // the certificate or its key is unusable: OpenSSL's text
};
using HttpSignatureError = base::TextError<HttpSignatureErrorKind>;

struct HttpSignature {
  std::string key_id;                // "keyId": the machine_id of the signing machine
  std::vector<std::string> headers;  // "headers" split at single spaces, or {"Date"}
  std::optional<std::string> algorithm;  // kept, never used: the certificate's key decides
  std::string signature;             // "signature", still encoded

  // Errors: MissingKeyId, then MissingSignature.
  static base::Result<HttpSignature, HttpSignatureError> parse(std::string_view credentials);

  // True when the signature verifies with the certificate's public key over
  // the signing string (for each listed header: its name in lower case, ": ",
  // its value; nothing between entries), the certificate is valid at `now` and
  // the signed Date lies within kMaxClockSkew of `now`. False on a mismatch or
  // a stale request. Errors: MissingHeader, "Header <name> is not included in
  // the request. Http signature can't be validated." for the first listed
  // header that request_header_value does not give; Encoding with the
  // base64url decoder's text; Certificate with OpenSSL's text when the
  // certificate or its key is unusable.
  base::Result<bool, HttpSignatureError> verify(std::string_view certificate_pem, const RequestView& request,
                                         std::chrono::system_clock::time_point now =
                                             std::chrono::system_clock::now()) const;
};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the date form HTTP
// senders write; none for anything else.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace kiv_server::auth
