/*
 * Implements the field types that records are built from: the owning BSON handle, ObjectId,
 * DateTime and Uuid. fill_random is the single source of randomness: it seeds the state behind
 * ObjectId::generate once and supplies fresh bytes for each Uuid::random. The text conversions
 * work on the raw byte arrays, high digit first, and the parsers return nothing on malformed
 * input.
 */
#include "model/field_types.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace kiv_server::model {

BsonDocument::BsonDocument() : doc_(bson_new()) {}

BsonDocument::BsonDocument(bson_t* adopted) : doc_(adopted) {}

BsonDocument& BsonDocument::operator=(BsonDocument&& other) noexcept {
  // Without this test a self-move would destroy the document and then keep the dangling pointer.
  if (this != &other) {
    if (doc_ != nullptr) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

BsonDocument::~BsonDocument() {
  if (doc_ != nullptr) bson_destroy(doc_);
}

std::string BsonDocument::to_canonical_json() const {
  std::size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc_, &len);
  // A null result from libbson gives an empty string. The text is copied, so libbson's buffer can
  // be freed right after.
  std::string out(text ? text : "", text ? len : 0);
  bson_free(text);
  return out;
}

namespace {

// The process part of every ObjectId this process makes, and the counter,
// which starts at a random value; both drawn once from the random source.
struct EncObjectIdState {
  std::array<std::uint8_t, 5> process{};
  std::atomic<std::uint32_t> counter{0};
  // Five of the eight seed bytes become the process part and the last three the counter start: 01
  // 02 03 gives 0x010203.
  EncObjectIdState() {
    std::array<std::uint8_t, 8> seed{};
    fill_random(seed);
    std::copy(seed.begin(), seed.begin() + 5, process.begin());
    counter = static_cast<std::uint32_t>(seed[5]) << 16 | static_cast<std::uint32_t>(seed[6]) << 8 | seed[7];
  }
};

}  // namespace

ObjectId ObjectId::generate() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together.
  static EncObjectIdState state;
  const auto secs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Relaxed order is enough, since only the distinctness of the counts matters. Just the low 24
  // bits reach the identifier, so 0xFFFFFF is followed by 0.
  const std::uint32_t count = state.counter.fetch_add(1, std::memory_order_relaxed);
  ObjectId out;
  // Seconds come first, high byte first, so comparing bytes orders identifiers by the second they
  // were made in.
  out.bytes = {static_cast<std::uint8_t>(secs >> 24), static_cast<std::uint8_t>(secs >> 16),
               static_cast<std::uint8_t>(secs >> 8),  static_cast<std::uint8_t>(secs),
               state.process[0], state.process[1], state.process[2], state.process[3], state.process[4],
               static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count)};
  return out;
}

std::optional<ObjectId> ObjectId::from_hex(std::string_view text) {
  // The separate size test refuses any other length that libbson's own check may let through.
  if (!bson_oid_is_valid(text.data(), text.size()) || text.size() != 24) return std::nullopt;
  std::string copy(text);  // bson_oid_init_from_string reads a NUL-free 24-byte prefix
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, copy.c_str());
  ObjectId out;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), out.bytes.begin());
  return out;
}

std::string ObjectId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

DateTime to_datetime(std::chrono::system_clock::time_point t) {
  // floor, unlike duration_cast, rounds down before the epoch too: -1.5 ms becomes -2 ms, not -1
  // ms.
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

DateTime now_datetime() { return to_datetime(std::chrono::system_clock::now()); }

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues after those
    // already filled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; the same request is made
      // again.
      if (errno == EINTR) continue;
      std::abort();  // no random source: identifiers must never be predictable
    }
    done += static_cast<std::size_t>(n);
  }
}

Uuid Uuid::random() {
  Uuid u;
  fill_random(u.bytes);
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, so 0xFF turns into 0xBF and the digit there is 8, 9, a
  // or b.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {

int enc_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  bool hyphens = true;
  // 45 is the 9-character prefix plus 36. The prefix must be lower case, and 45 characters without
  // it fail the length tests below.
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    text.remove_prefix(kUrn.size());
  } else if (text.size() == 32) {
    hyphens = false;
  } else if (text.size() != 36) {
    return std::nullopt;
  }
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23. With 32
    // digits and 4 hyphens pos ends exactly at 36, so no read passes the end.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = enc_hex_digit(text[pos]);
    int lo = enc_hex_digit(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace kiv_server::model
