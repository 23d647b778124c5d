#pragma once
// The documents one user synchronisation run sends to the user collection:
// which stored users came from the directory, the name check, the upsert that
// brings a directory user up to date (or back from deletion), and the mark of
// a user the directory no longer lists. Values only; every outside value is a
// BSON value, never text spliced into a query.

#include <string>

#include "model/account.hpp"
#include "model/encoding.hpp"
#include "model/user.hpp"

namespace kiv_server::services::account {

// Stored users that came from a directory, whichever, and are not marked
// deleted: {"account_id": {"$exists": true}, "deleted_at": {"$exists": false}}.
// A run marks those that its listing does not return, so the users of a
// directory configured earlier lose their access too.
model::BsonDocument stored_users_filter();

// {"username": <name>, "deleted_at": {"$exists": false}}
model::BsonDocument username_filter(const std::string& username);

// {"account_id": <id>}
model::BsonDocument account_id_filter(const std::string& account_id);

// {"$set": {...}, "$unset": {...}} for a directory user that has its user_id
// and username: the members the directory gave are set, those it did not are
// removed, "deleted_at" is always removed and "locale" defaults to "en_US".
model::BsonDocument user_upsert_update(const model::AccountUser& user);

// {"$set": {"deleted_at": <now>}}
model::BsonDocument deletion_update(model::DateTime now);

}  // namespace kiv_server::services::account
