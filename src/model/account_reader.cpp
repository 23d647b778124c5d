// JSON readers of the directory account records, on the strict pull reader.

#include "json/record.hpp"
#include "json/values.hpp"
#include "model/account.hpp"

namespace kiv_server::model {
namespace {

using json::Unexpected;

// Reads one optional text member into `out`.
json::Result<void> account_read_text(json::Reader& reader, std::optional<std::string>& out) {
  // A failed read returns before the assignment, leaving `out` as it was.
  auto v = json::read_optional_string(reader);
  if (!v) return Unexpected(std::move(v).error());
  out = std::move(*v);
  return {};
}

// Moves a reader's result into its target, or passes the error on. T is deduced from both
// arguments, so the result must hold exactly the target's type, such as an optional list for an
// optional list.
template <class T>
json::Result<void> account_assign(json::Result<T>&& v, T& out) {
  if (!v) return Unexpected(std::move(v).error());
  out = std::move(*v);
  return {};
}

// The position in this table is the index given to the callback in read_account_group(): 0 is the
// id and 1 the name.
constexpr json::Field kAccountGroupFields[] = {{"id", true}, {"name", true}};
constexpr json::RecordShape kAccountGroupShape{"AccountGroup", kAccountGroupFields};

// The order must match the switch in read_account_address_field(), and it also fixes the order of
// values in the array form.
constexpr json::Field kAccountAddressFields[] = {
    {"street_address", false}, {"locality", false}, {"region", false}, {"postal_code", false}, {"country", false}};
constexpr json::RecordShape kAccountAddressShape{"AccountAddress", kAccountAddressFields};

constexpr json::Field kProviderFields[] = {{"type", true}};
constexpr json::RecordShape kProviderShape{"Provider", kProviderFields};

// Three places depend on this order: the case numbers in account_read_user_field(), the order of
// the array form, and the provider standing last at index 12. A member inserted in the middle
// shifts the cases after it and the head count of 12.
constexpr json::Field kAccountUserFields[] = {
    {"user_id", false}, {"username", false}, {"given_name", false},   {"family_name", false}, {"name", false},
    {"email", false},   {"address", false},  {"phone_number", false}, {"picture", false},     {"locale", false},
    {"groups", false},  {"password", false}, {"provider", false},
};
constexpr json::RecordShape kAccountUserShape{"AccountUser", kAccountUserFields};
// The array form needs the first twelve values; the provider may be left out.
constexpr json::RecordShape kAccountUserHeadShape{"AccountUser",
                                                  std::span<const json::Field>(kAccountUserFields, 12), true,
                                                  "struct AccountUser with 13 elements"};

// Reads the value of field `i` of kAccountUserFields into the matching member. The object and
// array forms both come through here, so a member is parsed the same way in either.
json::Result<void> account_read_user_field(json::Reader& reader, AccountUser& u, std::size_t i) {
  switch (i) {
    case 0: return account_read_text(reader, u.user_id);
    case 1: return account_read_text(reader, u.username);
    case 2: return account_read_text(reader, u.given_name);
    case 3: return account_read_text(reader, u.family_name);
    case 4: return account_read_text(reader, u.name);
    case 5: return account_read_text(reader, u.email);
    case 6: return account_assign(read_account_address_field(reader), u.address);
    case 7: return account_read_text(reader, u.phone_number);
    case 8: return account_read_text(reader, u.picture);
    case 9: return account_read_text(reader, u.locale);
    case 10: return account_assign(read_account_groups_field(reader), u.groups);
    case 11: return account_read_text(reader, u.password);
    // Index 12, the provider. Unlike the other members it is not optional, and read_provider()
    // refuses null.
    default: return account_assign(read_provider(reader), u.provider);
  }
}

// Chooses the form from the next character without consuming it, then fills one AccountUser
// through the `field` callback. On an error the partly filled account is discarded with the
// return.
json::Result<AccountUser> account_read_user(json::Reader& reader) {
  AccountUser u;
  auto field = [&](std::size_t i) { return account_read_user_field(reader, u, i); };
  const auto next = reader.peek();
  if (next == '{') {
    if (auto open = reader.begin_object(""); !open) return Unexpected(std::move(open).error());
    if (auto r = json::read_record_members(reader, kAccountUserShape, field); !r) {
      return Unexpected(std::move(r).error());
    }
    return u;
  }
  if (next == '[') {
    if (auto open = reader.begin_array(""); !open) return Unexpected(std::move(open).error());
    // Reads just the first twelve values and leaves the array open, so that the code below can
    // decide whether a provider follows.
    if (auto r = json::read_record_elements(reader, kAccountUserHeadShape, field); !r) {
      return Unexpected(std::move(r).error());
    }
    auto more = reader.next_element();
    if (!more) return Unexpected(std::move(more).error());
    if (!*more) return u;  // closed after twelve values: provider None
    // A thirteenth value is the provider. The array must then end, since end_array() has to
    // succeed before the account is returned.
    if (auto r = field(12); !r) return Unexpected(std::move(r).error());
    if (auto end = reader.end_array(); !end) return Unexpected(std::move(end).error());
    return u;
  }
  return Unexpected(reader.invalid_type("struct AccountUser"));
}

}  // namespace

json::Result<Provider> read_provider_type(json::Reader& reader) {
  // The result is a position in kTexts that is cast straight to the enumeration, so the order of
  // those texts must match the values of the Provider enumerators.
  auto index = json::read_variant_name(reader, EnumTexts<Provider>::kTexts);
  if (!index) return Unexpected(std::move(index).error());
  return static_cast<Provider>(*index);
}

// Accepts the object and the array form and reads the name through read_provider_type() in both.
// The initial None is only a placeholder: an array without elements is an error, not a provider of
// None.
json::Result<Provider> read_provider(json::Reader& reader) {
  Provider p = Provider::None;
  const auto next = reader.peek();
  if (next == '{') {
    if (auto open = reader.begin_object(""); !open) return Unexpected(std::move(open).error());
    auto r = json::read_record_members(reader, kProviderShape,
                                       [&](std::size_t) { return account_assign(read_provider_type(reader), p); });
    if (!r) return Unexpected(std::move(r).error());
    return p;
  }
  if (next == '[') {
    if (auto open = reader.begin_array(""); !open) return Unexpected(std::move(open).error());
    auto first = reader.next_element();
    if (!first) return Unexpected(std::move(first).error());
    // An empty array is reported in the same terms as an object without the member "type".
    if (!*first) return Unexpected(reader.missing_field("type"));
    if (auto r = account_assign(read_provider_type(reader), p); !r) return Unexpected(std::move(r).error());
    for (;;) {  // the other elements are ignored
      auto more = reader.next_element();
      if (!more) return Unexpected(std::move(more).error());
      if (!*more) return p;
      // Each surplus value must be consumed before next_element() can move on. For ["JumpCloud",
      // 1, {}] the loop skips 1 and {} and returns JumpCloud at the closing bracket.
      if (auto skipped = reader.skip_value(); !skipped) return Unexpected(std::move(skipped).error());
    }
  }
  return Unexpected(reader.invalid_type("internally tagged enum Provider"));
}

json::Result<AccountGroup> read_account_group(json::Reader& reader) {
  AccountGroup g;
  auto r = json::read_record(reader, kAccountGroupShape, [&](std::size_t i) {
    // Both branches are strings of the same type, so the conditional yields a reference to the
    // member itself and the assignment reaches `g`.
    return account_assign(json::read_string(reader), i == 0 ? g.id : g.name);
  });
  if (!r) return Unexpected(std::move(r).error());
  return g;
}

json::Result<std::vector<AccountGroup>> read_group_list(json::Reader& reader) {
  if (auto open = reader.begin_array("a sequence"); !open) return Unexpected(std::move(open).error());
  std::vector<AccountGroup> groups;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Unexpected(std::move(more).error());
    // A false answer means that the array has been closed, so no end_array() call follows. For []
    // this happens on the first pass and gives an empty list.
    if (!*more) return groups;
    auto g = read_account_group(reader);
    // One bad group fails the whole list; the groups read before it are dropped.
    if (!g) return Unexpected(std::move(g).error());
    groups.push_back(std::move(*g));
  }
}

