#pragma once
// TevSession and the session table: the sessions this process brokered and
// has not ended yet, keyed by their session number (the first four bytes of
// the session id read big-endian). Lookups hand out copies; an entry is never
// changed in place. The table is not persisted: a restart forgets it.
//
// Numbers being reserved (a session whose record is still being written) are
// kept apart from the entries: lookups never see them, and no new session
// draws a number that is live or reserved.
//
// Thread-safety: every member may be called from any thread; one mutex guards
// the whole table and is held for one lookup, copy, insertion or removal only,
// never across a database call or a suspension.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/field_types.hpp"

namespace kiv_server::tev {

struct TevSession {
  std::string client_kiv_id;  // the peer that asked for the session
  std::string server_kiv_id;  // the peer that was asked
  std::uint32_t session_number = 0;
  std::uint32_t client_tev_id = 0;
  std::uint32_t server_tev_id = 0;
  model::DateTime start_timestamp{};
  std::int32_t kiv_version = 1;  // 1: opened over RPC, 2: opened over REST
  model::Uuid session_id;

  bool operator==(const TevSession&) const = default;
};

// The first four bytes of `session_id` read as a big-endian number.
std::uint32_t session_number_of(const model::Uuid& session_id);

class SessionTable {
 public:
  std::optional<TevSession> find(std::uint32_t session_number) const;
  std::optional<TevSession> find_by_id(const model::Uuid& session_id) const;
  // Copies of the entries `keep` selects (called under the table's mutex:
  // it must not block or touch the table).
  std::vector<TevSession> select(const std::function<bool(const TevSession&)>& keep) const;
  std::vector<TevSession> all() const;
  std::size_t size() const;

  // Reserves `session_number` when it is neither live nor reserved.
  bool reserve(std::uint32_t session_number);
  // Drops a reservation without adding an entry.
  void release(std::uint32_t session_number);
  // Turns the reservation of entry.session_number into the entry; `then`
  // runs under the mutex right after (it must not block).
  void commit(TevSession entry, const std::function<void(const TevSession&)>& then = {});
  // Removes and returns the entry under `session_number` when it is the
  // session `session_id`; nothing otherwise.
  std::optional<TevSession> remove(std::uint32_t session_number, const model::Uuid& session_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, TevSession> sessions_;  // guarded by mutex_
  std::unordered_set<std::uint32_t> reserved_;              // guarded by mutex_
};

}  // namespace kiv_server::tev
