#include "morsk/error.hpp"

#include "morsk/transport.hpp"

namespace kiv_server::morsk {

MorskError MorskError::status(std::string_view prefix, int status) {
  return {Kind::Status, std::string(prefix) + status_text(status)};
}

}  // namespace kiv_server::morsk
