/*
 * Maps a kind of refusal to its fixed texts and writes them as JSON into a response.
 */
#include "http/problem.hpp"

#include <nlohmann/json.hpp>

namespace kiv_server::http {

ProblemDocument ProblemDocument::create(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::LoginRequired:
      return {"/orvo/problems/login-required", "User has to be logged to do this operation.", "Login required"};
    case ProblemKind::IncompatibleVersion:
      return {"/orvo/problems/incompatible-version", "Kiv versions are incompatible.", "Incompatible version"};
    case ProblemKind::TargetNotFound:
      return {"/orvo/problems/target-not-found", "The target can't be found.", "Target not found"};
  }
  // Reached only for a value outside the enumeration, which gives empty texts.
  return {};
}

std::string ProblemDocument::to_json() const {
  // The ordered type keeps the order of insertion; plain nlohmann::json would sort the keys by
  // name.
  nlohmann::ordered_json j;
  j["type"] = type;
  j["detail"] = detail;
  j["title"] = title;
  return j.dump();
}

void set_problem_body(Response& response, ProblemKind kind) {
  response.body = ProblemDocument::create(kind).to_json();
  response.headers.set("Content-Type", "application/problem+json");
}

}  // namespace kiv_server::http
