#pragma once
// The MessagePack forms of the KivServer and KivClient interfaces (msgpuck
// underneath). Writing is exact: i32 always as int 32 (0xd2), u32 always as
// uint 32 (0xce), texts and byte strings in their shortest form, the array
// header as fixarray up to 15 elements. Reading is lenient: any array header
// (its count is not compared), any integer form whose value fits the target,
// texts only as str and only valid UTF-8, byte strings only as bin. Every read
// is bounded by the input: a truncated or foreign value fails the read.
//
// Thread-safety: values; one reader or writer per thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_server::tev::msgpack {

class Writer {
 public:
  Writer& array(std::uint32_t count);
  Writer& i32(std::int32_t value);
  Writer& u32(std::uint32_t value);
  Writer& str(std::string_view text);
  Writer& bin(std::string_view bytes);

  const std::string& bytes() const& { return out_; }
  std::string bytes() && { return std::move(out_); }

 private:
  std::string out_;
};

// Reads one value after the other; the first failure sticks (every later
// read fails too), so a caller can read all its elements and test ok() once.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<std::uint32_t> array();
  std::optional<std::int32_t> i32();
  std::optional<std::uint32_t> u32();
  std::optional<std::string> str();
  std::optional<std::string> bin();
  bool ok() const { return ok_; }

 private:
  std::optional<std::int64_t> integer(std::int64_t min, std::int64_t max);
  template <class T>
  std::optional<T> fail() {
    ok_ = false;
    return std::nullopt;
  }

  const char* cur_;
  const char* end_;
  bool ok_ = true;
};

}  // namespace kiv_server::tev::msgpack
