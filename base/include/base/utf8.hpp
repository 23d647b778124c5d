#pragma once
// UTF-8 text helpers. Well-formed UTF-8 here is strict: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
//
// Where bytes are not well-formed, the unit of fault is the maximal subpart,
// as Unicode recommends: a lead byte with the continuation bytes that may
// follow it, or else a single byte that can neither begin nor continue a
// sequence. Lossy decoding puts one U+FFFD in place of each.
//
// Thread-safe: plain functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One step of decoding: the character at the start of some bytes.
struct Utf8Char {
  enum class Status {
    Valid,      // `code_point` is set; `length` is the whole sequence (1 to 4)
    IllFormed,  // `length` is the maximal subpart, at least 1
    Truncated,  // the bytes end inside a sequence that was well-formed so far;
                // `length` is what is left of them
  };
  Status status;
  char32_t code_point;  // 0 unless Valid
  std::size_t length;
};

// How closely a sequence must follow UTF-8.
enum class Utf8Form {
  Strict,  // well-formed UTF-8 as above
  Shape,   // only the bit pattern: a lead byte C2..F4 and its continuation
           // bytes; overlong three- and four-byte forms, surrogates and values
           // up to U+13FFFF decode too
};

// Decodes the character at the start of `bytes`, which must not be empty.
Utf8Char next_code_point(std::string_view bytes, Utf8Form form = Utf8Form::Strict);

// Which forms of U+0000 a text may hold.
enum class Utf8Nul {
  Allowed,            // the byte 00, as in any UTF-8
  Refused,            // none at all (text bound for C strings)
  AllowedAlsoAsC080,  // the byte 00, and the two-byte form C0 80 that texts
                      // stored in BSON have always been read with
};

// True when all of `bytes` is well-formed UTF-8 and holds U+0000 only as
// `nul` allows.
bool is_utf8(std::string_view bytes, Utf8Nul nul = Utf8Nul::Allowed);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

// `bytes` read as UTF-8: well-formed text is kept byte for byte; each maximal
// ill-formed subpart (a truncated sequence at the end included) becomes one
// U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (`text` itself when it is short enough).
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);

}  // namespace base
