/*
 * Turns a request path into a file below the base directory and answers with it. resolve() works
 * in a fixed order: decode the path and strip the prefix, check containment, find the file, derive
 * the validators from its time and size, judge the conditional headers, pick a byte range, and
 * fetch the bytes last. Refusals and 304 answers therefore leave before the file's contents are
 * read. contents() shares the bytes between simultaneous answers through weak pointers in held_,
 * the one state that changes between requests, guarded by mutex_.
 */
#include "http/middlewares/file_middleware.hpp"

#include <bson/bson.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/quoted.hpp"
#include "http/query.hpp"

namespace kiv_server::http::middlewares {

namespace fs = std::filesystem;

namespace {

KIV_LOGGER(file_log, "kiv_server::http::middlewares::file")

// Lexical normalisation: "." dropped, ".." removes the component before it;
// nothing when ".." climbs above the start.
std::optional<fs::path> normalise_relative(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const auto& c : p) {
    // The root component is dropped too, so a decoded path that begins with "/" stays relative;
    // joined as an absolute path it would replace the base directory.
    if (c == "." || c.empty() || c == "/") continue;
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out;
  for (const auto& c : parts) out /= c;
  return out;
}

// Compares whole components, so /srv/website is not within /srv/web, as a test of string prefixes
// would claim. Both paths must be normalised already: a ".." left in `path` would count as an
// ordinary name.
bool is_within(const fs::path& path, const fs::path& base) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// `text` is what stands between the quotes, without them, so it compares directly with the tag
// text resolve() builds.
struct EntityTag {
  bool weak = false;
  std::string text;
};

// A list of entity tags ("a", W/"b"); "*" gives a single tag with text "*".
std::vector<EntityTag> parse_tags(std::string_view v) {
  std::vector<EntityTag> tags;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    if (v[i] == '*') {
      tags.push_back({false, "*"});
      ++i;
      continue;
    }
    bool weak = false;
    if (v.substr(i, 2) == "W/") {
      weak = true;
      i += 2;
    }
    // A tag that is not quoted or not closed ends the list, and those read before it are kept:
    // "a", b, "c" gives just a.
    if (i >= v.size() || v[i] != '"') break;
    auto end = v.find('"', i + 1);
    if (end == std::string_view::npos) break;
    tags.push_back({weak, std::string(v.substr(i + 1, end - i - 1))});
    i = end + 1;
  }
  return tags;
}

// Both ends are inclusive, so the length is last - first + 1.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};

// Takes digits alone, up to the end of the text: a sign, a space or a value above 64 bits gives
// nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Nothing means that the caller ignores the header and sends the whole file. This covers several
// ranges, another unit, an empty file and a start at or past the end. With a size of 1000,
// bytes=200-299 gives 200 to 299 and bytes=1000- gives nothing.
std::optional<ByteRange> single_range(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  auto spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n || *n == 0) return std::nullopt;
    // A suffix range counts from the end: with a size of 1000, bytes=-200 gives 800 to 999. A
    // suffix longer than the file starts at 0, where the subtraction would wrap around.
    return ByteRange{*n >= size ? 0 : size - *n, size - 1};
  }
  auto first = parse_u64(a);
  if (!first || *first >= size) return std::nullopt;
  if (b.empty()) return ByteRange{*first, size - 1};
  auto last = parse_u64(b);
  if (!last || *first > *last) return std::nullopt;
  // An end past the file is cut to its last byte: bytes=900-2000 of 1000 bytes gives 900 to 999.
  return ByteRange{*first, std::min(*last, size - 1)};
}

}  // namespace

std::string http_date(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, because a failed strptime may already have filled some fields.
    tm g{};
    const char* end = strptime(s.c_str(), format, &g);
    // A format counts only when it uses up the whole text. timegm reads the fields as UTC,
    // whatever the local time zone is.
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&g));
  }
  return std::nullopt;
}

std::string media_type_for(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},          {".htm", "text/html"},          {".css", "text/css"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},    {".json", "application/json"},
      {".map", "application/json"},    {".txt", "text/plain"},         {".xml", "text/xml"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".svg", "image/svg+xml"},      {".ico", "image/x-icon"},
      {".webp", "image/webp"},         {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},           {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},   {".pdf", "application/pdf"},    {".zip", "application/zip"},
      {".mp4", "video/mp4"},           {".webm", "video/webm"},        {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},           {".csv", "text/csv"},           {".webmanifest", "application/manifest+json"},
  };
  const std::string ext = base::ascii_lower(file.extension().string());
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return {};
}

