#pragma once
// WebController: answers every request routed to "/web" that the file
// middleware did not take (the web application's page routes) with the
// application's index page, read once at start-up.

#include <filesystem>
#include <string>

#include "http/app.hpp"

namespace kiv_server::http::controllers {

// The page: "index.html" of `base_dir` read whole (a regular file whatever
// its size; anything else, such as a device, up to base::kMaxStartupFileBytes);
// empty when it cannot be opened or is not UTF-8; a failed read logs "Unable
// to load index.html: <cause>".
std::string load_index_page(const std::filesystem::path& base_dir);

// The "/web" controller answering with `page`.
Controller web_controller(std::string page);

}  // namespace kiv_server::http::controllers
