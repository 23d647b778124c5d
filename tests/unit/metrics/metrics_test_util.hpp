#pragma once
// Runs `promtool check metrics` (Debian's prometheus package) on a scrape text.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove(path);
  if (r.exit_code == 127) r.output = "promtool not found (scripts/setup installs the prometheus package)";
  return r;
}

}  // namespace kiv_server::metrics::test
