#include "http/controllers/web.hpp"

#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"

namespace kiv_server::http::controllers {

std::string load_index_page(const std::filesystem::path& base_dir) {
  const auto& log = base::logger("kiv_server::http::controllers::web");
  // A regular file is read whole, whatever its size (a web build may put
  // the whole application in it); only what has no end is bounded.
  auto file = base::read_file(base_dir / "index.html", base::kMaxStartupFileBytes, base::SizeBound::EndlessOnly);
  if (!file.opened) return {};
  // A failed read (an "index.html" that is a directory, or one without an
  // end) keeps what was read before it.
  if (file.error) log->error("Unable to load index.html: {}", file.error.message());
  if (!base::is_utf8(file.text, base::Utf8Nul::Refused)) {
    if (!file.error) log->error("Unable to load index.html: {}", "stream did not contain valid UTF-8");
    return {};
  }
  return std::move(file.text);
}

Controller web_controller(std::string page) {
  // The page is held in memory, once for all its answers: answered without a
  // hop and without a copy per reader.
  auto shared = std::make_shared<const std::string>(std::move(page));
  return Controller(
      "/web",
      [shared](Request&, const PathParams&) -> Reply {
        Response res;
        res.shared_body = SharedBytes{shared, 0, shared->size()};
        res.headers.set("Content-Type", "text/html; charset=utf-8");
        res.headers.set("Accept-Ranges", "bytes");
        return res;
      },
      Work::Inline);
}

}  // namespace kiv_server::http::controllers
