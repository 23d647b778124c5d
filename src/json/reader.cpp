/*
 * Reads JSON by moving one cursor, pos_, forward over a view of the text, while the stack open_
 * records which objects and arrays are still open. The public readers peek at the next byte to
 * choose a case, then hand over to the scan functions, which check the grammar and take the bytes.
 * Opening a container pushes a level; advance and the end functions pop it, so the next and end
 * calls need a matching container to be innermost. Errors take their place from pos_ at the moment
 * they are built, which is why many steps move past a bad byte before reporting it.
 */
#include "json/reader.hpp"

#include <cassert>
#include <charconv>

#include <fmt/format.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"

namespace kiv_server::json {
namespace {

// Spelled out rather than left to std::isspace, which would also accept vertical tab and form
// feed, and those are not JSON white space.
bool json_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool json_is_digit(char c) { return c >= '0' && c <= '9'; }

// Names from the document go into messages: control characters are escaped so
// that a message stays one printable line, and a long name is cut as log lines
// cut outside texts.
std::string json_printable(std::string_view s) {
  // The cut comes before the escaping, so the limit applies to bytes of the name; the result can
  // be longer, since one control byte becomes six characters.
  const auto head = base::utf8_head(s, base::kPrintableBytes);
  std::string out;
  out.reserve(head.size());
  for (char c : head) {
    // Bytes from 0x80 up would be negative where char is signed and would then pass the test below
    // 0x20; the cast keeps UTF-8 sequences unescaped.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  // The size given is that of the whole name in bytes, not of the part shown.
  if (head.size() < s.size()) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

// Builds the tail of the unknown-name messages: two names a and b give "expected one of `a`, `b`",
// while an empty list still yields a readable phrase.
std::string json_name_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are none";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string Error::display() const { return fmt::format("{} at line {} column {}", message_, line_, column_); }

Error Reader::make_error(Error::Kind kind, std::string message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    auto u = static_cast<unsigned char>(text_[i]);
    if (u == '\n') {
      ++line;
      column = 0;
    } else if ((u & 0xC0) != 0x80) {  // count characters, not UTF-8 continuation bytes
      ++column;
    }
  }
  return Error(kind, std::move(message), line, column);
}

Error Reader::syntax(std::string message) const { return make_error(Error::Kind::Syntax, std::move(message)); }

Error Reader::eof(std::string_view what) const {
  return make_error(Error::Kind::Eof, fmt::format("end of input while parsing {}", what));
}

Error Reader::invalid_value(std::string_view found, std::string_view expected) const {
  return make_error(Error::Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) const {
  return make_error(Error::Kind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected));
}

Error Reader::missing_field(std::string_view name) const {
  return make_error(Error::Kind::MissingField, fmt::format("missing field `{}`", name));
}

Error Reader::duplicate_field(std::string_view name) const {
  return make_error(Error::Kind::DuplicateField, fmt::format("duplicate field `{}`", json_printable(name)));
}

Error Reader::unknown_field(std::string_view name, std::span<const std::string_view> expected) const {
  return make_error(Error::Kind::UnknownField,
                    fmt::format("unknown field `{}`, {}", json_printable(name), json_name_list(expected)));
}

Error Reader::unknown_variant(std::string_view name, std::span<const std::string_view> expected) const {
  return make_error(Error::Kind::UnknownVariant,
                    fmt::format("unknown variant `{}`, {}", json_printable(name), json_name_list(expected)));
}

// Reads the value found so that the message can describe it; if that value is itself malformed,
// its own syntax or end-of-input error is returned instead. The cursor moves, and for an object or
// array only the bracket is taken, without a level on open_, so reading cannot go on from here.
Error Reader::invalid_type(std::string_view expected) {
  auto next = peek();
  if (!next) return eof("a value");
  auto wrong = [&](std::string_view found) {
    return make_error(Error::Kind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
  };
  switch (*next) {
    case '"': {
      // Passing null checks the string without keeping its contents.
      if (auto s = scan_string(nullptr); !s) return std::move(s).error();
      return wrong("string");
    }
    case '{':
      ++pos_;
      return wrong("object");
    case '[':
      ++pos_;
      return wrong("array");
    case 't':
    case 'f': {
      // This does not recurse back into invalid_type: read_bool calls it only when the next byte
      // is neither t nor f, and here it is one of them.
      auto b = read_bool(expected);
      if (!b) return std::move(b).error();
      return wrong(*b ? "boolean `true`" : "boolean `false`");
    }
    case 'n': {
      if (auto n = expect_literal("null"); !n) return std::move(n).error();
      return wrong("null");
    }
    default:
      break;
  }
  if (*next == '-' || json_is_digit(*next)) {
    auto num = scan_number();
    if (!num) return std::move(num).error();
    return wrong(fmt::format("{} `{}`", num->integral ? "integer" : "number", json_printable(num->text)));
  }
  // No JSON value starts with this byte; it is counted so that the column points at it.
  ++pos_;
  return syntax("expected value");
}

std::optional<char> Reader::peek() {
  while (pos_ < text_.size() && json_is_space(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

// Compares byte by byte, so the error lands on the first mismatch: "nulx" fails at the x, and
// "nul" at the end of input. What follows the word is not looked at; in "nullx" the x is left for
// the next read to reject.
Result<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ == text_.size()) return Unexpected(eof("a value"));
    if (text_[pos_++] != c) return Unexpected(syntax("invalid literal"));
  }
  return {};
}

Result<bool> Reader::read_null() {
  auto next = peek();
  // At the end of the text this also returns false, leaving the caller's next read to report the
  // missing value.
  if (!next || *next != 'n') return false;
  if (auto lit = expect_literal("null"); !lit) return Unexpected(std::move(lit).error());
  return true;
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto next = peek();
  // Comparing the optional with a character is false when it is empty, so the end of the text
  // falls through to invalid_type, which reports it.
  if (next == 't') {
    if (auto lit = expect_literal("true"); !lit) return Unexpected(std::move(lit).error());
    return true;
  }
  if (next == 'f') {
    if (auto lit = expect_literal("false"); !lit) return Unexpected(std::move(lit).error());
    return false;
  }
  return Unexpected(invalid_type(expected));
}

// Expects pos_ on a minus sign or a digit and takes the longest run that fits the number grammar.
// It stops at the first byte that does not fit, so "12]" yields "12" and leaves the bracket.
Result<Reader::Number> Reader::scan_number() {
  const std::size_t start = pos_;
  bool integral = true;
  // Reading past the end gives a zero byte, which matches no test below, so each optional part can
  // be checked without a bounds test.
  auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  // Requires at least one digit: "1." at the end of the text is an early end, and "1.x" a syntax
  // error at the x.
  auto digits = [&]() -> Result<void> {
    if (pos_ == text_.size()) return Unexpected(eof("a number"));
    if (!json_is_digit(text_[pos_])) {
      ++pos_;
      return Unexpected(syntax("invalid number"));
    }
    while (json_is_digit(at(pos_))) ++pos_;
    return {};
  };
  if (at(pos_) == '-') ++pos_;
  // A leading zero must stand alone, so "0" and "0.5" pass while "01" fails at the 1.
  if (at(pos_) == '0') {
    ++pos_;
    if (json_is_digit(at(pos_))) {
      ++pos_;
      return Unexpected(syntax("invalid number"));  // no leading zeros
    }
  } else if (auto d = digits(); !d) {
    return Unexpected(std::move(d).error());
  }
  if (at(pos_) == '.') {
    // The form decides, not the value: "1.0" and "1e2" count as non-integers.
    integral = false;
    ++pos_;
    if (auto d = digits(); !d) return Unexpected(std::move(d).error());
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    integral = false;
    ++pos_;
    if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
    if (auto d = digits(); !d) return Unexpected(std::move(d).error());
  }
  return Number{text_.substr(start, pos_ - start), integral};
}

Result<std::string_view> Reader::scan_integer(std::string_view expected) {
  auto next = peek();
  if (!next || (*next != '-' && !json_is_digit(*next))) return Unexpected(invalid_type(expected));
  const std::size_t start = pos_;
  auto num = scan_number();
  if (!num) return Unexpected(std::move(num).error());
  if (!num->integral) {
    // For "1.5", invalid_type must start at the 1 to report "number `1.5`"; without the reset it
    // would describe whatever follows the number.
    pos_ = start;  // read it again to describe it
    return Unexpected(invalid_type(expected));
  }
  return num->text;
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto digits = scan_integer(expected);
  if (!digits) return Unexpected(std::move(digits).error());
  // std::from_chars takes no minus sign for an unsigned type, so negative zero, a valid JSON
  // integer equal to 0, needs its own case. Other negative numbers fail below as invalid values.
  if (*digits == "-0") return std::uint64_t{0};
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // Covers both ways of being too large: a value beyond 64 bits sets ec, and one that fits but
  // exceeds the caller's type, such as 300 with a max of 255, fails the last test.
  if (ec != std::errc() || end != digits->data() + digits->size() || value > max) {
    return Unexpected(invalid_value(fmt::format("integer `{}`", json_printable(*digits)), expected));
  }
  return value;
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  auto digits = scan_integer(expected);
  if (!digits) return Unexpected(std::move(digits).error());
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // As in read_unsigned, ec catches what 64 bits cannot hold and the bounds catch narrower types;
  // the sign is parsed here, so "-0" simply gives 0.
  if (ec != std::errc() || end != digits->data() + digits->size() || value < min || value > max) {
    return Unexpected(invalid_value(fmt::format("integer `{}`", json_printable(*digits)), expected));
  }
  return value;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto next = peek();
  if (next != '"') return Unexpected(invalid_type(expected));
  std::string out;
  if (auto s = scan_string(&out); !s) return Unexpected(std::move(s).error());
  return out;
}

// Expects pos_ on the opening quote and ends just past the closing one. With a null out the same
// checks run and nothing is stored. On failure out may already hold part of the string.
Result<void> Reader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ == text_.size()) return Unexpected(eof("a string"));
    const auto u = static_cast<unsigned char>(text_[pos_]);
    if (u == '"') {
      ++pos_;
      return {};
    }
    if (u == '\\') {
      if (auto e = scan_escape(out); !e) return e;
    } else if (u < 0x20) {
      ++pos_;
      return Unexpected(syntax("control character in string"));
    } else if (u < 0x80) {
      if (out) *out += static_cast<char>(u);
      ++pos_;
    } else if (auto e = scan_utf8(out); !e) {
      return e;
    }
  }
}

Result<void> Reader::scan_escape(std::string* out) {
  ++pos_;  // the backslash
  if (pos_ == text_.size()) return Unexpected(eof("a string"));
  const char c = text_[pos_++];
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return Unexpected(syntax("invalid escape"));
  }
  if (c != 'u') {
    if (out) *out += simple;
    return {};
  }
  // Reads exactly four hex digits, shifting four bits for each: "00e9" goes 0, 0, 0xE, 0xE9.
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == text_.size()) return Unexpected(eof("a string"));
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return Unexpected(syntax("invalid escape"));
    }
    return v;
  };
  auto cp = hex4();
  if (!cp) return Unexpected(std::move(cp).error());
  std::uint32_t code = *cp;
  // A low surrogate is valid only as the second half of a pair, which is consumed below, so one
  // met first has no partner.
  if (code >= 0xDC00 && code <= 0xDFFF) return Unexpected(syntax("lone surrogate in \\u escape"));
  if (code >= 0xD800 && code <= 0xDBFF) {
    // A high surrogate must be followed by the escape of a low one.
    for (char want : {'\\', 'u'}) {
      if (pos_ == text_.size()) return Unexpected(eof("a string"));
      if (text_[pos_] != want) return Unexpected(syntax("lone surrogate in \\u escape"));
      ++pos_;
    }
    auto low = hex4();
    if (!low) return Unexpected(std::move(low).error());
    if (*low < 0xDC00 || *low > 0xDFFF) return Unexpected(syntax("lone surrogate in \\u escape"));
    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
  }
  if (out) base::append_utf8(*out, code);
  return {};
}

