#pragma once
// ASCII-only text helpers for protocol tokens (header names, schemes, query
// words): only the letters A-Z and a-z fold; every other byte compares as
// itself. Thread-safe: plain functions.

#include <string>
#include <string_view>

namespace base {

// True when every byte of `text` is a tab or 0x20..0x7E.
bool is_visible_ascii(std::string_view text);

// ASCII lower case of `text`.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal ignoring ASCII letter case.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace base
