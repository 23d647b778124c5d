/*
 * Builds the BSON filters and updates with which directory users are matched, upserted and marked
 * deleted. Deletion is the presence of "deleted_at", whatever its value: the filters test it with
 * $exists, deletion_update sets it and user_upsert_update removes it.
 */
#include "services/account/user_sync.hpp"

#include "db/repository.hpp"

namespace kiv_server::services::account {

using db::append_exists;

model::BsonDocument stored_users_filter() {
  model::BsonDocument doc;
  append_exists(doc.get(), "account_id", true);
  append_exists(doc.get(), "deleted_at", false);
  return doc;
}

model::BsonDocument username_filter(const std::string& username) {
  model::BsonDocument doc;
  model::codec::append(doc.get(), "username", username);
  append_exists(doc.get(), "deleted_at", false);
  return doc;
}

// Leaves "deleted_at" untested, so a user marked deleted still matches and an upsert can bring it
// back.
model::BsonDocument account_id_filter(const std::string& account_id) {
  model::BsonDocument doc;
  model::codec::append(doc.get(), "account_id", account_id);
  return doc;
}

model::BsonDocument user_upsert_update(const model::AccountUser& user) {
  model::BsonDocument doc;
  // The removals gather in a document of their own, because doc can take no other member while its
  // "$set" child is open.
  bson_t set, unset;
  bson_init(&unset);
  bson_append_utf8(&unset, "deleted_at", -1, "", 0);

  bson_append_document_begin(doc.get(), "$set", -1, &set);
  model::codec::append(&set, "account_id", user.user_id.value_or(""));
  model::codec::append(&set, "username", user.username.value_or(""));
  model::codec::append(&set, "provider", user.provider);
  // Puts each key in exactly one of the two documents, as MongoDB refuses an update naming one
  // path in both. With no email, "email" joins "deleted_at" under "$unset"; an email present but
  // empty is stored as empty text.
  auto text_member = [&](const char* key, const std::optional<std::string>& v) {
    if (v) {
      model::codec::append(&set, key, *v);
    } else {
      bson_append_utf8(&unset, key, -1, "", 0);
    }
  };
  text_member("given_name", user.given_name);
  text_member("family_name", user.family_name);
  text_member("name", user.name);
  text_member("email", user.email);
  if (user.address) {
    model::codec::append(&set, "address", user.address->to_address());
  } else {
    bson_append_utf8(&unset, "address", -1, "", 0);
  }
  text_member("phone_number", user.phone_number);
  text_member("picture", user.picture);
  model::codec::append(&set, "locale", user.locale.value_or("en_US"));
  bson_append_document_end(doc.get(), &set);

  // Copies unset into doc, so it can be destroyed right after.
  bson_append_document(doc.get(), "$unset", -1, &unset);
  bson_destroy(&unset);
  return doc;
}

model::BsonDocument deletion_update(model::DateTime now) {
  model::BsonDocument doc;
  bson_t set;
  bson_append_document_begin(doc.get(), "$set", -1, &set);
  model::codec::append(&set, "deleted_at", now);
  bson_append_document_end(doc.get(), &set);
  return doc;
}

}  // namespace kiv_server::services::account
