#include "base/display.hpp"

#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace {

class DiskError {
 public:
  std::string display() const { return "IO error: disk full"; }
};

// Has a display() of its own and a formatter of its own: the formatter wins.
struct Labelled {
  std::string display() const { return "display"; }
};

// A range with display(): fmt's range formatter keeps it.
struct Bytes : std::vector<int> {
  std::string display() const { return "display"; }
};

}  // namespace

template <>
struct fmt::formatter<Labelled> : fmt::formatter<std::string_view> {
  auto format(const Labelled&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("own formatter", ctx);
  }
};

TEST(DisplayFormatter, PrintsTheDisplayTextWithTheUsualSpecs) {
  EXPECT_EQ(fmt::format("failed: {}", DiskError{}), "failed: IO error: disk full");
  EXPECT_EQ(fmt::format("[{:>20}]", DiskError{}), "[ IO error: disk full]");
}

TEST(DisplayFormatter, LeavesOtherFormattersInCharge) {
  EXPECT_EQ(fmt::format("{}", Labelled{}), "own formatter");
  Bytes b;
  b.push_back(1);
  b.push_back(2);
  EXPECT_EQ(fmt::format("{}", b), "[1, 2]");
}
