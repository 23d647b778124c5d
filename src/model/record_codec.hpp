#pragma once
// The record codec: one list of a record's fields drives its BSON writer
// (libbson), its BSON reader and its JSON writer (nlohmann ordered_json).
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
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <bson/bson.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_charge.hpp"
#include "base/display.hpp"
#include "base/result.hpp"
#include "model/field_types.hpp"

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
// Enumerations and JSON text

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


// ---------------------------------------------------------------------------
// The field trait of a persisted record: one list of its fields drives its
// BSON writer, its BSON reader and its JSON writer, in declaration order.
// Specialise it after the record's definition:
//
//   template <> struct RecordFields<Role> {
//     static constexpr std::string_view kName = "Role";   // as errors name the record
//     static constexpr auto kFields = std::tuple{codec::field<&Role::id>("_id"), codec::field<&Role::name>("name")};
//   };
//
// and the record has to_bson, from_bson, from_bson_value, to_json_value and
// to_json (below), and may be nested in another record as a sub-document.
template <class R>
struct RecordFields;

template <class R>
concept FieldRecord = requires {
  RecordFields<R>::kName;
  RecordFields<R>::kFields;
};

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

// Record readers and writers driven by a field list (defined below).
template <class R, class... F>
void append_fields(bson_t* doc, const R& r, const std::tuple<F...>& defs);
template <class R, class... F>
nlohmann::ordered_json to_json_object(const R& r, const std::tuple<F...>& defs);
template <class R, class... F>
DecodeResult<R> decode_fields(Input in, std::string_view name, const std::tuple<F...>& defs, RepeatedKeys keys);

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

template <FieldRecord R>
Status read(const bson_iter_t& v, R& out, RepeatedKeys keys) {
  auto r = decode_fields<R>({nullptr, &v}, RecordFields<R>::kName, RecordFields<R>::kFields, keys);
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

void append(bson_t* doc, std::string_view key, const ObjectId& v);
void append(bson_t* doc, std::string_view key, DateTime v);
void append(bson_t* doc, std::string_view key, std::string_view v);
inline void append(bson_t* doc, std::string_view key, const std::string& v) { append(doc, key, std::string_view(v)); }
// A C string (a literal) is a text: without this overload the pointer would
// convert to bool and be written as true.
inline void append(bson_t* doc, std::string_view key, const char* v) { append(doc, key, std::string_view(v)); }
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
template <FieldRecord R>
void append(bson_t* doc, std::string_view key, const R& v) {
  bson_t child;
  bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &child);
  append_fields(&child, v, RecordFields<R>::kFields);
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
inline nlohmann::ordered_json json_value(const char* v) { return std::string(v); }  // not the bool overload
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

template <FieldRecord R>
nlohmann::ordered_json json_value(const R& v) {
  return to_json_object(v, RecordFields<R>::kFields);
}

// Values with a JSON writer of their own (the account records).
template <class R>
  requires(!FieldRecord<R>) && requires(const R& r) { r.to_json_value(); }
nlohmann::ordered_json json_value(const R& v) {
  return v.to_json_value();
}

template <class T>
nlohmann::ordered_json json_value(const std::vector<T>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& item : list) array.push_back(json_value(item));
  return array;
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

// ---------------------------------------------------------------------------
// Field tables: one list of a record's fields drives its BSON writer, its BSON
// reader and its JSON writer, in declaration order.

enum class Presence {
  Required,           // always written; a document without it fails
  Defaulted,          // always written; missing (or past the end of an array) keeps the member's default
  Optional,           // absent writes no key; missing or null reads absent
  OptionalDefaulted,  // as Optional; an array may also end before it
  OptionalNull,       // as Optional, but absent writes the key with null
};

template <auto Member>
struct FieldDef {
  std::string_view key;
  Presence presence;
};

template <auto M>
constexpr auto member_of(const FieldDef<M>&) {
  return M;
}

template <auto Member>
constexpr FieldDef<Member> field(std::string_view key, Presence presence = Presence::Required) {
  return {key, presence};
}

template <class... F>
constexpr std::array<Field, sizeof...(F)> shape_fields(const std::tuple<F...>& defs) {
  return std::apply(
      [](const auto&... f) {
        return std::array<Field, sizeof...(F)>{
            Field{f.key, f.presence == Presence::Required,
                  f.presence == Presence::Defaulted || f.presence == Presence::OptionalDefaulted}...};
      },
      defs);
}

template <class R, auto M>
void append_def(bson_t* doc, const R& r, const FieldDef<M>& f) {
  if constexpr (requires { (r.*M).has_value(); }) {
    if (f.presence == Presence::OptionalNull) return append_or_null(doc, f.key, r.*M);
  }
  append(doc, f.key, r.*M);
}

template <class R, class... F>
void append_fields(bson_t* doc, const R& r, const std::tuple<F...>& defs) {
  std::apply([&](const auto&... f) { (append_def(doc, r, f), ...); }, defs);
}

template <class R, class... F>
BsonDocument to_document(const R& r, const std::tuple<F...>& defs) {
  BsonDocument doc;
  append_fields(doc.get(), r, defs);
  return doc;
}

template <class R, auto M>
void put_def(nlohmann::ordered_json& obj, const R& r, const FieldDef<M>& f) {
  const std::string key(f.key);
  if constexpr (requires { (r.*M).has_value(); }) {
    if (f.presence == Presence::OptionalNull) return put_or_null(obj, key.c_str(), r.*M);
  }
  put(obj, key.c_str(), r.*M);
}

template <class R, class... F>
nlohmann::ordered_json to_json_object(const R& r, const std::tuple<F...>& defs) {
  auto obj = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { (put_def(obj, r, f), ...); }, defs);
  return obj;
}