Result<void> Reader::scan_utf8(std::string* out) {
  const std::size_t start = pos_;
  // A sequence of the right shape cut off by the end of input is an early end,
  // whatever its values; a whole one must then be well-formed.
  const auto c = base::next_code_point(text_.substr(start), base::Utf8Form::Shape);
  // Moving on before the status tests makes either error point past the bytes examined.
  pos_ = start + c.length;
  if (c.status == base::Utf8Char::Status::Truncated) return Unexpected(eof("a string"));
  if (c.status == base::Utf8Char::Status::IllFormed ||
      base::next_code_point(text_.substr(start, c.length)).status != base::Utf8Char::Status::Valid) {
    return Unexpected(syntax("invalid UTF-8 in string"));
  }
  if (out) out->append(text_.substr(start, c.length));
  return {};
}

Result<void> Reader::open(char bracket) {
  // Tested before the push, so with a limit of 128 the 128th level opens and the next bracket
  // fails.
  if (open_.size() >= max_depth_) {
    ++pos_;
    return Unexpected(make_error(Error::Kind::NestingLimit, fmt::format("nesting deeper than {} levels", max_depth_)));
  }
  ++pos_;  // the bracket
  open_.push_back(Level{bracket, true});
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  if (peek() != '{') return Unexpected(invalid_type(expected));
  return open('{');
}

