#pragma once
// Lossy reading of bytes as UTF-8, the way Unicode recommends: each maximal
// subpart of an ill-formed sequence (a lead byte with the continuation bytes
// that may follow it) becomes one U+FFFD, and so does every byte that can
// neither begin nor continue a sequence. Well-formed text is kept byte for
// byte. Thread-safe: plain functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

std::string to_utf8_lossy(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (`text` itself when it is short enough).
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);

}  // namespace base
