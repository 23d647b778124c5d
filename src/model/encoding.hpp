#pragma once
// Field types shared by every persisted record, and the machinery that writes
// them as BSON (libbson) and JSON (nlohmann ordered_json) and reads them back
// from BSON.
//
// BSON forms keep the types exactly: int32 against int64, UTC datetimes,
// ObjectIds. JSON forms are compact, members in declaration order; an ObjectId
// is {"$oid":"<24 hex>"} and an instant {"$date":{"$numberLong":<ms>}}.
//
// Reading rules common to all records: keys are compared exactly; unknown keys
// are skipped with their values; a missing required key fails, naming the
// first one in declaration order; a record may also be given as an array of its
// field values in declaration order. Every function here works only on the
// values it is given and may run on any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <bson/bson.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kiv_server::model {

// ---------------------------------------------------------------------------
// Errors

// Why a stored document could not be read as a record. The text names the
// condition and, where there is one, the key ("missing field `locale`").
class DecodeError {
 public:
  enum class Kind { InvalidType, InvalidValue, InvalidLength, MissingField, DuplicateField, UnknownVariant };

  static DecodeError invalid_type(std::string_view found, std::string_view expected);
  static DecodeError invalid_value(std::string_view found, std::string_view expected);
  static DecodeError invalid_length(std::size_t length, std::string_view expected);
  static DecodeError missing_field(std::string_view key);
  static DecodeError duplicate_field(std::string_view key);
  static DecodeError unknown_variant(std::string_view text, std::span<const std::string_view> expected);

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

 private:
  DecodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using DecodeResult = base::Result<T, DecodeError>;

// What a reader does with a key that occurs twice in one document. Documents
// read from the database keep the later value (the driver's document view
// holds each key once); documents built in-process are refused.
enum class RepeatedKeys { KeepLast, Refuse };

// ---------------------------------------------------------------------------
// Field types

// Owning handle on a heap-allocated bson_t. Move-only.
class BsonDocument {
 public:
  BsonDocument();                          // an empty document
  explicit BsonDocument(bson_t* adopted);  // takes ownership of a bson_new()/bson_new_from_* result
  BsonDocument(BsonDocument&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonDocument& operator=(BsonDocument&& other) noexcept;
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;
  ~BsonDocument();

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }
  const bson_t& operator*() const { return *doc_; }
  // Canonical extended JSON: every value with its exact BSON type.
  std::string to_canonical_json() const;

 private:
  bson_t* doc_;  // owned; null only after a move
};

// 12-byte object identifier: 4 bytes of seconds since the epoch (big-endian),
// 5 bytes of machine and process, 3 bytes of a process-wide counter.
struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};

  // A new identifier from libbson's generator (thread-safe, process-wide counter).
  static ObjectId generate();
  // Exactly 24 hexadecimal digits of either case; anything else gives nothing.
  static std::optional<ObjectId> from_hex(std::string_view text);
  std::string to_hex() const;  // 24 lower-case digits
  bool operator==(const ObjectId&) const = default;
};

