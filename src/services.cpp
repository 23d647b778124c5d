#include "services.hpp"

namespace kiv_server {

ServiceCell& service_cell() {
  static ServiceCell cell;  // created once, even when threads arrive together
  return cell;
}

}  // namespace kiv_server
