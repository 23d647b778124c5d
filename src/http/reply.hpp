#pragma once
// What a route's handler answers: its response, or a refusal. A refusal
// carries the status it is answered with, the problem document a client
// program recognises (when the route sends one) and the line the route logs
// about it (when it logs one). The framework logs that line once, as the
// refusal is answered, on the logger the route named.
//
//   if (!user_id) return refuse(400, machine_log(), Level::err, "No user_id defined.");
//   return json_response(std::move(body));
//
// Thread-safety: values.

#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/result.hpp"
#include "http/message.hpp"
#include "http/problem.hpp"

namespace kiv_server::http {

using Level = spdlog::level::level_enum;

class Refusal {
 public:
  explicit Refusal(int status) : status_(status) {}
  Refusal(int status, const base::LoggerPtr& log, Level level, std::string line)
      : status_(status), line_(Line{&log, level, std::move(line)}) {}

  // Answered with `kind`'s problem document.
  Refusal&& with_problem(ProblemKind kind) && {
    problem_ = kind;
    return std::move(*this);
  }

  int status() const { return status_; }
  // The logged line, if any (tests).
  const std::string* line() const { return line_ ? &line_->text : nullptr; }

  // Logs the line, then gives the response: the status, and the problem
  // document when there is one (else no header and no body).
  Response answer() &&;

 private:
  struct Line {
    const base::LoggerPtr* log;  // a logger held for the life of the process (base::logger)
    Level level;
    std::string text;
  };
  int status_;
  std::optional<ProblemKind> problem_;
  std::optional<Line> line_;
};

using Reply = base::Result<Response, Refusal>;

inline base::Unexpected<Refusal> refuse(int status) { return base::Unexpected(Refusal(status)); }
inline base::Unexpected<Refusal> refuse(int status, const base::LoggerPtr& log, Level level, std::string line) {
  return base::Unexpected(Refusal(status, log, level, std::move(line)));
}
inline base::Unexpected<Refusal> refuse_with_problem(int status, ProblemKind kind) {
  return base::Unexpected(Refusal(status).with_problem(kind));
}

// The response of a reply (a refusal logs its line here).
Response answer(Reply&& reply);

// A response of `status` with no header and no body.
inline Response status_response(int status) { return Response{status, {}, {}}; }
// Status 200 with `body` as it is, no header.
inline Response text_response(std::string body) { return Response{200, {}, std::move(body)}; }
// Status 200 with the JSON text `body` (not checked) and
// "Content-Type: application/json".
Response json_response(std::string body);

}  // namespace kiv_server::http
