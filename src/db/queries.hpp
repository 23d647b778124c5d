#pragma once
// The filters, updates and aggregation pipelines the program sends to its
// collections, by what they select or change. Every outside value is written
// as a BSON value of its record type, never spliced into query text. Values
// only: nothing here reaches the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/account.hpp"
#include "model/connection.hpp"
#include "model/field_types.hpp"
#include "model/user.hpp"

namespace kiv_server::db {

// ---- user ----

// Which users a listing takes by their deletion mark.
enum class DeletedUsers { Excluded, Only, Included };

// {"username": <name>} when a name is given, and "deleted_at" {"$exists": ...}
// as `deleted` asks.
model::BsonDocument users_filter(const std::optional<std::string>& username, DeletedUsers deleted);

// Stored users that came from a directory, whichever, and are not marked
// deleted: {"account_id": {"$exists": true}, "deleted_at": {"$exists": false}}.
// A run marks those that its listing does not return, so the users of a
// directory configured earlier lose their access too.
model::BsonDocument stored_users_filter();

// {"username": <name>, "deleted_at": {"$exists": false}}
model::BsonDocument username_filter(std::string_view username);

// {"account_id": <id>}
model::BsonDocument account_id_filter(const std::string& account_id);

// What keeps a directory user's first login from inserting a record: one with
// its account id, or a live user of its name:
// {"$or": [{"account_id": <id>}, {"username": <name>, "deleted_at": {"$exists": false}}]}
model::BsonDocument first_login_filter(const std::string& account_id, std::string_view username);

// {"$set": {...}, "$unset": {...}} for a directory user that has its user_id
// and username: the members the directory gave are set, those it did not are
// removed, "deleted_at" is always removed and "locale" defaults to "en_US".
model::BsonDocument user_upsert_update(const model::AccountUser& user);

// {"$set": {...}} of the profile members a local user's account record
// carries: username, given_name, family_name, name, email, address (whole),
// phone_number, picture, locale; {} when it carries none. Every other member
// of the stored user stays as it is, so that changes of other members made
// meanwhile (another profile edit, a role, the deletion mark) all stay.
model::BsonDocument user_profile_update(const model::AccountUser& user);

// {"$set": {"deleted_at": <now>}}
model::BsonDocument deletion_update(model::DateTime now);

// ---- user_group ----

// {"group_id": <group>} and, when given, "user_id": <user>.
model::BsonDocument memberships_filter(const model::ObjectId& group, const std::optional<model::ObjectId>& user);

// ---- connection ----

// {"state": <state>} or, without one, {} (every connection).
model::BsonDocument connections_filter(std::optional<model::ConnectionState> state);

// {"tev_id": <id>}
model::BsonDocument peer_connection_filter(std::uint32_t tev_id);

// The mark of a peer that left: {"$set": {"connected": false, "state":
// "OFFLINE", "last_seen": <now>}, "$unset": {"tev_id": ""}}.
model::BsonDocument peer_gone_update(model::DateTime now);

// The connection record of a machine, created offline or refreshed:
// {"$set": {"connection_id", "machine_name", "user_agent", "user_id",
// "last_seen": <now>}, "$setOnInsert": {"connected": false, "state":
// "OFFLINE"}}.
model::BsonDocument machine_connection_update(const std::string& machine_id, const std::string& machine_name,
                                              const std::string& user_agent, const std::string& user_id,
                                              model::DateTime now);

// ---- session ----

// {"$and": [...]} of the conditions given: "start_timestamp" at or after
// `from`, at or before `to`, and "end_timestamp" present or absent as `ended`
// says; {} without any.
model::BsonDocument sessions_filter(std::optional<model::DateTime> from, std::optional<model::DateTime> to,
                                    std::optional<bool> ended);

// ---- machine ----

// The connection records of a user's machines, each with "machine_id" in place
// of "connection_id" and without "_id" and "tev_id".
std::vector<model::BsonDocument> user_machines_pipeline(const std::string& user_id);

// The machine record of `machine_id` without "_id" and "certificate".
std::vector<model::BsonDocument> machine_pipeline(const std::string& machine_id);

}  // namespace kiv_server::db
