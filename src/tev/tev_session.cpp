/*
 * Keeps live sessions in memory under a 32-bit number taken from the session id. A new session
 * passes through reserve, then commit, or release if it is given up; remove takes it out again.
 * Different ids can share a number, so lookups and removals given an id compare it in full.
 */
#include "tev/tev_session.hpp"

namespace kiv_server::tev {

std::uint32_t session_number_of(const model::Uuid& session_id) {
  const auto& b = session_id.bytes;
  // Widening before the shift keeps a first byte of 0x80 or more from overflowing a signed int;
  // hex bytes 12 34 56 78 give 0x12345678.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

std::optional<TevSession> SessionTable::find(std::uint32_t session_number) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_number);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<TevSession> SessionTable::find_by_id(const model::Uuid& session_id) const {
  auto found = find(session_number_of(session_id));
  if (found && found->session_id != session_id) return std::nullopt;
  return found;
}

std::vector<TevSession> SessionTable::select(const std::function<bool(const TevSession&)>& keep) const {
  std::vector<TevSession> out;
  std::lock_guard lock(mutex_);
  for (const auto& [number, s] : sessions_) {
    if (keep(s)) out.push_back(s);
  }
  return out;
}

std::vector<TevSession> SessionTable::all() const {
  return select([](const TevSession&) { return true; });
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool SessionTable::reserve(std::uint32_t session_number) {
  std::lock_guard lock(mutex_);
  if (sessions_.contains(session_number)) return false;
  return reserved_.insert(session_number).second;
}

void SessionTable::release(std::uint32_t session_number) {
  std::lock_guard lock(mutex_);
  reserved_.erase(session_number);
}

void SessionTable::commit(TevSession entry, const std::function<void(const TevSession&)>& then) {
  std::lock_guard lock(mutex_);
  // Done under the same lock as the insertion, so reserve never finds the number free in between.
  reserved_.erase(entry.session_number);
  auto [it, inserted] = sessions_.insert_or_assign(entry.session_number, std::move(entry));
  // No remove can take the entry before this callback returns.
  if (then) then(it->second);
}

std::optional<TevSession> SessionTable::remove(std::uint32_t session_number, const model::Uuid& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_number);
  // A stale id whose number now belongs to another session removes nothing.
  if (it == sessions_.end() || it->second.session_id != session_id) return std::nullopt;
  TevSession out = std::move(it->second);
  sessions_.erase(it);
  return out;
}

}  // namespace kiv_server::tev