json::Result<std::optional<std::vector<AccountGroup>>> read_optional_group_list(json::Reader& reader) {
  // There are three outcomes: a read error, true when a null was there, and false when the value
  // is something else and still has to be read.
  auto null = reader.read_null();
  if (!null) return Unexpected(std::move(null).error());
  if (*null) return std::optional<std::vector<AccountGroup>>();
  auto list = read_group_list(reader);
  if (!list) return Unexpected(std::move(list).error());
  // Wrapping the list even when it is empty keeps [] distinct from null, a difference
  // AccountUser::groups preserves.
  return std::optional<std::vector<AccountGroup>>(std::move(*list));
}

json::Result<std::optional<std::vector<AccountGroup>>> read_account_groups_field(json::Reader& reader) {
  return read_optional_group_list(reader);
}

json::Result<std::optional<AccountAddress>> read_account_address_field(json::Reader& reader) {
  auto null = reader.read_null();
  if (!null) return Unexpected(std::move(null).error());
  // Null gives no address at all, whereas {} gives a present address whose five parts are all
  // absent, since none of them is required.
  if (*null) return std::optional<AccountAddress>();
  AccountAddress a;
  auto r = json::read_record(reader, kAccountAddressShape, [&](std::size_t i) {
    switch (i) {
      case 0: return account_read_text(reader, a.street_address);
      case 1: return account_read_text(reader, a.locality);
      case 2: return account_read_text(reader, a.region);
      case 3: return account_read_text(reader, a.postal_code);
      // Index 4, the country. The default label also makes every path of the callback return a
      // result.
      default: return account_read_text(reader, a.country);
    }
  });
  if (!r) return Unexpected(std::move(r).error());
  return std::optional<AccountAddress>(std::move(a));
}

json::Result<AccountUser> AccountUser::from_json(std::string_view body) {
  // The callback reads just the account value; the handling of the document around it, such as
  // what may follow the value, is left to read_document().
  return json::read_document(body, [](json::Reader& reader) { return account_read_user(reader); });
}

}  // namespace kiv_server::model
