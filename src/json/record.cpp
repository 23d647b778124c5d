/*
 * Reads a record by its first character: a brace or a bracket picks the object or the array
 * reader, and anything else is refused. Both readers know the record only through `RecordShape`
 * and hand each value to the `read_field` callback by its index in `shape.fields`, so the callback
 * must follow that same order. Errors are passed up to the caller, and the first one ends the
 * read.
 */
#include "json/record.hpp"

#include <vector>

#include <fmt/format.h>

namespace kiv_server::json {

std::string struct_expectation(const RecordShape& shape) { return fmt::format("struct {}", shape.name); }

std::string struct_length_expectation(const RecordShape& shape) {
  if (!shape.length_expectation.empty()) return std::string(shape.length_expectation);
  return fmt::format("struct {} with {} elements", shape.name, shape.fields.size());
}

Result<void> read_record(Reader& reader, const RecordShape& shape,
                         const std::function<Result<void>(std::size_t)>& read_field) {
  const auto next = reader.peek();
  if (next == '{') {
    if (auto open = reader.begin_object(""); !open) return open;
    return read_record_members(reader, shape, read_field);
  }
  if (next == '[') {
    if (auto open = reader.begin_array(""); !open) return open;
    if (auto elements = read_record_elements(reader, shape, read_field); !elements) return elements;
    // The element reader stops after the last field, so the closing bracket is consumed here; the
    // object path needs no such step because its loop runs to the closing brace.
    return reader.end_array();
  }
  return Unexpected(reader.invalid_type(struct_expectation(shape)));
}

Result<void> read_record_members(Reader& reader, const RecordShape& shape,
                                 const std::function<Result<void>(std::size_t)>& read_field) {
  // Runs parallel to `shape.fields` and serves both the duplicate check and the search for missing
  // fields at the end.
  std::vector<bool> seen(shape.fields.size(), false);
  for (;;) {
    auto name = reader.next_member();
    if (!name) return Unexpected(std::move(name).error());
    if (!*name) break;
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index].name != **name) ++index;
    if (index == shape.fields.size()) {
      if (!shape.skip_unknown) {
        std::vector<std::string_view> names;
        for (const auto& f : shape.fields) names.push_back(f.name);
        return Unexpected(reader.unknown_field(**name, names));
      }
      // The value must be consumed even though it is dropped, or the next call to `next_member`
      // would start on it.
      if (auto skipped = reader.skip_value(); !skipped) return skipped;
      continue;
    }
    if (seen[index]) return Unexpected(reader.duplicate_field(shape.fields[index].name));
    seen[index] = true;
    if (auto field = read_field(index); !field) return field;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) return Unexpected(reader.missing_field(shape.fields[i].name));
  }
  return {};
}

Result<void> read_record_elements(Reader& reader, const RecordShape& shape,
                                  const std::function<Result<void>(std::size_t)>& read_field) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    auto more = reader.next_element();
    if (!more) return Unexpected(std::move(more).error());
    // `i` equals the number of elements already read: an array `[5]` for three fields fails at `i`
    // = 1, so the error is given length 1.
    if (!*more) return Unexpected(reader.invalid_length(i, struct_length_expectation(shape)));
    if (auto field = read_field(i); !field) return field;
  }
  return {};
}

Result<std::size_t> read_variant_name(Reader& reader, std::span<const std::string_view> names,
                                      std::string_view expected) {
  auto name = reader.read_string(expected);
  if (!name) return Unexpected(std::move(name).error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return Unexpected(reader.unknown_variant(*name, names));
}

}  // namespace kiv_server::json
