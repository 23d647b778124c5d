// What every directory back-end does alike, run against Active Directory and
// LDAP: refused logins, membership of the authorised group through nested
// groups, and a listing with a group.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "services/account/ad/ad_service.hpp"
#include "services/account/ldap/ldap_service.hpp"
#include "unit/services/account/directory_backends.hpp"

namespace kiv_server::services::account {
namespace {

// Stops the servers the suites share once all tests have run.
class StopDirectoryServers : public ::testing::Environment {
 public:
  void TearDown() override {
    shared_domain_controller().reset();
    shared_slapd().reset();
  }
};
[[maybe_unused]] const auto* const kStopDirectoryServers =
    ::testing::AddGlobalTestEnvironment(new StopDirectoryServers);

// A login refused by every back-end; `want` the error's debug form, or empty
// where only its kind (IO) is checked.
struct Refusal {
  std::string login, password, want;
};
// Whether `login` with `password` passes when `group` is the authorised group.
struct Membership {
  std::string group, login, password;
  bool member;
};

struct ActiveDirectory {
  using Fixture = ActiveDirectoryBackend;
  using Service = ad::AdService;
  static std::vector<Refusal> refusals() {
    return {{"alice", "wrong", ""},
            {"alice", "", "IO(Ldap { kind: Bind, code: 49, text: \"Empty password refused\" })"},
            {"nobody", "x", ""}};
  }
  static std::vector<Membership> memberships() {
    return {
        {"staff", "alice", "Al1ce!Passw0rd", true},    // engineering <- staff
        {"staff", "bob", "B0b!Passw0rd", true},        // backend <- engineering <- staff
        {"staff", "carol", "C4rol!Passw0rd", true},    // primary group only
        {"engineering", "carol", "C4rol!Passw0rd", false},
        {"backend", "alice", "Al1ce!Passw0rd", false},
    };
  }
  // A group, the page size of its listing (0: the default) and its members' names.
  static constexpr const char* kListedGroup = "staff";
  static constexpr int kPageSize = 5;
  static std::set<std::string> listed() { return {"alice@test.lan", "bob@test.lan", "carol@test.lan"}; }
};

struct Ldap {
  using Fixture = LdapBackend;
  using Service = ldap::LdapService;
  static std::vector<Refusal> refusals() {
    return {{"alice", "wrong", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"},
            {"alice", "", "IO(Ldap { kind: Bind, code: 49, text: \"Empty password refused\" })"},
            {"nobody", "x", "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })"}};
  }
  static std::vector<Membership> memberships() {
    return {
        {"admins", "alice", "alicepw", true},  {"ops", "alice", "alicepw", true},   // through admins
        {"admins", "carol", "carolpw", false}, {"a,b", "carol", "carolpw", true},  // escaped comma
        {"cyc1", "dave", "davepw", true},                                           // through the cycle
        {"ops", "dave", "davepw", false},
    };
  }
  static constexpr const char* kListedGroup = "ops";
  static constexpr int kPageSize = 0;
  static std::set<std::string> listed() { return {"alice"}; }
};

template <class B>
class DirectoryBackend : public B::Fixture {};

class BackendNames {
 public:
  template <class B>
  static std::string GetName(int) {
    return std::is_same_v<B, ActiveDirectory> ? "ActiveDirectory" : "Ldap";
  }
};
using Backends = ::testing::Types<ActiveDirectory, Ldap>;
TYPED_TEST_SUITE(DirectoryBackend, Backends, BackendNames);

TYPED_TEST(DirectoryBackend, RefusedLogins) {
  auto service = TypeParam::Service::create(this->settings());
  ASSERT_TRUE(service) << service.error().debug();
  for (const auto& c : TypeParam::refusals()) {
    SCOPED_TRACE(c.login + " " + c.password);
    auto r = service->authenticate_user(c.login, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), std::decay_t<decltype(r.error())>::Kind::IO) << r.error().debug();
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().debug(), c.want);
    }
  }
}

TYPED_TEST(DirectoryBackend, TheAuthorisedGroupIsFollowedThroughNestedGroups) {
  for (const auto& c : TypeParam::memberships()) {
    SCOPED_TRACE(c.group + " " + c.login);
    auto service = TypeParam::Service::create(this->settings(c.group));
    ASSERT_TRUE(service) << service.error().debug();
    auto r = service->authenticate_user(c.login, c.password);
    if (c.member) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().debug(), "Other(\"User is not a member of the authorized group\")");
    }
  }
}

TYPED_TEST(DirectoryBackend, ListingWithAGroupKeepsOnlyItsMembers) {
  auto service = TypeParam::Service::create(this->settings(TypeParam::kListedGroup));
  ASSERT_TRUE(service) << service.error().debug();
  if (TypeParam::kPageSize != 0) service->options.page_size = TypeParam::kPageSize;
  auto users = service->get_users();
  ASSERT_TRUE(users) << users.error().debug();
  std::multiset<std::string> names;
  for (const auto& u : *users) names.insert(u.username.value_or(""));
  const auto want = TypeParam::listed();
  EXPECT_EQ(names, std::multiset<std::string>(want.begin(), want.end()));
}

}  // namespace
}  // namespace kiv_server::services::account
