#pragma once
// Base64 with the URL- and filename-safe alphabet ("-" and "_" in place of
// "+" and "/"). Encoding never writes "=" padding. Decoding is strict: only
// the 64 symbols of the alphabet (no white space, no standard-alphabet
// symbols), a length that leaves no single symbol over, and zero bits in the
// unused low part of the last symbol, so that every byte string has exactly
// one accepted encoding (two when padding is optional).
//
// Thread-safe: pure functions.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

enum class Base64Padding {
  Forbidden,  // "=" is refused like any other symbol outside the alphabet (tokens)
  Optional,   // the exact "=" padding of the last group may follow, or none
};

std::string base64url_encode(std::string_view bytes);

// The decoded bytes, or a one-line description of the first fault and its
// offset in `text` (the text itself is never repeated in it).
Result<std::string, std::string> base64url_decode(std::string_view text,
                                                  Base64Padding padding = Base64Padding::Forbidden);

}  // namespace base