FileMiddleware::FileMiddleware(fs::path base_dir, std::string url_prefix)
    : base_dir_(std::move(base_dir)), url_prefix_(std::move(url_prefix)) {}

Flow FileMiddleware::resolve(Request& request, Response& response) const {
  std::string_view raw = request.path();
  if (raw.empty()) raw = "/";
  // Decoded before it is split, so an encoded slash or "%2e%2e" reaches the containment check as
  // the separator or ".." it stands for. A "+" stays as it is, since it means a space in queries
  // only. A bad escape or text that is not UTF-8 gives 400.
  auto decoded = percent_decode(raw.substr(1), false);
  if (!decoded) {
    response.status = 400;
    return Flow::Stop;
  }
  fs::path relative(*decoded);
  auto it = relative.begin();
  // The prefix goes only when it is the whole first component, and only once: with the prefix web,
  // /web/app.js becomes app.js, while /website/app.js keeps both components. A path without the
  // prefix is looked up as it stands.
  if (it != relative.end() && *it == url_prefix_) {
    fs::path rest;
    for (++it; it != relative.end(); ++it) rest /= *it;
    relative = rest;
  }
  response.headers.set("Server", "kiv-server/1.8.0");

  // Containment first, on the lexical path and then on the path with its
  // symbolic links resolved, whether or not the file exists.
  auto normal = normalise_relative(relative);
  std::error_code ec;
  fs::path base_real = fs::weakly_canonical(base_dir_, ec);
  // When ".." climbed out, the base directory stands in, merely to give the next call a path; the
  // request is then refused because `normal` is empty.
  fs::path joined = base_dir_ / (normal ? *normal : fs::path());
  fs::path joined_real = fs::weakly_canonical(joined, ec);
  if (!normal || ec || !is_within(joined_real, base_real)) {
    response.status = 403;
    return Flow::Stop;
  }
  // Judges the names as requested, before links are resolved. It runs after the containment check,
  // so a path that leads outside answers 403 even when it has such a name.
  for (const auto& c : *normal) {
    std::string name = c.string();
    if (!name.empty() && name.front() == '.') {
      file_log()->info("Path doesn't exist: {}", base::printable(joined.string()));
      response.status = 404;
      return Flow::Stop;
    }
  }
  fs::path path = joined_real;
  bool directory = fs::is_directory(path, ec);
  // The name is added after the links were resolved, and index.html may itself be a link, so
  // containment is checked once more below. `directory` is kept because the log needs it to name
  // the same file under the requested path.
  if (directory) path /= "index.html";
  if (!fs::exists(path, ec) || fs::is_directory(path, ec)) {
    file_log()->info("Path doesn't exist: {}", base::printable((directory ? joined / "index.html" : joined).string()));
    response.status = 404;
    return Flow::Stop;
  }
  // A link inside the tree may lead to a file outside it.
  if (!is_within(fs::canonical(path, ec), base_real) || ec) {
    response.status = 403;
    return Flow::Stop;
  }

  response.headers.set("Cache-Control", "public, max-age=0");
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) mtime = {};
  std::int64_t seconds = 0;
  if (!ec) {
    auto sys = std::chrono::file_clock::to_sys(mtime);
    // Cut to whole seconds, since the HTTP dates it is compared with have no fraction; a time
    // before 1970 is raised to 0.
    seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
  }
  // Built from metadata alone, without reading the file: 5 bytes modified at Sun, 06 Nov 1994
  // 08:49:37 GMT give "784111777-5". The unquoted text is kept for comparing with parsed tags, the
  // quoted one for the header.
  std::string etag_text = fmt::format("{}-{}", seconds, size);
  std::string etag = "\"" + etag_text + "\"";
  std::string last_modified = http_date(seconds);

  auto if_match = request.headers.get("If-Match");
  auto if_none_match = request.headers.get("If-None-Match");
  auto if_unmodified = request.headers.get("If-Unmodified-Since");
  auto if_modified = request.headers.get("If-Modified-Since");
  bool get_or_head = request.method == "GET" || request.method == "HEAD";

  bool failed = false;
  if (if_match) {
    auto tags = parse_tags(*if_match);
    bool any = std::any_of(tags.begin(), tags.end(), [&](const EntityTag& t) {
      // If-Match compares strongly: a W/ tag does not match even when its text is the same.
      return t.text == "*" || (!t.weak && t.text == etag_text);
    });
    // A header without a single readable tag does not fail the request.
    if (!tags.empty() && !any) failed = true;
  }
  if (if_unmodified) {
    if (auto d = parse_http_date(*if_unmodified); d && seconds > *d) failed = true;
  }
  if (if_none_match && !get_or_head) failed = true;
  if (failed) {
    response.status = 412;
    return Flow::Stop;
  }
  bool not_modified = false;
  // When If-None-Match is present it decides alone, and If-Modified-Since is not looked at even if
  // no tag matches. The comparison is weak here, so W/ tags count.
  if (if_none_match) {
    auto tags = parse_tags(*if_none_match);
    not_modified = std::any_of(tags.begin(), tags.end(), [&](const EntityTag& t) { return t.text == "*" || t.text == etag_text; });
  } else if (if_modified) {
    if (auto d = parse_http_date(*if_modified); d && seconds <= *d) not_modified = true;
  }
  if (not_modified) {
    response.status = 304;
    // The validators are set here as well, because this answer leaves before the lines that set
    // them for a full one.
    response.headers.set("Last-Modified", last_modified);
    response.headers.set("ETag", etag);
    return Flow::Stop;
  }

  std::optional<ByteRange> range;
  if (auto r = request.headers.get("Range")) {
    // If-Range ties the range to the copy the client holds: if the file has changed, the whole
    // file is sent instead of a piece that would not fit. A value without a readable tag is taken
    // as a date, which must equal the modification time exactly; an unreadable date drops the
    // range.
    bool if_range_ok = true;
    if (auto ir = request.headers.get("If-Range")) {
      auto tags = parse_tags(*ir);
      if (!tags.empty()) {
        if_range_ok = !tags[0].weak && tags[0].text == etag_text;
      } else {
        auto d = parse_http_date(*ir);
        if_range_ok = d && *d == seconds;
      }
    }
    if (if_range_ok) range = single_range(*r, size);
  }
  response.headers.set("Last-Modified", last_modified);
  response.headers.set("ETag", etag);

  auto bytes = contents(path, mtime, size);
  if (!bytes) {
    file_log()->error("Body can't be built: {}", "the file cannot be read");
    response.status = 500;
    return Flow::Stop;
  }
  // What was read (a file that shrank since its size was taken gives less).
  const std::size_t first = std::min<std::size_t>(range ? range->first : 0, bytes->size());
  // `first` is limited before this line, so the subtraction cannot wrap around. The range 200 to
  // 299 gives a count of 100, or 50 when only 250 bytes were read.
  const std::size_t count = std::min<std::size_t>(range ? range->last - range->first + 1 : size, bytes->size() - first);
  if (range) {
    response.status = 206;
    response.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
  }
  std::string type = media_type_for(path);
  // An extension the table does not know is sent as plain text. The charset is added to text/
  // types only, so application/json goes out without one.
  if (type.empty()) type = directory ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
  else if (type.starts_with("text/")) type += "; charset=utf-8";
  response.headers.set("Accept-Ranges", "bytes");
  response.headers.set("Content-Type", type);
  // The body is a window onto the shared bytes. Its pointer keeps them alive, and with them the
  // entry in held_ usable, until the response is done with them.
  response.shared_body = SharedBytes{std::move(bytes), first, count};
  return Flow::Stop;
}