// Shared by objects and arrays. Over "[1,2]" the first call clears first and returns true at the
// 1, the second takes the comma and stops at the 2, and the third takes the bracket, pops the
// level and returns false. The item itself must be read between calls.
Result<bool> Reader::advance(char close, std::string_view what) {
  auto next = peek();
  if (!next) return Unexpected(eof(what));
  if (*next == close) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  // No comma is due before the first item, and the byte is left unread. A stray comma, as in
  // "[,1]", is therefore rejected by whatever reads the item.
  if (open_.back().first) {
    open_.back().first = false;
    return true;
  }
  ++pos_;
  if (*next != ',') return Unexpected(syntax(fmt::format("expected `,` or `{}`", close)));
  next = peek();
  if (!next) return Unexpected(eof(what));
  // Closing is legal only straight after an item or an opening bracket, so a closing byte after a
  // comma is an error and the level stays open.
  if (*next == close) {
    ++pos_;
    return Unexpected(make_error(Error::Kind::TrailingComma, "trailing comma"));
  }
  return true;
}

Result<std::optional<std::string>> Reader::next_member() {
  assert(!open_.empty() && open_.back().bracket == '{');
  auto more = advance('}', "an object");
  if (!more) return Unexpected(std::move(more).error());
  // An empty optional marks the end of the object, which keeps it apart from a member whose name
  // is the empty string.
  if (!*more) return std::optional<std::string>();
  auto next = peek();
  // Dereferencing needs no test: advance returns true only with a byte waiting at pos_.
  if (*next != '"') {
    ++pos_;
    return Unexpected(syntax("member name must be a string"));
  }
  std::string name;
  if (auto s = scan_string(&name); !s) return Unexpected(std::move(s).error());
  next = peek();
  if (!next) return Unexpected(eof("an object"));
  ++pos_;
  if (*next != ':') return Unexpected(syntax("expected `:`"));
  return std::optional<std::string>(std::move(name));
}

