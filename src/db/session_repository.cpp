#include "db/session_repository.hpp"

#include "db/repositories.hpp"

namespace kiv_server::db {
namespace {

// {"session_id": <id>, "end_timestamp": {"$exists": false}}: the session while it is open.
model::BsonDocument session_open(const model::Uuid& session_id) {
  auto filter = filter_eq("session_id", session_id);
  bson_t exists;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "end_timestamp", &exists);
  BSON_APPEND_BOOL(&exists, "$exists", false);
  bson_append_document_end(filter.get(), &exists);
  return filter;
}

}  // namespace

model::PeerInfo peer_info_from_connection(const Repositories& repos, const model::Connection& connection) {
  model::PeerInfo info{connection.connection_id, connection.machine_name, connection.user_agent, connection.user_id,
                       std::nullopt};
  if (!connection.user_id) return info;
  auto id = model::ObjectId::from_hex(*connection.user_id);
  if (!id) return info;
  if (auto user = repos.user->find_by_id(*id); user && *user) info.username = (*user)->username;
  return info;
}

RepoResult<model::Session> SessionRepository::build_session(const Repositories& repos,
                                                            const std::string& client_kiv_id,
                                                            const std::string& server_kiv_id,
                                                            std::int32_t kiv_version) {
  auto client = repos.connection->find_one(filter_eq("kiv_id", client_kiv_id));
  if (!client) return base::Unexpected(std::move(client).error());
  auto server = repos.connection->find_one(filter_eq("kiv_id", server_kiv_id));
  if (!server) return base::Unexpected(std::move(server).error());
  model::Session s;
  if (*client) s.client_info = peer_info_from_connection(repos, **client);
  if (*server) s.server_info = peer_info_from_connection(repos, **server);
  const auto now = model::now_datetime();
  s.id = model::ObjectId::generate();
  s.session_id = model::Uuid::random();
  s.client_kiv_id = client_kiv_id;
  s.server_kiv_id = server_kiv_id;
  s.start_timestamp = now;
  s.last_update = now;
  s.transport_connected = false;
  s.kiv_version = kiv_version;
  return s;
}

base::Result<void, std::string> SessionRepository::end_session(const Repositories& repos,
                                                               const model::Uuid& session_id,
                                                               bool ended_gracefully, bool remove) {
  const auto now = model::now_datetime();
  auto filter = session_open(session_id);
  if (remove) {
    auto r = repos.session->delete_one(std::move(filter));
    if (!r) return base::Unexpected("Session can't be deleted in database: " + r.error().debug());
    return {};
  }
  model::BsonDocument update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  model::codec::append(&set, "end_timestamp", now);
  model::codec::append(&set, "ended_gracefully", ended_gracefully);
  bson_append_document_end(update.get(), &set);
  bson_t unset;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$unset", &unset);
  model::codec::append(&unset, "last_update", "");
  bson_append_document_end(update.get(), &unset);
  auto r = repos.session->update_one(std::move(filter), std::move(update));
  if (!r) return base::Unexpected("Session can't be updated in database: " + r.error().debug());
  return {};
}

}  // namespace kiv_server::db
