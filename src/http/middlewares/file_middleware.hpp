#pragma once
// FileMiddleware: serves the web application's files below a URL prefix from
// a base directory, with validators (ETag, Last-Modified), conditional
// requests (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since)
// and single byte ranges (Range with If-Range). It ends every request it
// takes. A path that leads outside the base directory, through ".." or a
// symbolic link, is refused with 403 whether or not it exists; a path with
// any component beginning with "." answers 404.
//
// Thread-safety: immutable after construction; reads the file system afresh
// on every request, on the calling (blocking) thread.

#include <filesystem>
#include <string>

#include "http/app.hpp"

namespace kiv_server::http::middlewares {

class FileMiddleware {
 public:
  FileMiddleware(std::filesystem::path base_dir, std::string url_prefix);

  Flow resolve(Request& request, Response& response) const;

 private:
  std::filesystem::path base_dir_;
  std::string url_prefix_;
};

// The media type of a file name's extension (case-insensitive), or empty.
std::string media_type_for(const std::filesystem::path& file);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the epoch,
// and back (also the RFC 850 and asctime forms); nothing for other text.
std::string http_date(std::int64_t seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace kiv_server::http::middlewares
