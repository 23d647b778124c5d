#pragma once
// quoted(): a text between double quotes, with a backslash before each double
// quote and backslash inside it and escapes for control characters, as start-up
// error records show the error of the server build.

#include <string>
#include <string_view>

namespace kiv_server {

std::string quoted(std::string_view text);

}  // namespace kiv_server
