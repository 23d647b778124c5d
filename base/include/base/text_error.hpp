#pragma once
// TextError<K>: an error that is a kind and the one-line text callers log.
// For a component whose errors each carry a ready text (a fixed sentence, or
// a prefix and a cause), so that callers branch on kind() and only ever
// print display():
//
//   enum class FetchErrorKind { Http, Status };
//   using FetchError = base::TextError<FetchErrorKind>;
//   return base::Unexpected(FetchError(FetchError::Kind::Status, "Unexpected status 404"));

#include <string>
#include <utility>

#include "base/display.hpp"

namespace base {

template <class K>
class TextError {
 public:
  using Kind = K;

  TextError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

  friend bool operator==(const TextError&, const TextError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace base
