#pragma once
// The value types of persisted records' fields: the owning BSON document
// handle, ObjectId, Uuid and the millisecond instant. Values only; every
// function here may run on any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <bson/bson.h>

namespace kiv_server::model {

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

  // A new identifier: the current second, 5 process bytes and a 3-byte
  // counter that starts at a random value and advances atomically (any
  // thread). Random parts come from the operating system's random source.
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

}  // namespace kiv_server::model
