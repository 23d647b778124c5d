/*
 * An overload of post_batch that sends nothing: it logs an error and reports failure.
 */
#include "keen_sender.hpp"

namespace analytics::keenio {

bool post_batch(const KeenSettings&, const std::string&) {
  log()->error("Events can't be sent: no HTTP client in this build");
  return false;
}

}  // namespace analytics::keenio
