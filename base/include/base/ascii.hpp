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

// True for the blanks: space, tab, LF, CR, FF and VT.
bool is_ascii_space(char c);

// `text` without its trailing blanks; trim_ascii without its leading ones too.
std::string_view trim_ascii_end(std::string_view text);
std::string_view trim_ascii(std::string_view text);

// True when `text` is an HTTP token (a method or a field name): one or more of
// the letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

}  // namespace base
