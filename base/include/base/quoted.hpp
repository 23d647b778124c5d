#pragma once
// The quoted form of a text: the text between double quotes, with a backslash
// before each double quote and backslash inside it and escape sequences for
// control characters (\n \r \t \0; the others, U+0080..U+009F included, as
// \u{hex}). Error records and the structure forms of records show texts this
// way; log lines show outside texts through printable().

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

// The quoted form of `text`.
std::string quoted(std::string_view text);

// The most bytes of an outside text that printable() shows. A name that a
// peer gives (at most 255 characters) always fits whole.
inline constexpr std::size_t kPrintableBytes = 1024;

// An outside text (a name, an id, a path) as a log line may show it:
// unchanged when it holds no control character and at most kPrintableBytes
// bytes; else its quoted form, cut after its first kPrintableBytes bytes (on a
// character boundary) with " ... (<n> bytes)" after the closing quote. Such a
// text can neither start a forged line nor make a line without bound.
std::string printable(std::string_view text);

}  // namespace base
