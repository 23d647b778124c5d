#pragma once
// The JSON configuration file: one Config document, as an object of its 24
// members (any order, unknown members skipped, nine required) or as an array
// of all 24 values in declaration order; nothing but white space after it.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/reader.hpp"

namespace kiv_server::config {

// Reads a Config from the reader positioned at the start of the file's text.
// log_level is set to info (the file has no member for it); no other default
// is applied. Expectations "struct Config" and "struct Config with 24 elements".
json::Result<Config> read_config(json::Reader& reader);
// The members of the object form, from just after its opening brace; consumes
// the closing brace.
json::Result<Config> read_config_object(json::Reader& reader);
// The 24 elements of the array form, from just after its opening bracket;
// stops before the closing bracket.
json::Result<Config> read_config_array(json::Reader& reader);

// A whole configuration file's text as a Config.
json::Result<Config> read_config_text(std::string_view text);

// The members of a configuration file that the loader merges into the
// configuration built from the command line; the file's other members are
// read (the document must be valid as a whole) and dropped.
struct FileMembers {
  StartupMode mode = StartupMode::Cloud;
  std::optional<std::string> cert_path{};
  std::optional<std::string> pkey_path{};
  std::optional<std::string> twilio_ident{};
  std::optional<std::string> twilio_secret{};  // secret: never log
  std::optional<std::string> keen_project_id{};
  std::optional<std::string> keen_api_key{};  // secret: never log
  std::optional<Duration> keen_update_interval{};

  friend bool operator==(const FileMembers&, const FileMembers&) = default;
};

// Reads a whole configuration file's text and keeps the members the loader
// takes; the error is the JSON reader's, e.g. "missing field `mode` at line 1
// column 2".
json::Result<FileMembers> read_config_file_members(std::string_view text);

}  // namespace kiv_server::config
