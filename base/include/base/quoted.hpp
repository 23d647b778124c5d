#pragma once
// The quoted form of a text: the text between double quotes, with a backslash
// before each double quote and backslash inside it and escape sequences for
// control characters (\n \r \t \0; the others, U+0080..U+009F included, as
// \u{hex}). Error records and the structure forms of records show texts this
// way.

#include <string>
#include <string_view>

namespace base {

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

// The quoted form of `text`.
std::string quoted(std::string_view text);

}  // namespace base
