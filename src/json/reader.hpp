#pragma once
// A strict pull reader over one JSON text (RFC 8259: no comments, no trailing
// commas, member names only as strings, strings in UTF-8). Callers pull one
// value at a time; every failure is an Error carrying the line and column at
// which reading stopped. Objects and arrays nest at most kMaxDepth levels over
// the whole document.
//
// Typical use, for a record with members in any order:
//
//   json::Reader r(text);
//   if (auto ok = r.begin_object("struct Point"); !ok) return Unexpected(ok.error());
//   for (;;) {
//     auto name = r.next_member();               // consumes the name and its colon
//     if (!name) return Unexpected(name.error());
//     if (!*name) break;                         // closing brace consumed
//     if (**name == "x") { auto x = r.read_integer<std::int32_t>("i32"); ... }
//     else if (auto s = r.skip_value(); !s) return Unexpected(s.error());
//   }
//   if (auto end = r.end_document(); !end) ...  // only white space may follow
//
// Not thread-safe; one reader per document. The text must outlive the reader.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"

namespace kiv_server::json {

template <class T>
using Result = base::Result<T, Error>;
using base::Unexpected;

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit Reader(std::string_view text, std::size_t max_depth = kMaxDepth) : text_(text), max_depth_(max_depth) {}

  // Skips JSON white space (space, tab, line feed, carriage return) and returns
  // the next byte without consuming it; nullopt at the end of the text.
  std::optional<char> peek();

  // If the next value begins with "n", reads the literal null and returns true;
  // otherwise reads nothing and returns false. A value that begins with "n"
  // but is not null is a syntax error (an end-of-input error when the text ends
  // inside it).
  Result<bool> read_null();

  // The literal true or false; any other value is an invalid-type error naming
  // `expected`.
  Result<bool> read_bool(std::string_view expected);

  // A string with its escapes resolved; any other value is an invalid-type
  // error naming `expected`.
  Result<std::string> read_string(std::string_view expected);

  // An integer of type T (any width, signed or unsigned). A number with a
  // fraction or an exponent, or a value of another type, is an invalid-type
  // error; an integer outside T's range an invalid-value error. `expected`
  // names T in both, e.g. "u32".
  template <class T>
  Result<T> read_integer(std::string_view expected) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_unsigned_v<T>) {
      auto v = read_unsigned(std::numeric_limits<T>::max(), expected);
      if (!v) return Unexpected(std::move(v).error());
      return static_cast<T>(*v);
    } else {
      auto v = read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
      if (!v) return Unexpected(std::move(v).error());
      return static_cast<T>(*v);
    }
  }

  // Opens an object: consumes "{" and counts one nesting level. Any other
  // value is an invalid-type error naming `expected`.
  Result<void> begin_object(std::string_view expected);
  // The next member name of the innermost open object, with the colon after
  // it consumed, so that the member's value comes next; nullopt when the
  // closing brace came instead (it is consumed and the object closed).
  Result<std::optional<std::string>> next_member();

  // Closes the innermost open object, which must end here with "}".
  Result<void> end_object();

  // Opens an array: consumes "[" and counts one nesting level. Any other value
  // is an invalid-type error naming `expected`.
  Result<void> begin_array(std::string_view expected);
  // True when another element of the innermost open array follows (its comma
  // consumed); false when the closing bracket came instead (it is consumed and
  // the array closed).
  Result<bool> next_element();
  // Closes the innermost open array, which must end here: a comma before the
  // bracket is a trailing-comma error, anything else a trailing-characters
  // error.
  Result<void> end_array();

  // Reads one value of any type, nested ones included, and drops it. The value
  // must be well-formed.
  Result<void> skip_value();
  // The same, returning the value's text as it stands in the document
  // (without the white space around it).
  Result<std::string_view> read_raw_value();

  // Requires that nothing but white space remains.
  Result<void> end_document();

  // Errors at the current position, for the readers built on this one.
  // invalid_type reads the value that is there to describe it, e.g.
  // "invalid type: integer `5`, expected a string" (string contents are not
  // quoted back, so that no secret reaches a message).
  Error invalid_type(std::string_view expected);
  Error invalid_value(std::string_view found, std::string_view expected) const;
  Error invalid_length(std::size_t length, std::string_view expected) const;
  Error missing_field(std::string_view name) const;
  Error duplicate_field(std::string_view name) const;
  Error unknown_field(std::string_view name, std::span<const std::string_view> expected) const;
  Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) const;

 private:
  struct Number {
    std::string_view text;
    bool integral;
  };
  Error make_error(Error::Kind kind, std::string message) const;
  Error syntax(std::string message) const;
  Error eof(std::string_view what) const;
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  Result<Number> scan_number();
  // The text of an integer; a number with a fraction or exponent, or another
  // value, is an invalid-type error.
  Result<std::string_view> scan_integer(std::string_view expected);
  Result<void> expect_literal(std::string_view word);
  Result<void> scan_string(std::string* out);  // out may be null: validate only
  Result<void> scan_escape(std::string* out);
  Result<void> scan_utf8(std::string* out);
  Result<void> open(char bracket);
  // Moves to the next item of the innermost open object or array, which ends
  // with `close`: false when it closed here, true when an item follows.
  Result<bool> advance(char close, std::string_view what);
  Result<void> skip_scalar();

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  // One entry per open object or array, innermost last.
  struct Level {
    char bracket;  // '{' or '['
    bool first;    // true until its first member or element is read
  };
  std::vector<Level> open_;
};

}  // namespace kiv_server::json
