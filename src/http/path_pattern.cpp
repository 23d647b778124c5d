/*
 * Cuts patterns and request paths into segments at the slashes and compares them one to one.
 * parse() drops the empty segments of a pattern, while the path cutters keep inner ones, so a
 * doubled slash in a request counts as a segment. Those segments are views into the caller's path,
 * which must outlive them.
 */
#include "http/path_pattern.hpp"

namespace kiv_server::http {

namespace {

// Gives one segment more than there are slashes, so an empty path gives one empty segment.
std::vector<std::string_view> cut_at_slashes(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::optional<PathPattern> PathPattern::parse(std::string_view text) {
  PathPattern p;
  for (auto seg : cut_at_slashes(text)) {
    if (seg.empty()) continue;
    bool opens = seg.front() == '<';
    bool closes = seg.back() == '>';
    if (opens || closes) {
      // The length test refuses "<>", a capture without a name.
      if (!(opens && closes) || seg.size() < 3) return std::nullopt;
      p.segments_.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    } else {
      p.segments_.push_back({std::string(seg), false});
    }
  }
  return p;
}

bool PathPattern::match_prefix(const std::vector<std::string_view>& segments, PathParams* params) const {
  if (segments.size() < segments_.size()) return false;
  // Captures are gathered apart, so a failed match leaves `params` untouched. The merge keeps a
  // value already there under the same name.
  PathParams found;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].capture) {
      found[segments_[i].text] = std::string(segments[i]);
    } else if (segments_[i].text != segments[i]) {
      return false;
    }
  }
  if (params != nullptr) params->merge(found);
  return true;
}

bool PathPattern::match_exact(const std::vector<std::string_view>& segments, PathParams* params) const {
  return segments.size() == segments_.size() && match_prefix(segments, params);
}

std::vector<std::string_view> route_segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto segments = cut_at_slashes(path);
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  return segments;
}

std::vector<std::string_view> middleware_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return cut_at_slashes(path);
}

}  // namespace kiv_server::http
