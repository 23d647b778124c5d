/*
 * Converts BSON into record members and back, and gives the JSON forms of ids, instants and UUIDs.
 * read_record looks at the input's type and walks it by key or by position, handing each matching
 * element to the caller's field reader; the typed read overloads check and convert one value. An
 * empty Status means success, and the first error ends the walk, so a record may be partly filled
 * when an error comes back. Nothing is shared between calls: iterators are copied freely, and text
 * views point into the document, which must outlive them.
 */
#include "model/record_codec.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "base/utf8.hpp"

namespace kiv_server::model {

// ---------------------------------------------------------------------------
// DecodeError

DecodeError DecodeError::invalid_type(std::string_view found, std::string_view expected) {
  return {Kind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected)};
}

DecodeError DecodeError::invalid_value(std::string_view found, std::string_view expected) {
  return {Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected)};
}

DecodeError DecodeError::invalid_length(std::size_t length, std::string_view expected) {
  return {Kind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected)};
}

DecodeError DecodeError::missing_field(std::string_view key) {
  return {Kind::MissingField, fmt::format("missing field `{}`", key)};
}

DecodeError DecodeError::duplicate_field(std::string_view key) {
  return {Kind::DuplicateField, fmt::format("duplicate field `{}`", key)};
}

DecodeError DecodeError::unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  // "expected `A`", "expected `A` or `B`", "expected one of `A`, `B`, `C`"
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += expected.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return {Kind::UnknownVariant,
          fmt::format("unknown variant `{}`, expected {}{}", text, expected.size() > 2 ? "one of " : "", list)};
}
// Indent -1 gives one compact line and non-ASCII text stays unescaped. With `replace`, invalid
// UTF-8 becomes U+FFFD, where the library's default would throw.
std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The first element clears the flag even when it is empty text, so each later one gets its comma.
// A refused comma keeps the element itself from being appended.
bool JsonArrayText::add(std::string_view element) {
  const bool first = std::exchange(empty_, false);
  return (first || append(",")) && append(element);
}

// Callable only on an rvalue because it moves the text out; the builder is spent afterwards.
std::string JsonArrayText::done() && {
  // A refusal here has been recorded with the charge: the request is answered 503.
  (void)append("]");
  return std::move(text_);
}

// Charges memory, not length: only growth of the string's capacity counts. If an append raises the
// capacity from 30 to 60, 30 is charged; one that fits into the spare room costs nothing. The text
// is already in place when a charge is refused, so false means stop, not that nothing was added.
bool JsonArrayText::append(std::string_view text) {
  const std::size_t had = text_.capacity();
  text_ += text;
  return text_.capacity() == had || base::charge_building(text_.capacity() - had);
}

// ---------------------------------------------------------------------------
// codec

