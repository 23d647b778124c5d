#pragma once
// What the benchmark programs share to state a target: a figure taken over
// several rounds, each round measuring the reference and the system back to
// back, is given as the median of the rounds with their range beside it.
// The verdict rests on the median; the range shows how far one round could
// have moved it.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// The median, lowest and highest of a figure over rounds.
struct Spread {
  double median = 0, low = 0, high = 0;
  std::size_t rounds = 0;

  static Spread of(std::vector<double> v) {
    Spread s;
    s.rounds = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
  }
};

// The median and range of per-round ratios, as "1.08x (0.95-1.20)".
inline std::string ratio_text(const Spread& s) {
  return fmt::format("{:.2f}x ({:.2f}-{:.2f})", s.median, s.low, s.high);
}

// One line of the targets table: what, the figure, the goal, met or not.
inline void print_target(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("target  %-46s %-44s %-10s %s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

// A line of the targets table without a goal (a figure shown for reading).
inline void print_figure(const std::string& what, const std::string& figure) {
  std::printf("target  %-46s %s\n", what.c_str(), figure.c_str());
}

}  // namespace bench
