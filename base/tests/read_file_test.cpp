/*
 * Runs base::read_file on real files and checks the three parts of its result together: whether
 * the file opened, the bytes read and the error. They are independent, since a read that fails
 * after opening still hands back the bytes it got. The fixture builds its directory before each
 * test and removes it afterwards, so a file one test adds is gone for the next.
 */
#include "base/read_file.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("base_read_file_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "empty");
    // The explicit length 7 keeps the NUL and the def after it.
    std::ofstream(dir_ / "text", std::ios::binary) << std::string("abc\0def", 7);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReadFile, GivesTheBytesOrWhyNotWithoutThrowing) {
  struct Case {
    std::string_view name;
    std::string file;
    std::size_t max_size;
    bool opened;
    std::string text;
    std::error_code error;
  };
  const auto kNoLimit = std::numeric_limits<std::size_t>::max();
  const Case kCases[] = {
      {"whole file, NUL included", "text", kNoLimit, true, std::string("abc\0def", 7), {}},
      {"exactly at the limit", "text", 7, true, std::string("abc\0def", 7), {}},
      {"empty file", "empty", kNoLimit, true, "", {}},
      {"missing", "missing", kNoLimit, false, "", std::make_error_code(std::errc::no_such_file_or_directory)},
      {"a directory opens but does not read", "folder", kNoLimit, true, "",
       std::make_error_code(std::errc::is_a_directory)},
      {"past the limit", "text", 4, true, "abc" + std::string(1, '\0'),
       std::make_error_code(std::errc::file_too_large)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = base::read_file(dir_ / c.file, c.max_size);
    EXPECT_EQ(r.opened, c.opened);
    EXPECT_EQ(r.text, c.text);
    // Error codes are equal only if their categories match too, so the generic category is
    // expected here, not just the same number.
    EXPECT_EQ(r.error, c.error) << r.error.message();
  }
}

TEST_F(ReadFile, BoundingOnlyWhatHasNoEndReadsARegularFileWhole) {
  // 49157 bytes: far past the bound of 100, and not a multiple of 16384, so reading in blocks of
  // that size ends on a partial one.
  const std::string large(3 * 16384 + 5, 'x');
  std::ofstream(dir_ / "large", std::ios::binary) << large;
  auto whole = base::read_file(dir_ / "large", 100, base::SizeBound::EndlessOnly);
  EXPECT_TRUE(whole.opened);
  EXPECT_EQ(whole.text, large);
  EXPECT_FALSE(whole.error);
  // What has no end is still read up to the bound.
  auto endless = base::read_file("/dev/zero", 100, base::SizeBound::EndlessOnly);
  EXPECT_EQ(endless.text, std::string(100, '\0'));
  EXPECT_EQ(endless.error, std::make_error_code(std::errc::file_too_large));
  // The bound of every file is as before.
  auto bounded = base::read_file(dir_ / "large", 100);
  EXPECT_EQ(bounded.text.size(), 100u);
  EXPECT_EQ(bounded.error, std::make_error_code(std::errc::file_too_large));
}

}  // namespace
