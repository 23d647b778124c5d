#include "http/reply.hpp"

#include "http/request_helpers.hpp"

namespace kiv_server::http {

Response Refusal::answer() && {
  if (line_) (*line_->log)->log(line_->level, "{}", line_->text);
  Response response{status_, {}, {}};
  if (problem_) set_problem_body(response, *problem_);
  return response;
}

Response answer(Reply&& reply) {
  if (reply) return std::move(*reply);
  return std::move(reply).error().answer();
}

Response json_response(std::string body) {
  Response response;
  set_json_body(response, std::move(body));
  return response;
}

}  // namespace kiv_server::http