namespace codec {
namespace record_codec_detail {

std::string_view element_key(const bson_iter_t& it) { return {bson_iter_key(&it), bson_iter_key_len(&it)}; }

// For UTF8 elements only. The length comes from the element, so text behind an embedded NUL is
// kept.
std::string_view utf8(const bson_iter_t& it) {
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

// Bytes of a binary value, of any subtype.
std::string_view binary(const bson_iter_t& it) {
  bson_subtype_t subtype;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  return {reinterpret_cast<const char*>(data), len};
}

// How an unexpected value is named in an error.
std::string describe(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return fmt::format("floating point `{}`", bson_iter_double(&it));
    // The debug format quotes and escapes the text, so line breaks or quotes inside it can't blur
    // the message.
    case BSON_TYPE_UTF8: return fmt::format("string {:?}", utf8(it));
    case BSON_TYPE_DOCUMENT:
      return "map";
    case BSON_TYPE_ARRAY:
      return "sequence";
    case BSON_TYPE_BINARY:
      return "bytes";
    case BSON_TYPE_OID:
      return "ObjectId";
    case BSON_TYPE_BOOL:
      return fmt::format("boolean `{}`", bson_iter_bool(&it));
    case BSON_TYPE_DATE_TIME:
      return "datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
      return fmt::format("integer `{}`", bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return fmt::format("integer `{}`", bson_iter_int64(&it));
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_REGEX:
      return "regular expression";
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScript code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    default:
      return "other BSON value";
  }
}

Status wrong(const bson_iter_t& it, std::string_view expected) {
  return DecodeError::invalid_type(describe(it), expected);
}

// After bson_iter_next returned false: whether it stopped on malformed bytes
// rather than at the end.
Status check_end(const bson_iter_t& it) {
  if (it.err_off != 0) return DecodeError::invalid_value("malformed BSON", "a well-formed document");
  return std::nullopt;
}

// The only element of the document at `it`, if it has exactly one.
bool single_child(const bson_iter_t& it, bson_iter_t& child) {
  // Works on documents and arrays alike. `child` is assigned before the second step moves `probe`
  // on, so it is also written when a second element then makes the result false; use it only after
  // true.
  bson_iter_t probe;
  if (!bson_iter_recurse(&it, &probe) || !bson_iter_next(&probe)) return false;
  child = probe;
  return !bson_iter_next(&probe);
}

// Positions `found` on the last element named `key` at or after `from`.
void last_with_key(const bson_iter_t& from, std::string_view key, bson_iter_t& found) {
  // `from` must already stand on an element with this key, since it is the answer when no later
  // one matches. Scanning a copy leaves the caller's own walk where it was.
  found = from;
  bson_iter_t scan = from;
  while (bson_iter_next(&scan)) {
    if (element_key(scan) == key) found = scan;
  }
}

// Reads by key, in the document's order. With KeepLast, {a: 1, b: 2, a: 3} reads a as 3 at its
// first occurrence, then b, and skips the second a, so no field is read twice. With Refuse the
// same document fails at the second a, after a = 1 and b = 2 have been read.
Status read_fields(const bson_iter_t& first, const Shape& shape, RepeatedKeys keys, const FieldReader& read_field) {
  // `first` stands before the first element, as bson_iter_init and bson_iter_recurse leave it; the
  // loop's first step moves onto that element.
  bson_iter_t children = first;
  std::vector<bool> seen(shape.fields.size(), false);
  while (bson_iter_next(&children)) {
    const std::string_view key = element_key(children);
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index].key != key) ++index;
    if (index == shape.fields.size()) continue;  // unknown key: skipped with its value
    if (seen[index]) {
      if (keys == RepeatedKeys::Refuse) return DecodeError::duplicate_field(key);
      continue;  // its last occurrence has been read already
    }
    seen[index] = true;
    bson_iter_t value = children;
    if (keys == RepeatedKeys::KeepLast) last_with_key(children, key, value);
    if (auto st = read_field(index, value)) return st;
  }
  // Checked before the missing fields: a document broken off halfway is reported as malformed, not
  // as lacking the keys behind the break.
  if (auto st = check_end(children)) return st;
  // Absent fields that aren't required are passed over without a call to the reader, so their
  // members keep the values they had.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].required) return DecodeError::missing_field(shape.fields[i].key);
  }
  return std::nullopt;
}

// Reads by position: element i goes to field i and the element keys are never looked at, so the
// order of the shape's fields is part of the format.
Status read_elements(const bson_iter_t& first, const Shape& shape, const FieldReader& read_field) {
  bson_iter_t elements = first;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (bson_iter_next(&elements)) {
      if (auto st = read_field(i, elements)) return st;
      continue;
    }
    if (auto st = check_end(elements)) return st;
    // The array ended at field i, which is fine only if each remaining field has an array default.
    // The reported length is the position of the first one without: an OrvoId array of three
    // elements passes user_id, stops at _last_seen and says "invalid length 4, expected struct
    // OrvoId with 5 elements".
    for (std::size_t k = i; k < shape.fields.size(); ++k) {
      if (!shape.fields[k].array_default) {
        return DecodeError::invalid_length(
            k, fmt::format("struct {} with {} elements", shape.name, shape.fields.size()));
      }
    }
    break;
  }
  return std::nullopt;  // elements after the last field are ignored
}

}  // namespace record_codec_detail

// The input is either a whole document or one element. `in.element` is dereferenced unchecked when
// `in.doc` is null, so one of the two must be set.
Status read_record(Input in, const Shape& shape, RepeatedKeys keys, const FieldReader& read_field) {
  bson_iter_t children;
  if (in.doc != nullptr) {
    if (!bson_iter_init(&children, in.doc)) return DecodeError::invalid_value("corrupt document", "a BSON document");
    return record_codec_detail::read_fields(children, shape, keys, read_field);
  }
  const bson_iter_t& v = *in.element;
  switch (bson_iter_type(&v)) {
    case BSON_TYPE_DOCUMENT:
      if (!bson_iter_recurse(&v, &children)) return DecodeError::invalid_value("corrupt document", "a BSON document");
      return record_codec_detail::read_fields(children, shape, keys, read_field);
    case BSON_TYPE_ARRAY:
      if (!bson_iter_recurse(&v, &children)) return DecodeError::invalid_value("corrupt array", "a BSON array");
      return record_codec_detail::read_elements(children, shape, read_field);
    case BSON_TYPE_OID:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_REGEX:
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE:
    case BSON_TYPE_SYMBOL: {
      // Read as their extended documents ({"$oid": ...} and the like), whose
      // keys match no field of any record.
      for (const auto& f : shape.fields) {
        if (f.required) return DecodeError::missing_field(f.key);
      }
      return std::nullopt;
    }
    default: return record_codec_detail::wrong(v, fmt::format("struct {}", shape.name));
  }
}

