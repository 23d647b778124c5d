/*
 * Gives the directory back-ends lookups on an entry, printable errors, escaping for filters and
 * DNs, and the text form of security identifiers. Lookups read the text map and fall back to one
 * shared empty list, so a caller can loop over an absent attribute without a check. The escaping
 * functions take raw values and are applied once, as the value is placed in a filter or DN. An
 * identifier goes from the entry's objectSid, binary value first, through a decoder that checks
 * the remaining length ahead of each read.
 */
#include "services/account/directory.hpp"

#include <fmt/format.h>

namespace kiv_server::services::account {

namespace {

// values() returns a reference, so the empty list must outlive the call; the static gives it that
// lifetime.
const std::vector<std::string>& no_directory_values() {
  static const std::vector<std::string> none;
  return none;
}

std::string_view io_kind_name(DirectoryIoError::Kind kind) {
  switch (kind) {
    case DirectoryIoError::Kind::Connect: return "Connect";
    case DirectoryIoError::Kind::Bind: return "Bind";
    case DirectoryIoError::Kind::Search: return "Search";
    case DirectoryIoError::Kind::Unbind: return "Unbind";
    case DirectoryIoError::Kind::Protocol: return "Protocol";
    case DirectoryIoError::Kind::UnexpectedEof: return "UnexpectedEof";
  }
  return "Protocol";
}

// Takes an unsigned char because a negative char would index kHex out of range. "(" is 0x28: the
// high half gives 2, the low half 8, so "\28" is appended.
void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::optional<std::string> DirectoryEntry::first(std::string_view attribute) const {
  const auto& v = values(attribute);
  if (v.empty()) return std::nullopt;
  return v.front();
}

const std::vector<std::string>& DirectoryEntry::values(std::string_view attribute) const {
  auto it = text.find(std::string(attribute));
  return it == text.end() ? no_directory_values() : it->second;
}

std::string DirectoryIoError::debug() const {
  if (kind == Kind::UnexpectedEof) {
    return fmt::format("Error {{ kind: UnexpectedEof, message: {} }}", debug_quoted(text));
  }
  return fmt::format("Ldap {{ kind: {}, code: {}, text: {} }}", io_kind_name(kind), code, debug_quoted(text));
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_filter_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so backslashes added here are not escaped again: "a*(b" becomes
  // "a\2A\28b".
  for (char c : value) {
    switch (c) {
      case '\\': case '(': case ')': case '*': case '\0':
        append_hex_escape(out, static_cast<unsigned char>(c));
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escape_dn_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\0') {
      append_hex_escape(out, 0);
      continue;
    }
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '=';
    bool leading = i == 0 && (c == ' ' || c == '#');
    bool trailing = i + 1 == value.size() && c == ' ';
    if (special || leading || trailing) out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string, AdError> sid_to_string(std::string_view bytes) {
  std::size_t pos = 0;
  auto short_read = [] {
    return base::Unexpected(
        AdError::io(DirectoryIoError{DirectoryIoError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"}));
  };
  auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };

  if (bytes.size() < 1) return short_read();
  unsigned revision = byte_at(pos++);
  if (revision != 1) return base::Unexpected(AdError::other("SID revision must be 1"));
  std::string out = fmt::format("S-{}", revision);

  if (bytes.size() < pos + 1) return short_read();
  unsigned count = byte_at(pos++);

  if (bytes.size() < pos + 6) return short_read();
  std::uint64_t authority = 0;
  // The authority is stored most significant byte first, unlike the sub-authorities below.
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | byte_at(pos++);
  out += fmt::format("-{}", authority);

  for (unsigned n = 0; n < count; ++n) {
    if (bytes.size() < pos + 4) return short_read();
    std::uint32_t sub = 0;
    // Sub-authorities are little-endian, so the bytes are read from the last to the first: 20 02
    // 00 00 gives 0x220, printed as 544.
    for (int i = 3; i >= 0; --i) sub = (sub << 8) | byte_at(pos + static_cast<std::size_t>(i));
    pos += 4;
    out += fmt::format("-{}", sub);
  }
  return out;
}

base::Result<std::string, AdError> get_object_sid(const DirectoryEntry& entry) {
  auto bin = entry.binary.find("objectSid");
  if (bin != entry.binary.end() && !bin->second.empty()) return sid_to_string(bin->second.front());
  const auto& text = entry.values("objectSid");
  // The text value is still the raw bytes, filed as text because they happened to be UTF-8; an
  // already printed "S-1-..." would fail the revision check on its "S".
  if (!text.empty()) return sid_to_string(text.front());
  return base::Unexpected(AdError::other("Object SID is not available in the entry"));
}

bool is_group_entry(const DirectoryEntry& entry) {
  for (const auto& v : entry.values("objectClass")) {
    if (v == "group") return true;
  }
  return false;
}

}  // namespace kiv_server::services::account
