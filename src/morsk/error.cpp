/*
 * Joins the caller's prefix and the HTTP client's text for the status number.
 */
#include "morsk/error.hpp"

#include "http_client/http_client.hpp"

namespace kiv_server::morsk {

MorskError MorskError::status(std::string_view prefix, int status) {
  return {Kind::Status, std::string(prefix) + http_client::status_text(status)};
}

}  // namespace kiv_server::morsk
