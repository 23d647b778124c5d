#pragma once
// Problem documents: the three refusals a client program recognises by
// machine, sent as "application/problem+json" with fixed texts.

#include <string>

#include "http/message.hpp"

namespace kiv_server::http {

enum class ProblemKind { LoginRequired, IncompatibleVersion, TargetNotFound };

struct ProblemDocument {
  std::string type;
  std::string detail;
  std::string title;

  static ProblemDocument create(ProblemKind kind);
  // {"type":...,"detail":...,"title":...}, compact.
  std::string to_json() const;
};

// Replaces the body with the kind's document and sets its Content-Type; the
// status is the caller's.
void set_problem_body(Response& response, ProblemKind kind);

}  // namespace kiv_server::http