// Takes the native type or a document whose single member is "$oid" with hexadecimal text. `out`
// is written only on success. The unnamed parameter keeps the signature uniform; a repeated key
// has no meaning here.
Status read(const bson_iter_t& v, ObjectId& out, RepeatedKeys) {
  constexpr std::string_view kExpected = "an ObjectId";
  if (bson_iter_type(&v) == BSON_TYPE_OID) {
    const bson_oid_t* oid = bson_iter_oid(&v);
    std::copy(std::begin(oid->bytes), std::end(oid->bytes), out.bytes.begin());
    return std::nullopt;
  }
  bson_iter_t child;
  // The order of the conditions matters: single_child fills `child`, which element_key then reads.
  if (bson_iter_type(&v) == BSON_TYPE_DOCUMENT && record_codec_detail::single_child(v, child) &&
      record_codec_detail::element_key(child) == "$oid") {
    // From here on the value counts as an id, so errors name the inner value and not the
    // surrounding map.
    if (bson_iter_type(&child) != BSON_TYPE_UTF8)
      return record_codec_detail::wrong(child, "an ObjectId hexadecimal string");
    auto parsed = ObjectId::from_hex(record_codec_detail::utf8(child));
    if (!parsed) {
      return DecodeError::invalid_value(fmt::format("string {:?}", record_codec_detail::utf8(child)),
                                        "24 hexadecimal digits");
    }
    out = *parsed;
    return std::nullopt;
  }
  return record_codec_detail::wrong(v, kExpected);
}

// Takes the native type or {"$date": {"$numberLong": n}} with n stored as int64, the shape
// json_value gives. An int32 or a decimal string in place of n is refused. Counts below zero are
// instants before the epoch.
Status read(const bson_iter_t& v, DateTime& out, RepeatedKeys) {
  constexpr std::string_view kExpected = "a datetime";
  if (bson_iter_type(&v) == BSON_TYPE_DATE_TIME) {
    out = DateTime(std::chrono::milliseconds(bson_iter_date_time(&v)));
    return std::nullopt;
  }
  bson_iter_t date;
  bson_iter_t count;
  if (bson_iter_type(&v) == BSON_TYPE_DOCUMENT && record_codec_detail::single_child(v, date) &&
      record_codec_detail::element_key(date) == "$date" && bson_iter_type(&date) == BSON_TYPE_DOCUMENT &&
      record_codec_detail::single_child(date, count) && record_codec_detail::element_key(count) == "$numberLong") {
    if (bson_iter_type(&count) != BSON_TYPE_INT64)
      return record_codec_detail::wrong(count, "a millisecond count as int64");
    out = DateTime(std::chrono::milliseconds(bson_iter_int64(&count)));
    return std::nullopt;
  }
  return record_codec_detail::wrong(v, kExpected);
}

namespace record_codec_detail {

// The text of a string, or of binary data holding UTF-8. A string may hold
// NUL as C0 80, as texts stored in BSON have always been read; binary data
// must be plain UTF-8, where C0 80 is no character.
Status text_of(const bson_iter_t& v, std::string_view expected, std::string_view& out) {
  // The view is set before the check, so after an error it holds the refused bytes; callers look
  // at the Status first.
  base::Utf8Nul nul = base::Utf8Nul::AllowedAlsoAsC080;
  switch (bson_iter_type(&v)) {
    case BSON_TYPE_UTF8: out = utf8(v); break;
    case BSON_TYPE_BINARY:
      out = binary(v);
      nul = base::Utf8Nul::Allowed;
      break;
    default: return wrong(v, expected);
  }
  if (!base::is_utf8(out, nul)) return DecodeError::invalid_value("bytes", "UTF-8 text");
  return std::nullopt;
}

}  // namespace record_codec_detail

Status read(const bson_iter_t& v, std::string& out, RepeatedKeys) {
  std::string_view text;
  if (auto st = record_codec_detail::text_of(v, "a string", text)) return st;
  // Copies, because the view ends with the document while the record lives on.
  out.assign(text);
  return std::nullopt;
}

