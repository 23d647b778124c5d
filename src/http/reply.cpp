#include "http/reply.hpp"

#include "base/build_charge.hpp"
#include "http/request_helpers.hpp"

namespace kiv_server::http {

Response Refusal::answer() && {
  // A request whose answer had no room to be built (base::BuildCharge) is
  // answered 503 for it, which is no fault of the route's: not logged.
  if (line_ && !base::building_refused()) (*line_->log)->log(line_->level, "{}", line_->text);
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
