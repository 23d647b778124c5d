#pragma once
// Runs `promtool check metrics` (Debian's prometheus package) on a scrape text.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.hpp"

namespace kiv_server::metrics::test {

struct PromtoolResult {
  int exit_code = -1;  // 0 clean, 3 lint problems only, 1 a text that does not parse
  std::string output;  // its lint and error lines
};

inline PromtoolResult promtool_check(const std::string& text) {
  auto path = std::filesystem::temp_directory_path() /
              ("kiv-metrics-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".prom");
  std::ofstream(path, std::ios::binary) << text;
  PromtoolResult r;
  auto run = support::run_command({"sh", "-c", "promtool check metrics < '" + path.string() + "'"}, std::chrono::seconds(60));
  r.exit_code = run.exit_code;
  r.output = std::move(run.output);
  std::filesystem::remove(path);
  if (r.exit_code == 127) r.output = "promtool not found (scripts/setup installs the prometheus package)";
  return r;
}

}  // namespace kiv_server::metrics::test