// Text goes through Uuid::parse and may take any form that accepts. Binary data is judged by its
// length alone, whatever its subtype, and its 16 bytes are taken in stored order.
Status read(const bson_iter_t& v, Uuid& out, RepeatedKeys) {
  if (bson_iter_type(&v) == BSON_TYPE_UTF8) {
    auto parsed = Uuid::parse(record_codec_detail::utf8(v));
    if (!parsed) return DecodeError::invalid_value(record_codec_detail::describe(v), "a UUID");
    out = *parsed;
    return std::nullopt;
  }
  if (bson_iter_type(&v) == BSON_TYPE_BINARY) {
    std::string_view bytes = record_codec_detail::binary(v);
    if (bytes.size() != out.bytes.size()) {
      return DecodeError::invalid_length(bytes.size(), "16 bytes of a UUID");
    }
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    return std::nullopt;
  }
  return record_codec_detail::wrong(v, "a UUID");
}

// An int64 is accepted if its value fits: 2147483647 is read, 2147483648 is an invalid value
// rather than being cut down. A double is refused even when it is whole, such as 5.0.
Status read(const bson_iter_t& v, std::int32_t& out, RepeatedKeys) {
  if (bson_iter_type(&v) == BSON_TYPE_INT32) {
    out = bson_iter_int32(&v);
    return std::nullopt;
  }
  if (bson_iter_type(&v) == BSON_TYPE_INT64) {
    const std::int64_t wide = bson_iter_int64(&v);
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
      return DecodeError::invalid_value(record_codec_detail::describe(v), "a 32-bit integer");
    }
    out = static_cast<std::int32_t>(wide);
    return std::nullopt;
  }
  return record_codec_detail::wrong(v, "a 32-bit integer");
}

Status read(const bson_iter_t& v, std::int64_t& out, RepeatedKeys) {
  if (bson_iter_type(&v) == BSON_TYPE_INT64) {
    out = bson_iter_int64(&v);
    return std::nullopt;
  }
  // Widening loses nothing, so no range check is needed in this direction.
  if (bson_iter_type(&v) == BSON_TYPE_INT32) {
    out = bson_iter_int32(&v);
    return std::nullopt;
  }
  return record_codec_detail::wrong(v, "a 64-bit integer");
}

// No number stands in for a boolean: an int32 of 1 is a type error.
Status read(const bson_iter_t& v, bool& out, RepeatedKeys) {
  if (bson_iter_type(&v) != BSON_TYPE_BOOL) return record_codec_detail::wrong(v, "a boolean");
  out = bson_iter_bool(&v);
  return std::nullopt;
}

namespace record_codec_detail {

// Compares exact bytes, so case counts. The result is the position in `texts`, which makes the
// order of that list significant; `index` is untouched when nothing matches.
Status match(std::string_view text, std::span<const std::string_view> texts, std::size_t& index) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      index = i;
      return std::nullopt;
    }
  }
  return DecodeError::unknown_variant(text, texts);
}

}  // namespace record_codec_detail

// Takes the variant as plain text, "A", or as a map with that one key, {"A": ...}. An empty map or
// one with two keys is a type error.
Status read_text_enum(const bson_iter_t& v, std::span<const std::string_view> texts, std::size_t& index) {
  constexpr std::string_view kExpected = "enum variant";
  if (bson_iter_type(&v) == BSON_TYPE_UTF8) {
    std::string_view text;
    if (auto st = record_codec_detail::text_of(v, kExpected, text)) return st;
    return record_codec_detail::match(text, texts, index);
  }
  if (bson_iter_type(&v) == BSON_TYPE_DOCUMENT) {
    bson_iter_t only;
    if (!record_codec_detail::single_child(v, only))
      return record_codec_detail::wrong(v, "a map of exactly one variant");
    return record_codec_detail::match(record_codec_detail::element_key(only), texts,
                                      index);  // the value under the key is dropped
  }
  return record_codec_detail::wrong(v, kExpected);
}

