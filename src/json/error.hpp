#pragma once
// The error of the strict JSON reader: a kind, a one-line message and the line
// and column at which reading stopped.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/display.hpp"

namespace kiv_server::json {

class Error {
 public:
  enum class Kind {
    Syntax,              // malformed JSON: a bad character, number, literal, escape or separator
    Eof,                 // the text ended where more was needed
    TrailingCharacters,  // something other than white space follows a complete value
    TrailingComma,       // a comma directly before a closing bracket or brace
    NestingLimit,        // objects and arrays nested deeper than the reader's limit
    InvalidType,         // a value of another JSON type than the one expected
    InvalidValue,        // the right JSON type, but a value out of range
    InvalidLength,       // an array with fewer elements than the record needs
    MissingField,        // an object without a required member
    DuplicateField,      // an object naming a member twice
    UnknownField,        // an object naming a member the record does not have
    UnknownVariant,      // a name that is none of the enumeration's names
  };

  // `line` counts from 1; `column` is the number of characters read on that
  // line (0 when none were).
  Error(Kind kind, std::string message, std::size_t line, std::size_t column)
      : kind_(kind), message_(std::move(message)), line_(line), column_(column) {}

  Kind kind() const { return kind_; }
  // The message without the position, e.g. "missing field `mode`".
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // "<message> at line <L> column <C>".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

}  // namespace kiv_server::json