// Reads a record of type R (value-initialised first, so that defaulted
// members keep their defaults) described by `defs`.
template <class R, class... F>
DecodeResult<R> decode_fields(Input in, std::string_view name, const std::tuple<F...>& defs, RepeatedKeys keys) {
  const auto fields = shape_fields(defs);
  const Shape shape{name, fields};
  R record{};
  Status st = read_record(in, shape, keys, [&](std::size_t i, const bson_iter_t& v) {
    Status out;
    std::size_t k = 0;
    std::apply([&](const auto&... f) { ((k++ == i ? (out = read(v, record.*(member_of(f)), keys), 0) : 0), ...); },
               defs);
    return out;
  });
  if (st) return base::Unexpected(std::move(*st));
  return record;
}

}  // namespace codec

// The BSON document of a record, keys in field order.
template <FieldRecord R>
BsonDocument to_bson(const R& r) {
  return codec::to_document(r, RecordFields<R>::kFields);
}

// Reads a record from a whole document.
template <FieldRecord R>
DecodeResult<R> from_bson(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast) {
  return codec::decode_fields<R>({&doc, nullptr}, RecordFields<R>::kName, RecordFields<R>::kFields, keys);
}

// Reads a record from one value: a document, an array of the field values in
// field order, or one of the values with an extended-document form.
template <FieldRecord R>
DecodeResult<R> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast) {
  return codec::decode_fields<R>({nullptr, &value}, RecordFields<R>::kName, RecordFields<R>::kFields, keys);
}

template <FieldRecord R>
nlohmann::ordered_json to_json_value(const R& r) {
  return codec::to_json_object(r, RecordFields<R>::kFields);
}

// Compact JSON object of a record.
template <FieldRecord R>
std::string to_json(const R& r) {
  return dump_json(to_json_value(r));
}

// The text of a JSON array ("[", the elements' texts separated by ",", "]"),
// written one element at a time, its growth charged to the answer being
// built (base::BuildCharge). add() is false once that is refused: the writing
// is to end, the text cut short (its request is then answered 503).
class JsonArrayText {
 public:
  bool add(std::string_view element);
  // The whole text, "]" added.
  std::string done() &&;

 private:
  // Appends `text`, charging what the text's memory grew by.
  bool append(std::string_view text);

  std::string text_ = "[";
  bool empty_ = true;  // no element added yet
};

// A JSON array of the records' objects.
template <class Records>
std::string to_json_array(const Records& records) {
  JsonArrayText out;
  for (const auto& r : records) {
    if (!out.add(dump_json(codec::json_value(r)))) break;
  }
  return std::move(out).done();
}

}  // namespace kiv_server::model