// Finds the variant under the key "type" of a document, wherever it stands, or in the first
// element of an array. The result is an index into `texts`, as in read_text_enum.
Status read_tagged_enum(const bson_iter_t& v, std::string_view name, std::span<const std::string_view> texts,
                        RepeatedKeys keys, std::size_t& index) {
  constexpr std::string_view kTag = "type";
  bson_iter_t children;
  if (bson_iter_type(&v) == BSON_TYPE_ARRAY) {
    // An empty array counts as a missing tag; elements behind the first are never visited.
    if (!bson_iter_recurse(&v, &children) || !bson_iter_next(&children)) return DecodeError::missing_field(kTag);
    std::string_view text;
    if (auto st = record_codec_detail::text_of(children, "variant identifier", text)) return st;
    return record_codec_detail::match(text, texts, index);
  }
  if (bson_iter_type(&v) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&v, &children)) {
    return record_codec_detail::wrong(v, fmt::format("internally tagged enum {}", name));
  }
  bool seen = false;
  while (bson_iter_next(&children)) {
    if (record_codec_detail::element_key(children) != kTag) continue;  // other members are ignored
    // The rule for repeated keys matches read_fields: Refuse fails at the second tag, KeepLast has
    // already read the last one while standing on the first.
    if (seen) {
      if (keys == RepeatedKeys::Refuse) return DecodeError::duplicate_field(kTag);
      continue;
    }
    seen = true;
    bson_iter_t value = children;
    if (keys == RepeatedKeys::KeepLast) record_codec_detail::last_with_key(children, kTag, value);
    std::string_view text;
    if (auto st = record_codec_detail::text_of(value, "variant identifier", text)) return st;
    // Success doesn't return yet: the rest of the document is still walked to find a repeated tag
    // or malformed bytes. `index` may therefore be set although the call ends in an error.
    if (auto st = record_codec_detail::match(text, texts, index)) return st;
  }
  if (auto st = record_codec_detail::check_end(children)) return st;
  if (!seen) return DecodeError::missing_field(kTag);
  return std::nullopt;
}

// This and the other appends pass the key's length explicitly, because a string_view need not end
// in NUL.
void append(bson_t* doc, std::string_view key, const ObjectId& v) {
  bson_oid_t oid;
  std::copy(v.bytes.begin(), v.bytes.end(), std::begin(oid.bytes));
  bson_append_oid(doc, key.data(), static_cast<int>(key.size()), &oid);
}

void append(bson_t* doc, std::string_view key, DateTime v) {
  bson_append_date_time(doc, key.data(), static_cast<int>(key.size()), v.time_since_epoch().count());
}

// The explicit value length keeps embedded NULs, which a length taken from the terminator would
// cut off.
void append(bson_t* doc, std::string_view key, std::string_view v) {
  bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), v.data(), static_cast<int>(v.size()));
}

// Stored as text, though the reader also takes 16 raw bytes. The temporary string lives until the
// call returns, long enough for the view on it.
void append(bson_t* doc, std::string_view key, const Uuid& v) { append(doc, key, std::string_view(v.to_string())); }

void append(bson_t* doc, std::string_view key, std::int32_t v) {
  bson_append_int32(doc, key.data(), static_cast<int>(key.size()), v);
}

void append(bson_t* doc, std::string_view key, std::int64_t v) {
  bson_append_int64(doc, key.data(), static_cast<int>(key.size()), v);
}

// A char pointer converts to bool ahead of std::string_view, so pass texts as string_view to reach
// the text overload.
void append(bson_t* doc, std::string_view key, bool v) {
  bson_append_bool(doc, key.data(), static_cast<int>(key.size()), v);
}

void append_null(bson_t* doc, std::string_view key) {
  bson_append_null(doc, key.data(), static_cast<int>(key.size()));
}

// Writes {key: {"type": text}}, the document form read_tagged_enum reads. Between begin and end
// only `child` may be appended to; the end call completes the nested document inside `doc`.
void append_tagged(bson_t* doc, std::string_view key, std::string_view text) {
  bson_t child;
  bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &child);
  append(&child, "type", text);
  bson_append_document_end(doc, &child);
}

// The same one-member shape that the ObjectId reader accepts beside the native type.
nlohmann::ordered_json json_value(const ObjectId& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["$oid"] = v.to_hex();
  return o;
}

// The count is a JSON number, not a string: 1500 ms after the epoch gives
// {"$date":{"$numberLong":1500}}. Quoting it would produce a form the DateTime reader refuses.
nlohmann::ordered_json json_value(DateTime v) {
  nlohmann::ordered_json count = nlohmann::ordered_json::object();
  count["$numberLong"] = static_cast<std::int64_t>(v.time_since_epoch().count());
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["$date"] = std::move(count);
  return o;
}

nlohmann::ordered_json json_value(const Uuid& v) { return v.to_string(); }

}  // namespace codec
}  // namespace kiv_server::model
