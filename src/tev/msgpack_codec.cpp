/*
 * Encodes values to MessagePack and reads them back, with bounds checks around msgpuck, whose
 * decode functions do not look for the end of the input themselves. Writer calls add to one
 * string, so their order is the order of the bytes. A Reader call tests ok_, the remaining input
 * and the type byte, has msgpuck check the header, and only then decodes; a failure clears ok_ and
 * nothing sets it again.
 */
#include "tev/msgpack_codec.hpp"

#include <limits>

#include <msgpuck.h>

#include "base/utf8.hpp"

namespace kiv_server::tev::msgpack {
namespace {

// Appends what `encode` writes into a buffer of `size` bytes.
template <class F>
void append(std::string& out, std::size_t size, F encode) {
  // The string grows first so that encode has room to write, then is cut at the end pointer encode
  // returns.
  const auto at = out.size();
  out.resize(at + size);
  char* end = encode(out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

// Writes the header only; the caller follows it with count values.
Writer& Writer::array(std::uint32_t count) {
  append(out_, mp_sizeof_array(count), [&](char* p) { return mp_encode_array(p, count); });
  return *this;
}

Writer& Writer::i32(std::int32_t value) {
  append(out_, 5, [&](char* p) {
    // msgpuck's integer encoders pick the shortest form, so the tag and four big-endian bytes are
    // stored directly: 7 becomes d2 00 00 00 07, and -1 ends in ff ff ff ff.
    p = mp_store_u8(p, 0xd2);
    return mp_store_u32(p, static_cast<std::uint32_t>(value));
  });
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  append(out_, 5, [&](char* p) {
    p = mp_store_u8(p, 0xce);
    return mp_store_u32(p, value);
  });
  return *this;
}

Writer& Writer::str(std::string_view text) {
  const auto len = static_cast<std::uint32_t>(text.size());
  append(out_, mp_sizeof_str(len), [&](char* p) { return mp_encode_str(p, text.data(), len); });
  return *this;
}

Writer& Writer::bin(std::string_view bytes) {
  const auto len = static_cast<std::uint32_t>(bytes.size());
  append(out_, mp_sizeof_bin(len), [&](char* p) { return mp_encode_bin(p, bytes.data(), len); });
  return *this;
}

std::optional<std::uint32_t> Reader::array() {
  if (!ok_ || cur_ >= end_ || mp_typeof(*cur_) != MP_ARRAY || mp_check_array(cur_, end_) > 0) {
    return fail<std::uint32_t>();
  }
  return mp_decode_array(&cur_);
}

std::optional<std::int64_t> Reader::integer(std::int64_t min, std::int64_t max) {
  if (!ok_ || cur_ >= end_) return fail<std::int64_t>();
  const auto type = mp_typeof(*cur_);
  if (type == MP_UINT) {
    if (mp_check_uint(cur_, end_) > 0) return fail<std::int64_t>();
    const std::uint64_t v = mp_decode_uint(&cur_);
    // min needs no test here: the value is not negative and both callers pass a min of at most 0.
    // 3000000000 passes for u32 and fails for i32.
    if (v > static_cast<std::uint64_t>(max)) return fail<std::int64_t>();
    return static_cast<std::int64_t>(v);
  }
  if (type == MP_INT) {
    if (mp_check_int(cur_, end_) > 0) return fail<std::int64_t>();
    const std::int64_t v = mp_decode_int(&cur_);
    if (v < min || v > max) return fail<std::int64_t>();
    return v;
  }
  return fail<std::int64_t>();
}

std::optional<std::int32_t> Reader::i32() {
  auto v = integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> Reader::u32() {
  auto v = integer(0, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::string> Reader::str() {
  if (!ok_ || cur_ >= end_ || mp_typeof(*cur_) != MP_STR || mp_check_strl(cur_, end_) > 0) {
    return fail<std::string>();
  }
  // Decoding moves a copy, so cur_ advances only once the whole text is accepted. The header check
  // above does not cover the text itself, hence the length test that follows.
  const char* at = cur_;
  const std::uint32_t len = mp_decode_strl(&at);
  if (static_cast<std::size_t>(end_ - at) < len) return fail<std::string>();
  std::string text(at, len);
  if (!base::is_utf8(text)) return fail<std::string>();
  cur_ = at + len;
  return text;
}

std::optional<std::string> Reader::bin() {
  if (!ok_ || cur_ >= end_ || mp_typeof(*cur_) != MP_BIN || mp_check_binl(cur_, end_) > 0) {
    return fail<std::string>();
  }
  const char* at = cur_;
  const std::uint32_t len = mp_decode_binl(&at);
  if (static_cast<std::size_t>(end_ - at) < len) return fail<std::string>();
  cur_ = at + len;
  return std::string(at, len);
}

}  // namespace kiv_server::tev::msgpack
