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

// {"session_id": <id>, "last_update": {<op>: <at>}} or, without `at`, {"last_update": {"$exists": true}}.
void append_last_update(bson_t* filter, const char* op, std::optional<model::DateTime> at) {
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter, "last_update", &cond);
  if (at) {
    model::codec::append(&cond, op, *at);
  } else {
    BSON_APPEND_BOOL(&cond, "$exists", true);
  }
  bson_append_document_end(filter, &cond);
}

}  // namespace

RepoResult<UpdateResult> SessionRepository::mark_transport_connected(const model::Uuid& session_id) const {
  model::BsonDocument update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  model::codec::append(&set, "transport_connected", true);
  bson_append_document_end(update.get(), &set);
  return update_one(session_open(session_id), std::move(update));
}

RepoResult<UpdateResult> SessionRepository::refresh_sessions(const std::vector<model::Uuid>& session_ids,
                                                             model::DateTime now) const {
  model::BsonDocument filter;
  bson_t in_doc, ids;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "session_id", &in_doc);
  BSON_APPEND_ARRAY_BEGIN(&in_doc, "$in", &ids);
  for (std::size_t i = 0; i < session_ids.size(); ++i) model::codec::append(&ids, std::to_string(i), session_ids[i]);
  bson_append_array_end(&in_doc, &ids);
  bson_append_document_end(filter.get(), &in_doc);
  append_last_update(filter.get(), "$exists", std::nullopt);
  model::BsonDocument update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  model::codec::append(&set, "last_update", now);
  bson_append_document_end(update.get(), &set);
  return update_many(std::move(filter), std::move(update));
}

RepoResult<std::vector<model::Uuid>> SessionRepository::find_stale(model::DateTime cutoff) const {
  model::BsonDocument filter;
  append_last_update(filter.get(), "$lte", cutoff);
  auto found = find(std::move(filter));
  if (!found) return base::Unexpected(std::move(found).error());
  std::vector<model::Uuid> ids;
  ids.reserve(found->size());
  for (const auto& s : *found) ids.push_back(s.session_id);
  return ids;
}

RepoResult<bool> SessionRepository::close_stale(const model::Uuid& session_id, model::DateTime cutoff,
                                                bool remove) const {
  auto filter = filter_eq("session_id", session_id);
  append_last_update(filter.get(), "$lte", cutoff);
  if (remove) {
    auto r = delete_documents(std::move(filter), false);
    if (!r) return base::Unexpected(std::move(r).error());
    return r->deleted_count > 0;
  }
  model::BsonDocument update;
  bson_t rename, set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$rename", &rename);
  model::codec::append(&rename, "last_update", "end_timestamp");
  bson_append_document_end(update.get(), &rename);
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  model::codec::append(&set, "ended_gracefully", false);
  bson_append_document_end(update.get(), &set);
  auto r = update_one(std::move(filter), std::move(update));
  if (!r) return base::Unexpected(std::move(r).error());
  return r->matched_count > 0;
}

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

base::Result<void, SessionEndError> SessionRepository::end_session(const Repositories& repos,
                                                                   const model::Uuid& session_id,
                                                                   bool ended_gracefully, bool remove) {
  const auto now = model::now_datetime();
  auto filter = session_open(session_id);
  if (remove) {
    auto r = repos.session->delete_one(std::move(filter));
    if (!r) return base::Unexpected(SessionEndError::delete_failed(std::move(r).error()));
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
  if (!r) return base::Unexpected(SessionEndError::update_failed(std::move(r).error()));
  return {};
}

}  // namespace kiv_server::db
