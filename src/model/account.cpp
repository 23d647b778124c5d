/*
 * Converts account records three ways: to JSON, to a new User, and to diagnostic text. The JSON of
 * users and groups is driven by the field tables, so a member missing from a table is missing from
 * the output. User::build() takes over the account's texts and fills in what a user needs beyond
 * them. The fmt formatters at the end share small helpers that pass one output iterator along, so
 * nested records are written in place.
 */
#include "model/account.hpp"

#include <iterator>

namespace kiv_server::model {

namespace {

using codec::field;
using codec::Presence;

// The password is never written: it reaches the identity service only, in
// that client's own request body.
const auto kAccountUserJsonFields = std::tuple{
    field<&AccountUser::user_id>("user_id", Presence::Optional),
    field<&AccountUser::username>("username", Presence::Optional),
    field<&AccountUser::given_name>("given_name", Presence::Optional),
    field<&AccountUser::family_name>("family_name", Presence::Optional),
    field<&AccountUser::name>("name", Presence::Optional),
    field<&AccountUser::email>("email", Presence::Optional),
    field<&AccountUser::address>("address", Presence::Optional),
    field<&AccountUser::phone_number>("phone_number", Presence::Optional),
    field<&AccountUser::picture>("picture", Presence::Optional),
    field<&AccountUser::locale>("locale", Presence::Optional),
    field<&AccountUser::groups>("groups", Presence::Optional),
    field<&AccountUser::provider>("provider"),
};

// Both members are plain strings, not optionals, so neither carries a presence mark.
const auto kAccountGroupJsonFields = std::tuple{field<&AccountGroup::id>("id"), field<&AccountGroup::name>("name")};

}  // namespace

// Same members and form as a user's Address.
nlohmann::ordered_json AccountAddress::to_json_value() const {
  // The model:: qualifier is needed: inside this class the bare name finds the member function,
  // which hides the one in the namespace.
  return model::to_json_value(to_address());
}
std::string AccountAddress::to_json() const { return dump_json(to_json_value()); }

nlohmann::ordered_json AccountGroup::to_json_value() const {
  return codec::to_json_object(*this, kAccountGroupJsonFields);
}
std::string AccountGroup::to_json() const { return dump_json(to_json_value()); }

nlohmann::ordered_json AccountUser::to_json_value() const {
  return codec::to_json_object(*this, kAccountUserJsonFields);
}
std::string AccountUser::to_json() const { return dump_json(to_json_value()); }

// Takes the account by value and moves its texts out, so a caller that still needs the account
// passes a copy. Groups and password are not carried into the user.
base::Result<User, RecordError> User::build(AccountUser account) {
  // Only an absent username is refused; one that is present but empty passes.
  if (!account.username) {
    return base::Unexpected(RecordError(RecordError::Kind::MissingField, "Username has to be defined to build a user"));
  }
  User u;
  // The user gets a fresh id on each call, so building twice from the same account gives two
  // different ids. The account's own user_id is kept apart, as account_id.
  u.id = ObjectId::generate();
  u.username = std::move(*account.username);
  u.account_id = std::move(account.user_id);
  u.given_name = std::move(account.given_name);
  u.family_name = std::move(account.family_name);
  u.name = std::move(account.name);
  u.email = std::move(account.email);
  // Without an address the user's address keeps its default; dereferencing the absent optional
  // would be undefined.
  if (account.address) u.address = account.address->to_address();
  u.phone_number = std::move(account.phone_number);
  u.picture = std::move(account.picture);
  // Locale is the one text given a fallback when absent. A present but empty locale is kept as it
  // is.
  u.locale = account.locale ? std::move(*account.locale) : std::string("en_US");
  u.provider = account.provider;
  return u;
}

}  // namespace kiv_server::model

