#pragma once
// Reading a record (a fixed list of named fields) from JSON in either of its
// two forms:
//  - an object whose member names are the field names, in any order, each at
//    most once; required fields must be named, optional ones left out are
//    left to the caller's default;
//  - an array of exactly one value per field, in field order.
// The record's two expectation texts are "struct <Name>" (a value that is
// neither an object nor an array) and "struct <Name> with <N> elements" (an
// array that ends early).

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace kiv_server::json {

struct Field {
  std::string_view name;
  bool required;
};

struct RecordShape {
  std::string_view name;          // "Duration" gives the expectation "struct Duration"
  std::span<const Field> fields;  // in declaration order
  // Unknown members of the object form are read and dropped when true, and
  // refused with the unknown-field error (listing the fields) when false.
  bool skip_unknown = true;
  // The expectation of the invalid-length error of an array that ends early;
  // empty for "struct <Name> with <N> elements".
  std::string_view length_expectation = {};
};

// Reads one value that is the outermost value of `shape`'s record and calls
// `read_field(i)` for each field i present, positioned before its value; the
// callback reads exactly that value into the caller's record. The first error
// (of the reader, of a callback, or of the record's rules) is returned, and
// the caller drops its partly filled record.
//
// Object form: a repeated field is refused (duplicate field) before its value
// is read; at the closing brace the first missing required field in
// declaration order is refused (missing field). Array form: an array that
// closes early is refused (invalid length, with the long expectation text); a
// value after the last field is refused (trailing characters; a comma before
// the closing bracket: trailing comma).
Result<void> read_record(Reader& reader, const RecordShape& shape,
                         const std::function<Result<void>(std::size_t)>& read_field);

// The same after the opening brace or bracket has been consumed (with
// Reader::begin_object or Reader::begin_array), for callers that must see the
// bracket first. The object form consumes the closing brace; the array form
// stops after the last field, before the closing bracket (call
// Reader::end_array).
Result<void> read_record_members(Reader& reader, const RecordShape& shape,
                                 const std::function<Result<void>(std::size_t)>& read_field);
Result<void> read_record_elements(Reader& reader, const RecordShape& shape,
                                  const std::function<Result<void>(std::size_t)>& read_field);

// "struct <Name>", and the invalid-length expectation (by default "struct
// <Name> with <N> elements").
std::string struct_expectation(const RecordShape& shape);
std::string struct_length_expectation(const RecordShape& shape);

// A JSON string that must be one of `names` (compared byte for byte); returns
// its index. Any other value is refused with the invalid-type error naming
// `expected`; an unknown name with the unknown-variant error listing `names`.
Result<std::size_t> read_variant_name(Reader& reader, std::span<const std::string_view> names,
                                      std::string_view expected = "variant identifier");

// Moves a reader's value into `slot`, or passes its error on:
//   if (auto s = store(p.x, reader.read_integer<std::int32_t>("i32")); !s) return s;
template <class T, class R>
Result<void> store(T& slot, R&& result) {
  if (!result) return Unexpected(std::forward<R>(result).error());
  slot = std::forward<R>(result).value();
  return {};
}

// Null, giving an absent value, or what `inner(reader)` reads. Only a value
// that begins with "n" is taken for null (see Reader::read_null); anything
// else, the end of the text included, goes to `inner`.
template <class F>
auto read_optional(Reader& reader, F&& inner)
    -> Result<std::optional<typename decltype(inner(reader))::value_type>> {
  using T = typename decltype(inner(reader))::value_type;
  auto null = reader.read_null();
  if (!null) return Unexpected(std::move(null).error());
  if (*null) return std::optional<T>();
  auto value = inner(reader);
  if (!value) return Unexpected(std::move(value).error());
  return std::optional<T>(std::move(value).value());
}

// Reads a whole document: `read` reads its one value, then only white space may
// follow. Returns what `read` returned.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.end_document(); !end) return Unexpected(std::move(end).error());
  return value;
}

}  // namespace kiv_server::json
