#pragma once
// What the benchmark programs share to read their command line: "--name value"
// options, comma-separated lists and the build folder they run from.

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The items of a comma-separated list; empty ones are left out.
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The build folder of the running benchmark (it runs from <build>/bench).
inline std::filesystem::path build_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

// The command line as "--name value" options, one after the other:
//   for (bench::Args args(argc, argv); args.next();) {
//     if (args.name() == "--peers") peers = std::stoul(args.value());
//     else args.unknown();
//   }
// A missing value and an unknown name throw std::runtime_error.
class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}

  bool next() {
    if (++i_ >= argc_) return false;
    name_ = argv_[i_];
    return true;
  }
  const std::string& name() const { return name_; }
  std::string value() {
    if (i_ + 1 >= argc_) throw std::runtime_error(name_ + " needs a value");
    return argv_[++i_];
  }
  [[noreturn]] void unknown() const { throw std::runtime_error("unknown argument " + name_); }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
  std::string name_;
};

}  // namespace bench
