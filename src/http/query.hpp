#pragma once
// Reading a REST request's query: application/x-www-form-urlencoded pairs,
// the paging of list routes ("step", "page") and RFC 3339 date-times.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/display.hpp"
#include "base/result.hpp"
#include "model/field_types.hpp"

namespace kiv_server::http {

// Percent escapes decoded ("+" becomes a space when `plus_is_space`);
// nothing for a malformed escape or bytes that are not UTF-8.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

// Name/value pairs: "+" is a space, percent escapes are decoded, a name given
// twice keeps its last value. A query that does not decode (a bad escape, or
// bytes that are not UTF-8) counts as empty.
std::map<std::string, std::string> parse_query(std::string_view query);

// A signed 32-bit decimal with an optional leading "+" or "-"; nothing otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);

struct Paging {
  std::int32_t batch_size = 1000;  // "step" when present and not above 1000
  std::optional<std::int64_t> skip;  // batch size x "page", when "page" is present
};

// Why a list route's paging is refused.
class PagingError {
 public:
  enum class Kind {
    NegativeStep,  // "the step is negative"
    NegativeSkip,  // "the page gives a negative skip"
    SkipTooLarge,  // "the page is too far": the skip does not fit in 32 bits
  };
  explicit PagingError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view display() const;

 private:
  Kind kind_;
};

// The paging of a list route from its query. A negative step, and a step and
// page whose skip is negative or does not fit in 32 bits, are refused (the
// route answers 400) rather than handed to the database. A step of 0 is kept:
// the database then chooses its batch sizes.
base::Result<Paging, PagingError> paging_from_query(const std::map<std::string, std::string>& query);

// An RFC 3339 date-time with an offset or "Z" ("2024-05-01T10:00:00Z",
// "2024-05-01T12:00:00.250+02:00"), to milliseconds; nothing otherwise.
std::optional<model::DateTime> parse_rfc3339(std::string_view text);

}  // namespace kiv_server::http
