#pragma once
// PathPattern: a route path, base path or middleware path list entry in the
// framework's route syntax: segments separated by "/", where "<name>" matches
// any one segment (an empty one included) and binds it to the name, and any
// other segment matches only itself, byte for byte. Empty segments of a
// pattern are ignored, so "/" has no segment.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_server::http {

using PathParams = std::map<std::string, std::string>;

class PathPattern {
 public:
  // Nothing for a pattern holding a malformed capture ("<", "<a", "a>").
  static std::optional<PathPattern> parse(std::string_view text);

  // Whether the pattern's segments are the first segments of `segments`; the
  // captured values go to `params` when given.
  bool match_prefix(const std::vector<std::string_view>& segments, PathParams* params = nullptr) const;
  // Whether the pattern matches `segments` whole (same number of segments).
  bool match_exact(const std::vector<std::string_view>& segments, PathParams* params = nullptr) const;
  std::size_t size() const { return segments_.size(); }

 private:
  struct Segment {
    std::string text;  // the literal, or the capture's name
    bool capture = false;
  };
  std::vector<Segment> segments_;
};

// The segments the router matches: the path cut at every "/" after the
// leading one, one empty last segment dropped ("/user/" and "/user" give
// ["user"], "/" gives none).
std::vector<std::string_view> route_segments(std::string_view path);

// The segments the middleware lists match: leading slashes skipped, then the
// path cut at every "/" ("/web/" gives ["web", ""]).
std::vector<std::string_view> middleware_segments(std::string_view path);

}  // namespace kiv_server::http
