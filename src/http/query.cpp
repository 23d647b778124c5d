/*
 * Decodes query strings and turns their text into typed values: numbers, paging and timestamps.
 * parse_query() splits the text and decodes each part, and paging_from_query() reads its two names
 * from such a map. Text that does not parse gives an empty result, and paging reports which limit
 * was broken.
 */
#include "http/query.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "base/utf8.hpp"

namespace kiv_server::http {

namespace {

int query_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and is refused, "%41" has size 3 and
      // gives "A".
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = query_hex(in[i + 1]), lo = query_hex(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked after decoding, because escapes can build any bytes: "%C3%A9" passes, "%C3" alone is
  // refused.
  if (!base::is_utf8(out, base::Utf8Nul::Refused)) return std::nullopt;
  return out;
}

namespace {

// `out` may hold a partial number after a failure; use it only when the result is true.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // `start` may equal the size, after a trailing "&" or for an empty query; that gives an empty
  // pair, which is skipped, and the next step ends the loop.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // Names and values are cut apart before they are decoded, so an escaped separator stays
      // data: a=b%26c gives "b&c" for a.
      auto name = percent_decode(pair.substr(0, eq), true);
      auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      // One malformed pair empties the whole result, the pairs already read included.
      if (!name || !value) return {};
      // The last value of a repeated name wins.
      out[std::move(*name)] = std::move(*value);
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars reads a minus but not a plus, so one leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view PagingError::display() const {
  switch (kind_) {
    case Kind::NegativeStep: return "the step is negative";
    case Kind::NegativeSkip: return "the page gives a negative skip";
    case Kind::SkipTooLarge: break;
  }
  return "the page is too far";
}

base::Result<Paging, PagingError> paging_from_query(const std::map<std::string, std::string>& query) {
  Paging paging;
  // A value that is not a 32-bit number is treated as if it were absent.
  std::optional<std::int32_t> step, page;
  if (auto it = query.find("step"); it != query.end()) step = parse_i32(it->second);
  if (auto it = query.find("page"); it != query.end()) page = parse_i32(it->second);
  // The database refuses a negative batch size; 0 leaves the size to it.
  if (step && *step < 0) return base::Unexpected(PagingError(PagingError::Kind::NegativeStep));
  // A step above 1000 is ignored, not reduced: the default batch size stays.
  if (step && *step <= 1000) paging.batch_size = *step;
  if (page) {
    // Widened to 64 bits before multiplying: a batch size of 1000 and page 3000000 give
    // 3000000000, which is refused below instead of overflowing.
    std::int64_t skip = static_cast<std::int64_t>(paging.batch_size) * *page;
    if (skip < 0) return base::Unexpected(PagingError(PagingError::Kind::NegativeSkip));
    if (skip > std::numeric_limits<std::int32_t>::max()) return base::Unexpected(PagingError(PagingError::Kind::SkipTooLarge));
    paging.skip = skip;
  }
  return paging;
}

std::optional<model::DateTime> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must stay ahead of the direct reads such as s[4]; after it, the 19 characters
  // of date and time are known to exist.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits_at(s, 11, 2, hour) ||
      s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' || !digits_at(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to milliseconds: ".5" gives 5, then 500. Digits after the third
    // were skipped, so ".123456" gives 123.
    for (std::size_t d = digits; d < 3; ++d) millis *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Minutes ahead of UTC, subtracted below: "+02:00" gives 120, so 12:00 there becomes 10:00
    // UTC.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second, written as 60, is counted as 59, since the system clock's time has no place for
  // it.
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(std::min(second, 59)) + milliseconds(millis) -
           minutes(offset_minutes);
  return model::DateTime(duration_cast<milliseconds>(t.time_since_epoch()));
}

}  // namespace kiv_server::http
