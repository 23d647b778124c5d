/*
 * Builds BSON filters, updates and aggregation stages as plain values and leaves sending them to
 * the caller. Filters start from an empty or one-member document and gain members according to the
 * optional arguments. Updates that mix operators collect their members in UpdateParts, whose
 * document() puts them together at the end. Pipelines are vectors of one-member stage documents,
 * and the server runs them in vector order. No state is kept between calls.
 */
#include "db/queries.hpp"

#include "db/repository.hpp"

namespace kiv_server::db {
namespace {

// An update document made of its operator parts, written in the order
// "$set", "$setOnInsert", "$unset"; a part without members is left out.
class UpdateParts {
 public:
  // Returns the builder itself so that calls can be chained. Keys are not compared with those
  // added earlier, so a caller passes each key once and under one operator: MongoDB refuses an
  // update that names the same path in both "$set" and "$unset".
  template <class T>
  UpdateParts& set(std::string_view key, const T& value) {
    model::codec::append(set_.get(), key, value);
    return *this;
  }
  // These members take effect only when an upsert inserts a new document; on a match the server
  // ignores them.
  template <class T>
  UpdateParts& set_on_insert(std::string_view key, const T& value) {
    model::codec::append(on_insert_.get(), key, value);
    return *this;
  }
  // The key is passed with its length because a string_view need not end in a null character.
  UpdateParts& unset(std::string_view key) {
    bson_append_utf8(unset_.get(), key.data(), static_cast<int>(key.size()), "", 0);  // the value is not read
    return *this;
  }
  model::BsonDocument document() const {
    model::BsonDocument update;
    // Some server releases refuse an operator with an empty body, so such a part is skipped. One
    // set() and one unset() give {"$set": {...}, "$unset": {...}} with no "$setOnInsert"; a
    // builder without members gives {}.
    auto part = [&](const char* name, const model::BsonDocument& members) {
      if (!bson_empty(members.get())) bson_append_document(update.get(), name, -1, members.get());
    };
    part("$set", set_);
    part("$setOnInsert", on_insert_);
    part("$unset", unset_);
    return update;
  }

