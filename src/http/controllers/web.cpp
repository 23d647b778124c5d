#include "http/controllers/web.hpp"

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace kiv_server::http::controllers {

std::string load_index_page(const std::filesystem::path& base_dir) {
  std::ifstream in(base_dir / "index.html", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string page = text.str();
  if (in.bad()) {
    base::logger("kiv_server::http::controllers::web")->error("Unable to load index.html: {}", "read failed");
    return {};
  }
  if (!base::is_utf8(page, base::Utf8Nul::Refused)) {
    base::logger("kiv_server::http::controllers::web")
        ->error("Unable to load index.html: {}", "stream did not contain valid UTF-8");
    return {};
  }
  return page;
}

Controller web_controller(std::string page) {
  // The page is held in memory: answered without a hop.
  return Controller(
      "/web",
      [page = std::move(page)](Request&, Response& res, const PathParams&) {
        res.status = 200;
        res.headers.set("Content-Type", "text/html; charset=utf-8");
        res.headers.set("Accept-Ranges", "bytes");
        res.body = page;
      },
      Work::Inline);
}

}  // namespace kiv_server::http::controllers
