#pragma once
// FileMiddleware: serves the web application's files below a URL prefix from
// a base directory, with validators (ETag, Last-Modified), conditional
// requests (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since)
// and single byte ranges (Range with If-Range). It ends every request it
// takes. A path that leads outside the base directory, through ".." or a
// symbolic link, is refused with 403 whether or not it exists; a path with
// any component beginning with "." answers 404.
//
// A file's bytes are shared by the answers that send it at the same time (a
// byte range is a part of them): read once, while any answer holds them, and
// read again once none does or the file changed (its modification time or
// size), never copied per reader.
//
// Thread-safety: any number of threads at once; reads the file system afresh
// on every request (its metadata, and its bytes when no answer holds them),
// on the calling (blocking) thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/app.hpp"

namespace kiv_server::http::middlewares {

class FileMiddleware {
 public:
  FileMiddleware(std::filesystem::path base_dir, std::string url_prefix);

  Flow resolve(Request& request, Response& response) const;

 private:
  // The bytes of the file at `path` as it is now (`modified`, `size`), shared
  // with the answers sending them now; none when it cannot be read.
  std::shared_ptr<const std::string> contents(const std::filesystem::path& path,
                                              std::filesystem::file_time_type modified, std::uint64_t size) const;

  struct Held {
    std::weak_ptr<const std::string> bytes;
    std::filesystem::file_time_type modified;
    std::uint64_t size = 0;
  };

  std::filesystem::path base_dir_;
  std::string url_prefix_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Held> held_;  // guarded by mutex_: by path, while answers hold them
};

// The media type of a file name's extension (case-insensitive), or empty.
std::string media_type_for(const std::filesystem::path& file);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the epoch,
// and back (also the RFC 850 and asctime forms); nothing for other text.
std::string http_date(std::int64_t seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace kiv_server::http::middlewares
