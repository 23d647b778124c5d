#pragma once
// `{}` for every type with a display() text (errors, mostly): one formatter
// for all, so that a component's error header includes this in place of
// writing its own.
//
//   class Error { public: std::string display() const; };
//   log->error("Connecting failed: {}", err);   // the display() text
//
// Types that fmt already formats otherwise (texts, ranges) are left out, so
// that no two formatters ever match the same type; a type's own explicit
// fmt::formatter specialisation still wins over this one.

#include <concepts>
#include <ranges>
#include <string_view>

#include <fmt/format.h>

namespace base {

template <class T>
concept HasDisplay = requires(const T& v) {
  { v.display() } -> std::convertible_to<std::string_view>;
} && !std::convertible_to<const T&, std::string_view> && !std::ranges::range<T>;

}  // namespace base

template <base::HasDisplay T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.display(), ctx);
  }
};
