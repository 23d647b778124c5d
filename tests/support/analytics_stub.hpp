#pragma once
// AnalyticsStub: a stand-in for the analytics events service, on the
// programmable HTTP stub (127.0.0.1, a free port). It takes event batches at
// POST /3.0/projects/<project>/events and answers 200 with {"created":true}
// unless a test programs another answer; every request is recorded with its
// path, query and body.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_stub.hpp"

namespace support {

class AnalyticsStub {
 public:
  explicit AnalyticsStub(std::string project_id) : project_id_(std::move(project_id)) {
    answer_with(
        StubAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"created":true})"});
  }

  // The client's base URL: "http://127.0.0.1:<port>".
  std::string base_url() const {
    auto url = stub_.url("/");
    url.pop_back();
    return url;
  }
  const std::string& events_path() const { return path_; }

  // How the events route answers from now on.
  void answer_with(const StubAnswer& answer) { stub_.program("POST", path_, answer); }
  // Answers the held batches (StubAnswer::held), and later held ones at once.
  void release() { stub_.release(); }

  // Every request received, in arrival order (any method and path).
  std::vector<StubRequest> requests() const { return stub_.requests(); }

  // The bodies of the requests received, read as JSON (members in order).
  std::vector<nlohmann::ordered_json> batches() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : stub_.requests()) out.push_back(nlohmann::ordered_json::parse(r.body, nullptr, false));
    return out;
  }

  void stop() { stub_.stop(); }

 private:
  std::string project_id_;
  std::string path_ = "/3.0/projects/" + project_id_ + "/events";
  HttpStub stub_;
};

}  // namespace support