// An instant in UTC at millisecond precision: the precision of a BSON datetime.
using DateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The instant `t` with the part below one millisecond dropped (rounds toward
// the past, also before the epoch).
DateTime to_datetime(std::chrono::system_clock::time_point t);
DateTime now_datetime();

// Random 128-bit identifier. Text form: 36 lower-case characters, 8-4-4-4-12.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4, variant bits 10, drawn from the operating system's random source.
  static Uuid random();
  // Accepts the 36-character form (either case), the 32 digits without
  // hyphens, and the 36-character form after "urn:uuid:".
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

// Fills `out` from getrandom(2). Aborts only if the kernel refuses to supply
// randomness at all (no safe fallback exists).
void fill_random(std::span<std::uint8_t> out);

// Texts of an enumeration whose values are declared 0..N-1 in text order.
// Specialise with `static constexpr std::array<std::string_view, N> kTexts`,
// `static constexpr bool kTagged` (true: written as {"type": text}) and
// `static constexpr std::string_view kName`.
template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = requires { EnumTexts<E>::kTexts; };

template <TextEnum E>
constexpr std::string_view enum_text(E value) {
  return EnumTexts<E>::kTexts[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text`.
template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::kTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Compact JSON text of `value`: no white space, only the escapes JSON requires,
// non-ASCII written as UTF-8. Bytes that are not UTF-8 become U+FFFD.
std::string dump_json(const nlohmann::ordered_json& value);

// A JSON array of the records' objects: "[", the objects separated by ",", "]".
template <class R>
std::string to_json_array(std::span<const R> records) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& r : records) array.push_back(r.to_json_value());
  return dump_json(array);
}

// ---------------------------------------------------------------------------
// The building blocks of the records' readers and writers.
namespace codec {

using Status = std::optional<DecodeError>;  // nothing: the field was read

struct Field {
  std::string_view key;
  bool required;       // a document without the key fails
  bool array_default;  // an array that ends before it leaves the field as it was
};

struct Shape {
  std::string_view name;  // "Group": descriptions are "struct Group", "struct Group with 3 elements"
  std::span<const Field> fields;
};

// Where a record's value comes from: a whole document or one element.
struct Input {
  const bson_t* doc = nullptr;
  const bson_iter_t* element = nullptr;
};

// Called once per field that is present, with the iterator on its value.
using FieldReader = std::function<Status(std::size_t index, const bson_iter_t& value)>;

// Reads a record's fields from a document, an array or (as an empty document)
// one of the values that have an extended-document form.
Status read_record(Input in, const Shape& shape, RepeatedKeys keys, const FieldReader& read_field);

Status read(const bson_iter_t& v, ObjectId& out, RepeatedKeys keys);
Status read(const bson_iter_t& v, DateTime& out, RepeatedKeys keys);
Status read(const bson_iter_t& v, std::string& out, RepeatedKeys keys);
Status read(const bson_iter_t& v, Uuid& out, RepeatedKeys keys);
Status read(const bson_iter_t& v, std::int32_t& out, RepeatedKeys keys);
Status read(const bson_iter_t& v, std::int64_t& out, RepeatedKeys keys);
Status read(const bson_iter_t& v, bool& out, RepeatedKeys keys);

// Enumerations: a text enumeration is a string (or a document of one key that
// is a text); a tagged one a document (or array) holding "type".
Status read_text_enum(const bson_iter_t& v, std::span<const std::string_view> texts, std::size_t& index);
Status read_tagged_enum(const bson_iter_t& v, std::string_view name, std::span<const std::string_view> texts,
                        RepeatedKeys keys, std::size_t& index);

template <TextEnum E>
Status read(const bson_iter_t& v, E& out, RepeatedKeys keys) {
  std::size_t index = 0;
  Status st = EnumTexts<E>::kTagged ? read_tagged_enum(v, EnumTexts<E>::kName, EnumTexts<E>::kTexts, keys, index)
                                    : read_text_enum(v, EnumTexts<E>::kTexts, index);
  if (!st) out = static_cast<E>(index);
  return st;
}

template <class R>
concept Record = requires(const bson_iter_t& v, RepeatedKeys k) {
  { R::from_bson_value(v, k) } -> std::same_as<DecodeResult<R>>;
};

template <Record R>
Status read(const bson_iter_t& v, R& out, RepeatedKeys keys) {
  auto r = R::from_bson_value(v, keys);
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return std::nullopt;
}

// Null reads as absent.
template <class T>
Status read(const bson_iter_t& v, std::optional<T>& out, RepeatedKeys keys) {
  if (bson_iter_type(&v) == BSON_TYPE_NULL) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto st = read(v, value, keys)) return st;
  out = std::move(value);
  return std::nullopt;
}

// Runs read_record and turns its outcome into the record or the error.
template <class R, class F>
DecodeResult<R> decode(Input in, const Shape& shape, RepeatedKeys keys, R record, F&& read_field) {
  Status st = read_record(in, shape, keys, [&](std::size_t i, const bson_iter_t& v) { return read_field(record, i, v); });
  if (st) return base::Unexpected(std::move(*st));
  return record;
}

void append(bson_t* doc, std::string_view key, const ObjectId& v);
void append(bson_t* doc, std::string_view key, DateTime v);
void append(bson_t* doc, std::string_view key, std::string_view v);
void append(bson_t* doc, std::string_view key, const Uuid& v);
void append(bson_t* doc, std::string_view key, std::int32_t v);
void append(bson_t* doc, std::string_view key, std::int64_t v);
void append(bson_t* doc, std::string_view key, bool v);
void append_null(bson_t* doc, std::string_view key);
void append_tagged(bson_t* doc, std::string_view key, std::string_view text);

template <TextEnum E>
void append(bson_t* doc, std::string_view key, E v) {
  if constexpr (EnumTexts<E>::kTagged) {
    append_tagged(doc, key, enum_text(v));
  } else {
    append(doc, key, enum_text(v));
  }
}

// Nested records append their fields into a sub-document.
template <class R>
  requires requires(const R& r, bson_t* d) { r.append_fields(d); }
void append(bson_t* doc, std::string_view key, const R& v) {
  bson_t child;
  bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &child);
  v.append_fields(&child);
  bson_append_document_end(doc, &child);
}

// An absent value writes no key.
template <class T>
void append(bson_t* doc, std::string_view key, const std::optional<T>& v) {
  if (v) append(doc, key, *v);
}

// An absent value writes the key with null.
template <class T>
void append_or_null(bson_t* doc, std::string_view key, const std::optional<T>& v) {
  if (v) {
    append(doc, key, *v);
  } else {
    append_null(doc, key);
  }
}

nlohmann::ordered_json json_value(const ObjectId& v);
nlohmann::ordered_json json_value(DateTime v);
nlohmann::ordered_json json_value(const Uuid& v);
inline nlohmann::ordered_json json_value(const std::string& v) { return v; }
inline nlohmann::ordered_json json_value(std::int32_t v) { return v; }
inline nlohmann::ordered_json json_value(std::int64_t v) { return v; }
inline nlohmann::ordered_json json_value(bool v) { return v; }

template <TextEnum E>
nlohmann::ordered_json json_value(E v) {
  if constexpr (EnumTexts<E>::kTagged) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["type"] = std::string(enum_text(v));
    return o;
  } else {
    return std::string(enum_text(v));
  }
}

template <class R>
  requires requires(const R& r) { r.to_json_value(); }
nlohmann::ordered_json json_value(const R& v) {
  return v.to_json_value();
}

// Member writers for a JSON object under construction.
template <class T>
void put(nlohmann::ordered_json& obj, const char* key, const T& v) {
  obj[key] = json_value(v);
}
template <class T>
void put(nlohmann::ordered_json& obj, const char* key, const std::optional<T>& v) {
  if (v) obj[key] = json_value(*v);
}
template <class T>
void put_or_null(nlohmann::ordered_json& obj, const char* key, const std::optional<T>& v) {
  obj[key] = v ? json_value(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace codec
}  // namespace kiv_server::model

template <>
struct fmt::formatter<kiv_server::model::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const kiv_server::model::DecodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