// For callers that have read the members they want and expect no more. Unlike next_member it
// accepts no comma, so a further member gives "expected `}`".
Result<void> Reader::end_object() {
  assert(!open_.empty() && open_.back().bracket == '{');
  auto next = peek();
  if (!next) return Unexpected(eof("an object"));
  ++pos_;
  if (*next != '}') return Unexpected(syntax("expected `}`"));
  open_.pop_back();
  return {};
}

Result<void> Reader::begin_array(std::string_view expected) {
  if (peek() != '[') return Unexpected(invalid_type(expected));
  return open('[');
}

Result<bool> Reader::next_element() {
  assert(!open_.empty() && open_.back().bracket == '[');
  return advance(']', "a list");
}

Result<void> Reader::end_array() {
  assert(!open_.empty() && open_.back().bracket == '[');
  auto next = peek();
  if (!next) return Unexpected(eof("a list"));
  ++pos_;
  if (*next == ']') {
    open_.pop_back();
    return {};
  }
  // The comma is already consumed, so this peek looks past it: "[1,]" is a trailing comma, while
  // "[1,2]" closed after the 1 has trailing characters.
  if (*next == ',' && peek() == ']') {
    ++pos_;
    return Unexpected(make_error(Error::Kind::TrailingComma, "trailing comma"));
  }
  return Unexpected(make_error(Error::Kind::TrailingCharacters, "trailing characters"));
}

