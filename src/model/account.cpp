#include "model/account.hpp"

#include <iterator>

namespace kiv_server::model {

nlohmann::ordered_json AccountAddress::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "street_address", street_address);
  codec::put(o, "locality", locality);
  codec::put(o, "region", region);
  codec::put(o, "postal_code", postal_code);
  codec::put(o, "country", country);
  return o;
}

std::string AccountAddress::to_json() const { return dump_json(to_json_value()); }

nlohmann::ordered_json AccountGroup::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "id", id);
  codec::put(o, "name", name);
  return o;
}

std::string AccountGroup::to_json() const { return dump_json(to_json_value()); }

nlohmann::ordered_json AccountUser::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "user_id", user_id);
  codec::put(o, "username", username);
  codec::put(o, "given_name", given_name);
  codec::put(o, "family_name", family_name);
  codec::put(o, "name", name);
  codec::put(o, "email", email);
  codec::put(o, "address", address);
  codec::put(o, "phone_number", phone_number);
  codec::put(o, "picture", picture);
  codec::put(o, "locale", locale);
  if (groups) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& g : *groups) list.push_back(g.to_json_value());
    o["groups"] = std::move(list);
  }
  codec::put(o, "provider", provider);
  return o;
}

std::string AccountUser::to_json() const { return dump_json(to_json_value()); }

}  // namespace kiv_server::model

namespace {

using OptText = std::optional<std::string>;

// None, or Some("text") with quotes, backslashes and control characters escaped.
void account_put_text(fmt::format_context::iterator& out, const OptText& v) {
  out = v ? fmt::format_to(out, "Some({:?})", *v) : fmt::format_to(out, "None");
}

void account_put_address(fmt::format_context::iterator& out, const kiv_server::model::AccountAddress& a) {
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
  const std::pair<const char*, const OptText*> head[] = {
      {"user_id", &u.user_id}, {"username", &u.username}, {"given_name", &u.given_name},
      {"family_name", &u.family_name}, {"name", &u.name}, {"email", &u.email}};
  out = fmt::format_to(out, "AccountUser {{ ");
  for (const auto& [key, value] : head) {
    out = fmt::format_to(out, "{}: ", key);
    account_put_text(out, *value);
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
  out = fmt::format_to(out, ", password: {}", u.password ? "Some(<redacted>)" : "None");
  out = fmt::format_to(out, ", provider: {} }}", u.provider);
  return out;
}
