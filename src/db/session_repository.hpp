#pragma once
// SessionRepository: the remote sessions between two peers (collection
// "session"). A session is open while its document has no end_timestamp;
// while it runs, last_update holds the time the callers last heard of it.
// Threads and errors: as Repository (db/repository.hpp).

#include <string>
#include <vector>

#include "db/repository.hpp"
#include "db/session_end_error.hpp"
#include "model/connection.hpp"
#include "model/session.hpp"

namespace kiv_server::db {

struct Repositories;

class SessionRepository : private Repository<model::Session> {
 public:
  SessionRepository() : Repository("session") {}
  using Repository::collection;
  using Repository::collection_name;
  using Repository::delete_many;
  using Repository::find;
  using Repository::find_one;
  using Repository::insert;
  using Repository::setup;
  using Repository::update_many;

  RepoResult<UpdateResult> update_one(model::BsonDocument filter, model::BsonDocument update) const {
    return Repository::update_one(std::move(filter), std::move(update));
  }

  // A new running session between the peers with these Kiv ids, not yet
  // stored: each side described from its connection record (absent when
  // there is none). Fails only when a connection lookup fails.
  static RepoResult<model::Session> build_session(const Repositories& repos, const std::string& client_kiv_id,
                                                  const std::string& server_kiv_id, std::int32_t kiv_version);

  // Ends the open session `session_id`: deletes it when `remove`, else sets
  // end_timestamp (now) and ended_gracefully and removes last_update. An
  // unknown or already ended session is left alone and is no error. Fails
  // with the failed step (SessionEndError) and the database's error.
  static base::Result<void, SessionEndError> end_session(const Repositories& repos, const model::Uuid& session_id,
                                                     bool ended_gracefully, bool remove);

  // Marks the transport of the open session `session_id` connected; no match is no error.
  RepoResult<UpdateResult> mark_transport_connected(const model::Uuid& session_id) const;

  // Sets last_update to `now` on every running session (one that still has
  // last_update) among `session_ids`, in one update; an ended one is not revived.
  RepoResult<UpdateResult> refresh_sessions(const std::vector<model::Uuid>& session_ids, model::DateTime now) const;

  // The ids of the running sessions last heard of at or before `cutoff`.
  RepoResult<std::vector<model::Uuid>> find_stale(model::DateTime cutoff) const;

  // Closes the session `session_id` when it is still running and was last
  // heard of at or before `cutoff`: its last_update becomes its end_timestamp
  // and ended_gracefully false, or, when `remove`, the record is deleted.
  // True when this call closed it; a session refreshed since is left alone.
  RepoResult<bool> close_stale(const model::Uuid& session_id, model::DateTime cutoff, bool remove) const;
};

// One side of a session from its connection record; the username is looked up
// when the record's user_id reads as an ObjectId (any failure leaves it absent).
model::PeerInfo peer_info_from_connection(const Repositories& repos, const model::Connection& connection);

}  // namespace kiv_server::db
