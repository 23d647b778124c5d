#pragma once
// JSON readers of plain values, for the program's documents (settings,
// account records, ICE provider replies). Each takes the reader positioned
// before one value, skips white space, reads exactly that value and leaves
// the reader right behind it; on refusal it returns the reader's error (with
// the line and column where reading stopped) and keeps nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace kiv_server::json {

// A JSON string, escapes resolved. Expectation "a string".
Result<std::string> read_string(Reader& reader);
// Null (absent) or a string.
Result<std::optional<std::string>> read_optional_string(Reader& reader);
// A JSON string taken unchanged as a path (not resolved, need not exist).
// Expectation "path string".
Result<std::filesystem::path> read_path(Reader& reader);
Result<std::optional<std::filesystem::path>> read_optional_path(Reader& reader);
// true or false. Expectation "a boolean".
Result<bool> read_bool(Reader& reader);

// The elements of the array that comes next, each read by `read_one(reader)`;
// the first error is returned. Expectation "a sequence".
template <class F>
auto read_array(Reader& reader, F&& read_one) -> Result<std::vector<typename decltype(read_one(reader))::value_type>> {
  using T = typename decltype(read_one(reader))::value_type;
  if (auto open = reader.begin_array("a sequence"); !open) return Unexpected(std::move(open).error());
  std::vector<T> out;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Unexpected(std::move(more).error());
    if (!*more) return out;
    auto one = read_one(reader);
    if (!one) return Unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
}

}  // namespace kiv_server::json