std::shared_ptr<const std::string> FileMiddleware::contents(const fs::path& path, fs::file_time_type modified,
                                                            std::uint64_t size) const {
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it != held_.end() && it->second.modified == modified && it->second.size == size) {
      // The entry may match while its bytes are gone, when the last answer holding them has ended;
      // then the file is read again.
      if (auto shared = it->second.bytes.lock()) return shared;
    }
  }
  // Read with no lock held: another reader of the same file at the same time
  // may read it too, and the last one read is kept.
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto bytes = std::make_shared<std::string>();
  bytes->resize(size);
  in.read(bytes->data(), static_cast<std::streamsize>(size));
  // Reaching the end early is accepted, and the string is cut to what was read. A file that has
  // grown gives no more than `size` bytes, the size the headers were made from.
  if (!in && !in.eof()) return nullptr;
  bytes->resize(static_cast<std::size_t>(in.gcount()));
  std::shared_ptr<const std::string> shared = std::move(bytes);
  std::lock_guard lock(mutex_);
  // Entries no answer holds any more go before one is added past a few.
  if (held_.size() >= 64) std::erase_if(held_, [](const auto& e) { return e.second.bytes.expired(); });
  // Only a weak pointer is stored, so the map itself keeps no file in memory. Entries still in use
  // survive the sweep, so the map can grow past 64.
  held_[key] = Held{shared, modified, size};
  return shared;
}

}  // namespace kiv_server::http::middlewares
