#pragma once
// ByteReader: a read position over a borrowed byte sequence. The decoder of
// TevRpcMessage reads through it; after a read the position tells the caller
// how many bytes were consumed. A read that asks for more bytes than remain
// fails without moving the position.
//
// Does not own the bytes: they must outlive the reader. Not thread-safe (one
// reader per caller; it is cheap to copy).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tevrpc {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
  explicit ByteReader(std::string_view bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  // Bytes consumed so far.
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }

  // Little-endian reads; nullopt (position unchanged) when too few bytes remain.
  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  // The next `n` bytes as a view into the underlying sequence.
  std::optional<std::string_view> bytes(std::size_t n);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::optional<std::uint8_t> ByteReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return data_[pos_++];
}

inline std::optional<std::uint16_t> ByteReader::u16() {
  if (remaining() < 2) return std::nullopt;
  auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

inline std::optional<std::uint32_t> ByteReader::u32() {
  if (remaining() < 4) return std::nullopt;
  const std::uint8_t* p = data_ + pos_;
  auto v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  pos_ += 4;
  return v;
}

inline std::optional<std::string_view> ByteReader::bytes(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  std::string_view v(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return v;
}

}  // namespace tevrpc