Result<void> Reader::skip_scalar() {
  auto next = peek();
  if (!next) return Unexpected(eof("a value"));
  switch (*next) {
    case '"':
      return scan_string(nullptr);
    case 't':
      return expect_literal("true");
    case 'f':
      return expect_literal("false");
    case 'n':
      return expect_literal("null");
    default:
      break;
  }
  if (*next == '-' || json_is_digit(*next)) {
    auto num = scan_number();
    if (!num) return Unexpected(std::move(num).error());
    return {};
  }
  ++pos_;
  return Unexpected(syntax("expected value"));
}

// Each outer pass reads one scalar or opens one container; the inner loop then closes finished
// containers until another value is due. In "[[1],2]" two passes open brackets, the third reads 1,
// closes the inner array and finds the 2, and the fourth reads it and closes the outer one.
Result<void> Reader::skip_value() {
  // Iterative, so that the nesting limit, not the call stack, bounds the depth.
  const std::size_t base_depth = open_.size();
  do {
    auto next = peek();
    if (next == '{' || next == '[') {
      if (auto o = open(*next); !o) return o;
    } else if (auto s = skip_scalar(); !s) {
      return s;
    }
    // Close what ends here and move to the next element or member value.
    while (open_.size() > base_depth) {
      // Only levels opened by this call are handled here. Going below base_depth would consume the
      // comma or bracket of the caller's own container.
      if (open_.back().bracket == '{') {
        auto m = next_member();
        if (!m) return Unexpected(std::move(m).error());
        if (*m) break;  // a member value follows
      } else {
        auto e = next_element();
        if (!e) return Unexpected(std::move(e).error());
        if (*e) break;  // an element follows
      }
    }
  } while (open_.size() > base_depth);
  return {};
}

Result<std::string_view> Reader::read_raw_value() {
  // Steps over leading white space so that start falls on the value itself. skip_value stops right
  // after the value's last byte, so none is included at the end either.
  peek();
  const std::size_t start = pos_;
  if (auto skipped = skip_value(); !skipped) return Unexpected(std::move(skipped).error());
  // The result is a view into the document, with escapes unresolved, and is valid only as long as
  // that text.
  return text_.substr(start, pos_ - start);
}

Result<void> Reader::end_document() {
  // An empty peek means the end was reached, with trailing white space already skipped. Containers
  // still open are not checked here.
  if (!peek()) return {};
  ++pos_;
  return Unexpected(make_error(Error::Kind::TrailingCharacters, "trailing characters"));
}

}  // namespace kiv_server::json
