/*
 * Binds the reader's primitives to the expectation texts used in errors, and builds the optional
 * forms by passing the plain ones to `read_optional`, which tries null first and calls them only
 * when there is none.
 */
#include "json/values.hpp"

#include "json/record.hpp"

namespace kiv_server::json {

Result<std::string> read_string(Reader& reader) { return reader.read_string("a string"); }

Result<std::optional<std::string>> read_optional_string(Reader& reader) {
  return read_optional(reader, [](Reader& r) { return read_string(r); });
}

Result<std::filesystem::path> read_path(Reader& reader) {
  auto text = reader.read_string("path string");
  if (!text) return Unexpected(std::move(text).error());
  return std::filesystem::path(std::move(*text));
}

Result<std::optional<std::filesystem::path>> read_optional_path(Reader& reader) {
  return read_optional(reader, [](Reader& r) { return read_path(r); });
}

Result<bool> read_bool(Reader& reader) { return reader.read_bool("a boolean"); }

}  // namespace kiv_server::json
