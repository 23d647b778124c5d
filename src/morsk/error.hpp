#pragma once
// MorskError: the error of an identity-service request. Its display text is
// the exact text callers log: a fixed prefix and the cause (a status as its
// number and reason phrase, the HTTP client's, URL parser's or JSON reader's
// description). No text ever holds the authentication key or a URL's
// credentials.

#include <string>
#include <string_view>
#include <utility>

#include "base/display.hpp"

namespace kiv_server::morsk {

class MorskError {
 public:
  enum class Kind {
    MissingKey,      // no authentication key configured; nothing was sent
    Url,             // the request URL could not be formed
    Http,            // no answer: connection, TLS, time-out
    Status,          // an answer with a status other than 200
    Json,            // an answer that is not JSON
    ResponseFormat,  // a member the operation needs is missing or not a string
    NotAnArray,      // the application listing is not a JSON array
    Timeout,         // the key discovery's deadline passed before a request
    Internal,        // the key discovery failed unexpectedly (an exception)
  };

  static MorskError missing_key() {
    return {Kind::MissingKey, "Morsk authentication key not supplied in the configurations"};
  }
  static MorskError url(std::string reason) { return {Kind::Url, std::move(reason)}; }
  // `sent`: the request had gone to the service when the exchange failed.
  static MorskError http(std::string text, bool sent = false) { return {Kind::Http, std::move(text), sent}; }
  // `prefix` followed by the status number, a blank and its reason phrase.
  static MorskError status(std::string_view prefix, int status);
  static MorskError json(std::string text) { return {Kind::Json, std::move(text)}; }
  // `url` is the request URL as sent, written with its credentials masked.
  static MorskError response_format(std::string_view url) {
    return {Kind::ResponseFormat, "Unexpected response format: " + std::string(url)};
  }
  static MorskError timeout() { return {Kind::Timeout, "Key discovery timed out"}; }
  static MorskError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static MorskError not_an_array() { return {Kind::NotAnArray, "Response of Get Client doesn't return an array"}; }

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }
  // Whether a write the request asked for may have been done all the same:
  // the request went out and no answer came (a time-out, a connection closed
  // before the answer), or the service answered 200 in a form that could not
  // be read.
  bool outcome_unknown() const {
    return (kind_ == Kind::Http && sent_) || kind_ == Kind::Json || kind_ == Kind::ResponseFormat;
  }

  friend bool operator==(const MorskError&, const MorskError&) = default;

 private:
  MorskError(Kind kind, std::string text, bool sent = false) : kind_(kind), text_(std::move(text)), sent_(sent) {}
  Kind kind_;
  std::string text_;
  bool sent_ = false;
};

}  // namespace kiv_server::morsk
