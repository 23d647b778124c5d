#include "services/service_cell.hpp"

namespace kiv_server::services {

ServiceCell& service_cell() {
  // Created once, even when threads arrive together, and never destroyed:
  // threads of their own may still read it while the process ends.
  static ServiceCell* const cell = new ServiceCell;
  return *cell;
}

}  // namespace kiv_server::services