namespace {

using OptText = std::optional<std::string>;

// None, or Some("text") with quotes, backslashes and control characters escaped.
void account_put_text(fmt::format_context::iterator& out, const OptText& v) {
  // The iterator is passed by reference and must be assigned back, or the next write would not
  // continue where this one ended. An absent value prints as None and the text "None" as
  // Some("None"), so the two stay distinguishable.
  out = v ? fmt::format_to(out, "Some({:?})", *v) : fmt::format_to(out, "None");
}

void account_put_address(fmt::format_context::iterator& out, const kiv_server::model::AccountAddress& a) {
  // Doubled braces print as single ones, here and in the other format strings.
  out = fmt::format_to(out, "AccountAddress {{ street_address: ");
  account_put_text(out, a.street_address);
  out = fmt::format_to(out, ", locality: ");
  account_put_text(out, a.locality);
  out = fmt::format_to(out, ", region: ");
  account_put_text(out, a.region);
  out = fmt::format_to(out, ", postal_code: ");
  account_put_text(out, a.postal_code);
  out = fmt::format_to(out, ", country: ");
  account_put_text(out, a.country);
  out = fmt::format_to(out, " }}");
}

void account_put_group(fmt::format_context::iterator& out, const kiv_server::model::AccountGroup& g) {
  out = fmt::format_to(out, "AccountGroup {{ id: {:?}, name: {:?} }}", g.id, g.name);
}

}  // namespace

fmt::format_context::iterator fmt::formatter<kiv_server::model::AccountAddress>::format(
    const kiv_server::model::AccountAddress& a, fmt::format_context& ctx) const {
  // The format specification parsed by the base formatter is not applied: the record is written
  // straight to the output.
  auto out = ctx.out();
  account_put_address(out, a);
  return out;
}

fmt::format_context::iterator fmt::formatter<kiv_server::model::AccountGroup>::format(
    const kiv_server::model::AccountGroup& g, fmt::format_context& ctx) const {
  auto out = ctx.out();
  account_put_group(out, g);
  return out;
}

fmt::format_context::iterator fmt::formatter<kiv_server::model::AccountUser>::format(
    const kiv_server::model::AccountUser& u, fmt::format_context& ctx) const {
  auto out = ctx.out();
  // Pointers to the members avoid copying the texts. The members are split into two lists because
  // address, which is not a text, is printed between them.
  const std::pair<const char*, const OptText*> head[] = {
      {"user_id", &u.user_id}, {"username", &u.username}, {"given_name", &u.given_name},
      {"family_name", &u.family_name}, {"name", &u.name}, {"email", &u.email}};
  out = fmt::format_to(out, "AccountUser {{ ");
  for (const auto& [key, value] : head) {
    out = fmt::format_to(out, "{}: ", key);
    account_put_text(out, *value);
    // The separator follows each entry here, since address always comes next; in the second list
    // it precedes each entry, since address has just been written.
    out = fmt::format_to(out, ", ");
  }
  out = fmt::format_to(out, "address: ");
  if (u.address) {
    out = fmt::format_to(out, "Some(");
    account_put_address(out, *u.address);
    out = fmt::format_to(out, ")");
  } else {
    out = fmt::format_to(out, "None");
  }
  const std::pair<const char*, const OptText*> tail[] = {
      {"phone_number", &u.phone_number}, {"picture", &u.picture}, {"locale", &u.locale}};
  for (const auto& [key, value] : tail) {
    out = fmt::format_to(out, ", {}: ", key);
    account_put_text(out, *value);
  }
  out = fmt::format_to(out, ", groups: ");
  // A present but empty list prints as Some([]), an absent one as None.
  if (u.groups) {
    out = fmt::format_to(out, "Some([");
    for (std::size_t i = 0; i < u.groups->size(); ++i) {
      if (i > 0) out = fmt::format_to(out, ", ");
      account_put_group(out, (*u.groups)[i]);
    }
    out = fmt::format_to(out, "])");
  } else {
    out = fmt::format_to(out, "None");
  }
  // Only the presence of the password is looked at; its text is never passed to the formatter. An
  // empty password therefore prints the same as any other present one.
  out = fmt::format_to(out, ", password: {}", u.password ? "Some(<redacted>)" : "None");
  out = fmt::format_to(out, ", provider: {} }}", u.provider);
  return out;
}
