#pragma once
// The error of every router cache operation.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/display.hpp"
#include "base/result.hpp"

namespace redis_cache {

class CacheError {
 public:
  // Declaration order is the order of the variants.
  enum class Kind { RedisCacheError, InsertionError, DeletionError, AccessError, ConnectionError, Other };

  CacheError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // An error reported by the Redis client (I/O, error reply, reply of the wrong kind).
  static CacheError redis(std::string text) { return {Kind::RedisCacheError, std::move(text)}; }
  static CacheError connection(std::string text) { return {Kind::ConnectionError, std::move(text)}; }
  static CacheError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "Insertion error: ...", "Unknown error: ...", or the client's own text.
  std::string display() const;
  // The variant name with its payload in parentheses: Other("...").
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using CacheResult = base::Result<T, CacheError>;

}  // namespace redis_cache