 private:
  model::BsonDocument set_, on_insert_, unset_;
};

// {"$match": filter}, or the stage `name` with a constant body.
model::BsonDocument stage(const char* name, const model::BsonDocument& body) {
  model::BsonDocument out;
  // The append copies the body's bytes, so a caller may pass a temporary.
  bson_append_document(out.get(), name, -1, body.get());
  return out;
}

// The text is parsed as JSON, so it has to be a valid document; callers pass literals and no
// outside value. The parsed body is a heap allocation owned here, and it can be destroyed once the
// append has copied it into the stage.
model::BsonDocument constant_stage(const char* name, std::string_view json) {
  bson_error_t error;
  bson_t* body =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  model::BsonDocument out;
  bson_append_document(out.get(), name, -1, body);
  bson_destroy(body);
  return out;
}

}  // namespace

model::BsonDocument users_filter(const std::optional<std::string>& username, DeletedUsers deleted) {
  model::BsonDocument filter;
  if (username) model::codec::append(filter.get(), "username", *username);
  // Only asks for {"$exists": true} and Excluded for {"$exists": false}. Included adds no
  // condition, so without a name the filter is {} and matches every user.
  if (deleted != DeletedUsers::Included) append_exists(filter.get(), "deleted_at", deleted == DeletedUsers::Only);
  return filter;
}

model::BsonDocument stored_users_filter() {
  model::BsonDocument filter;
  append_exists(filter.get(), "account_id", true);
  append_exists(filter.get(), "deleted_at", false);
  return filter;
}

model::BsonDocument username_filter(std::string_view username) {
  model::BsonDocument filter = filter_eq("username", username);
  append_exists(filter.get(), "deleted_at", false);
  return filter;
}

model::BsonDocument account_id_filter(const std::string& account_id) { return filter_eq("account_id", account_id); }

// The account branch has no "deleted_at" condition, so a record marked deleted still matches by
// its account id, while the name branch counts live users only.
model::BsonDocument first_login_filter(const std::string& account_id, std::string_view username) {
  model::BsonDocument filter;
  bson_t either;
  bson_append_array_begin(filter.get(), "$or", -1, &either);
  const auto same_account = account_id_filter(account_id);
  const auto same_name = username_filter(username);
  // BSON arrays are documents whose keys are the decimal positions, hence "0" and "1". The array
  // has to be closed before the filter is used or appended to again.
  bson_append_document(&either, "0", -1, same_account.get());
  bson_append_document(&either, "1", -1, same_name.get());
  bson_append_array_end(filter.get(), &either);
  return filter;
}

namespace {

// The profile members that both writes of a user carry, each set when the
// user has it; one it lacks is removed when `unset_absent`, else left as
// stored.
void profile_members(UpdateParts& update, const model::AccountUser& user, bool unset_absent) {
  auto text_member = [&](const char* key, const std::optional<std::string>& v) {
    if (v) {
      update.set(key, *v);
    } else if (unset_absent) {
      update.unset(key);
    }
  };
  text_member("given_name", user.given_name);
  text_member("family_name", user.family_name);
  text_member("name", user.name);
  text_member("email", user.email);
  if (user.address) {
    // The address is written as one value, so it replaces the stored address whole and does not
    // merge with it.
    update.set("address", user.address->to_address());
  } else if (unset_absent) {
    update.unset("address");
  }
  text_member("phone_number", user.phone_number);
  text_member("picture", user.picture);
}

}  // namespace

// Passing true for `unset_absent` makes the stored profile follow the directory: a user who has
// lost the phone number there gets "phone_number" under "$unset". Removing "deleted_at" brings a
// user marked deleted back to life.
model::BsonDocument user_upsert_update(const model::AccountUser& user) {
  UpdateParts update;
  update.unset("deleted_at");
  update.set("account_id", user.user_id.value_or(""));
  update.set("username", user.username.value_or(""));
  update.set("provider", user.provider);
  profile_members(update, user, true);
  update.set("locale", user.locale.value_or("en_US"));
  return update.document();
}

// Members the user lacks are not mentioned at all, and unlike in the upsert "locale" gets no
// default, so a stored locale survives an edit that does not carry one.
model::BsonDocument user_profile_update(const model::AccountUser& user) {
  UpdateParts update;
  if (user.username) update.set("username", *user.username);
  profile_members(update, user, false);
  if (user.locale) update.set("locale", *user.locale);
  return update.document();
}

model::BsonDocument deletion_update(model::DateTime now) { return set_update("deleted_at", now); }

model::BsonDocument memberships_filter(const model::ObjectId& group, const std::optional<model::ObjectId>& user) {
  model::BsonDocument filter = filter_eq("group_id", group);
  if (user) model::codec::append(filter.get(), "user_id", *user);
  return filter;
}

model::BsonDocument connections_filter(std::optional<model::ConnectionState> state) {
  return state ? filter_eq("state", *state) : model::BsonDocument();
}

model::BsonDocument peer_connection_filter(std::uint32_t tev_id) {
  // BSON has no unsigned 32-bit type, so the id is widened: 3000000000 is above the int32 maximum
  // of 2147483647 but fits an int64.
  return filter_eq("tev_id", static_cast<std::int64_t>(tev_id));
}

model::BsonDocument peer_gone_update(model::DateTime now) {
  // The chain works on a temporary builder that lives until the end of the statement; document()
  // returns a separate value, so nothing refers to the builder afterwards.
  return UpdateParts()
      .set("connected", false)
      .set("state", model::ConnectionState::Offline)
      .set("last_seen", now)
      .unset("tev_id")
      .document();
}

model::BsonDocument machine_connection_update(const std::string& machine_id, const std::string& machine_name,
                                              const std::string& user_agent, const std::string& user_id,
                                              model::DateTime now) {
  // "connected" and "state" are set on insert only, so refreshing the record of a machine that is
  // online does not mark it offline. The record is created only if the caller runs this as an
  // upsert.
  return UpdateParts()
      .set("connection_id", machine_id)
      .set("machine_name", machine_name)
      .set("user_agent", user_agent)
      .set("user_id", user_id)
      .set("last_seen", now)
      .set_on_insert("connected", false)
      .set_on_insert("state", model::ConnectionState::Offline)
      .document();
}

model::BsonDocument sessions_filter(std::optional<model::DateTime> from, std::optional<model::DateTime> to,
                                    std::optional<bool> ended) {
  model::BsonDocument filter;
  // MongoDB refuses an empty "$and", so without conditions the filter stays {}.
  if (!from && !to && !ended) return filter;
  bson_t conditions;
  bson_append_array_begin(filter.get(), "$and", -1, &conditions);
  // Counts the conditions actually added, so the array keys have no gaps: with `from` and `ended`
  // given but not `to`, "start_timestamp" is element "0" and "end_timestamp" element "1".
  std::size_t n = 0;
  // Appends {key: {op: value}} as the next element of the array.
  auto condition = [&](const char* key, const char* op, const auto& value) {
    // Both are opened inside their parent's buffer and must be closed innermost first, before the
    // next element is begun.
    bson_t item, cond;
    const std::string index = std::to_string(n++);
    bson_append_document_begin(&conditions, index.c_str(), -1, &item);
    bson_append_document_begin(&item, key, -1, &cond);
    model::codec::append(&cond, op, value);
    bson_append_document_end(&item, &cond);
    bson_append_document_end(&conditions, &item);
  };
  // Both time bounds are on the same key; separate array elements avoid a document with
  // "start_timestamp" twice.
  if (from) condition("start_timestamp", "$gte", *from);
  if (to) condition("start_timestamp", "$lte", *to);
  if (ended) condition("end_timestamp", "$exists", *ended);
  bson_append_array_end(filter.get(), &conditions);
  return filter;
}

// The order of stages matters. "$lookup" yields an array of matching connections, "$unwind" makes
// one document of each and drops machines that have none, and "$replaceRoot" leaves just the
// connection. "$addFields" must copy "connection_id" to "machine_id" before "$project" removes it.
std::vector<model::BsonDocument> user_machines_pipeline(const std::string& user_id) {
  std::vector<model::BsonDocument> pipeline;
  pipeline.push_back(stage("$match", filter_eq("user_id", user_id)));
  pipeline.push_back(constant_stage(
      "$lookup",
      R"({"from": "connection", "localField": "machine_id", "foreignField": "connection_id", "as": "connection"})"));
  pipeline.push_back(constant_stage("$unwind", R"({"path": "$connection"})"));
  pipeline.push_back(constant_stage("$replaceRoot", R"({"newRoot": "$connection"})"));
  pipeline.push_back(constant_stage("$addFields", R"({"machine_id": "$connection_id"})"));
  pipeline.push_back(constant_stage("$project", R"({"_id": 0, "connection_id": 0, "tev_id": 0})"));
  return pipeline;
}

std::vector<model::BsonDocument> machine_pipeline(const std::string& machine_id) {
  std::vector<model::BsonDocument> pipeline;
  pipeline.push_back(stage("$match", filter_eq("machine_id", machine_id)));
  pipeline.push_back(constant_stage("$project", R"({"_id": 0, "certificate": 0})"));
  return pipeline;
}

}  // namespace kiv_server::db
