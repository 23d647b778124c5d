#pragma once
// Reading an answer body as text: decoding from the character set that the
// Content-Type names into UTF-8. Plain functions; thread-safe.

#include <string>
#include <string_view>

namespace http_client {

// The "charset" parameter of a Content-Type value (quotes removed), or
// "utf-8" when it names none.
std::string charset_of(std::string_view content_type);

// `bytes` decoded from `charset` into UTF-8; a sequence that does not decode
// becomes U+FFFD (for UTF-8: one per maximal ill-formed subpart, see
// base/utf8.hpp). A character set that iconv does not know decodes as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset = "utf-8");

}  // namespace http_client
