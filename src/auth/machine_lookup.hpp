#pragma once
// MachineLookup: how request authentication finds the machine that signed a
// request, by its machine_id. The machine repository stands behind it in the
// server; tests put a small table there.
//
// Thread-safety: find_machine is called from many request threads at once.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/error.hpp"
#include "model/machine.hpp"

namespace kiv_server::auth {

class MachineLookup {
 public:
  virtual ~MachineLookup() = default;
  // The machine whose machine_id is `machine_id` byte for byte, none when
  // there is none, or the database's error. Blocks.
  virtual base::Result<std::optional<model::Machine>, db::RepositoryError> find_machine(std::string_view machine_id) const = 0;
};

}  // namespace kiv_server::auth
