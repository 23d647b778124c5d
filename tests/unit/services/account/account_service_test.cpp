/*
 * Tests how the users of an external directory are brought into the "user" collection, and how
 * AccountService runs that at start, on schedule and at login. synchronize_directory takes a
 * listing function and the user repository: it upserts the listed users, then marks as deleted the
 * stored directory users that were not written. The first group of tests feeds it made-up listings
 * and one from a real slapd; the second goes through AccountService, including the run that finds
 * its service in the global service cell. Log lines are part of what is checked, as skipped users
 * show up nowhere else.
 */
#include "services/account/account_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "services/service_cell.hpp"
#include "support/database_fixture.hpp"
#include "support/directory_servers.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"
#include "support/slapd_directory.hpp"

namespace kiv_server::services::account {
namespace {

using support::doc;
using support::dump;
using support::insert_raw;

// A user as the directory would list it, with only id, name and provider set. The tests fill in or
// clear further fields to reach the case they need.
model::AccountUser directory_user(std::string id, std::string name) {
  model::AccountUser u;
  u.user_id = std::move(id);
  u.username = std::move(name);
  u.provider = model::Provider::JumpCloud;
  return u;
}

// The lambda owns its copy of the users and returns a new copy on each call, so one listing can
// serve several runs.
DirectoryListing listing_of(std::vector<model::AccountUser> users) {
  return [users]() -> base::Result<std::vector<model::AccountUser>, AccountError> { return users; };
}

// Starts each test from the same five stored users, which differ in provider and deletion mark.
// The runs change them, so the tests compare against the values inserted here.
class UserSynchronisation : public support::RepositoriesTest {
 protected:
  // Stored: two directory users of this provider (a1, a2), a local user
  // holding an account id (x1), a user of the other directory (d1), and one
  // already marked deleted (a3). Each of the first four came from a directory
  // as far as its account id tells.
  void SetUp() override {
    RepositoriesTest::SetUp();
    // The locale and the role matter later: a synchronisation overwrites the first and must keep
    // the second.
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "00000000000000000000000a"}, "username": "ann", "account_id": "a1", "locale": "fr_FR", "role_id": {"$oid": "000000000000000000000000"}, "provider": {"type": "JumpCloud"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "00000000000000000000000b"}, "username": "ben", "account_id": "a2", "email": "b@x", "locale": "en_US", "provider": {"type": "JumpCloud"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "00000000000000000000000c"}, "username": "local", "account_id": "x1", "locale": "en_US", "provider": {"type": "None"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "00000000000000000000000d"}, "username": "dora", "account_id": "d1", "locale": "en_US", "provider": {"type": "ActiveDirectory"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "00000000000000000000000e"}, "username": "eve", "account_id": "a3", "locale": "en_US", "deleted_at": {"$date": "2020-01-01T00:00:00Z"}, "provider": {"type": "JumpCloud"}})");
  }
  // Finds deleted users too, which is how the tests read their marks. An unknown id gives an empty
  // optional; a failed read gives the same but also fails the test. The id is pasted into the JSON
  // unescaped, so it must be plain text.
  std::optional<model::User> by_account(const std::string& id) {
    auto u = repos_.user->find_one(doc(R"({"account_id": ")" + id + R"("})"));
    EXPECT_TRUE(u);
    return u ? *u : std::nullopt;
  }
};

TEST_F(UserSynchronisation, AnEmptyListingMarksEveryStoredDirectoryUserDeleted) {
  support::LogCapture logs;
  // Taken before the run, so that each new mark must be at least this late.
  const auto before = model::now_datetime();
  ASSERT_TRUE(synchronize_directory(listing_of({}), *repos_.user));
  // Whatever directory a record came from: after a change of directory type
  // the former directory's users lose their access too.
  for (const char* id : {"a1", "a2", "x1", "d1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(by_account(id)->deleted_at);
    EXPECT_GE(*by_account(id)->deleted_at, before);
  }
  // 1577836800000 ms is 2020-01-01T00:00:00Z, the date eve was stored with: a user already marked
  // doesn't get a new date.
  EXPECT_EQ(by_account("a3")->deleted_at, model::DateTime(std::chrono::milliseconds(1577836800000)));  // kept
  for (const char* name : {"ann", "ben", "local", "dora"}) {
    EXPECT_EQ(logs.lines_with(std::string("User ") + name + " has been deleted.").size(), 1u) << name;
  }
}

TEST_F(UserSynchronisation, FailedWritesFailTheRunAndTheOthersStay) {
  support::LogCapture logs;
  auto ann = directory_user("a1", "ann");
  // The new address shows afterwards that ann's write went through although others failed.
  ann.email = "ann@x";
  // Writes in order: ann, nina, then the deletion marks of ben, local and dora.
  support::shared_standin().fail_next(2, {"update"}, 1);
  // One update passes and the next two fail: ann is written, nina's insert and the first deletion
  // mark are lost, the other two marks are set. The run doesn't stop at the first failure; it
  // carries on and reports the count, here 2.
  auto run = synchronize_directory(listing_of({ann, directory_user("n1", "nina")}), *repos_.user);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), AccountError::Kind::DatabaseWriteFailures);
  EXPECT_EQ(run.error().debug(), "DatabaseWriteFailures(2)");
  EXPECT_EQ(by_account("a1")->email, "ann@x");
  EXPECT_FALSE(by_account("n1"));
  // Three users were due for a mark and one write failed, which leaves two.
  int marked = 0;
  for (const char* id : {"a2", "x1", "d1"}) marked += by_account(id)->deleted_at ? 1 : 0;
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(logs.lines_with("User can't be inserted in DB: ").size(), 1u);
  EXPECT_EQ(logs.lines_with("User can't be flagged as deleted in DB: ").size(), 1u);

  // A run whose writes all go through succeeds again.
  EXPECT_TRUE(synchronize_directory(listing_of({ann, directory_user("n1", "nina")}), *repos_.user));
  EXPECT_TRUE(by_account("n1"));
}

TEST_F(UserSynchronisation, ListedUsersAreUpsertedRestoredAndKeptApart) {
  support::LogCapture logs;
  auto ann = directory_user("a1", "ann");
  ann.email = "ann@x";
  auto eve = directory_user("a3", "eve");  // back from deletion
  eve.locale = "de_DE";
  auto newcomer = directory_user("n1", "nina");
  auto nameless = directory_user("a2", "");
  nameless.username.reset();  // ben's id without a name: not written, so marked deleted
  auto clash = directory_user("z9", "local");  // a local user holds the name
  auto none = directory_user("q1", "quinn");
  none.provider = model::Provider::None;
  auto twin = directory_user("n2", "nina");  // the first nina wins
  // Order counts here: both ninas are new, and the one listed first takes the name. The run
  // succeeds although four users are skipped, because a skipped user is logged and is not a failed
  // write.
  ASSERT_TRUE(synchronize_directory(listing_of({ann, eve, newcomer, nameless, clash, none, twin}), *repos_.user));

  auto a1 = by_account("a1");
  // The same _id shows that the stored record was updated, not replaced by a new one.
  EXPECT_EQ(a1->id.to_hex(), "00000000000000000000000a");  // _id and role kept
  EXPECT_TRUE(a1->role_id);
  EXPECT_EQ(a1->email, "ann@x");
  // Stored as fr_FR: when the directory gives no locale, the default is written over the old
  // value.
  EXPECT_EQ(a1->locale, "en_US");  // the directory gave none
  EXPECT_FALSE(a1->deleted_at);
  auto a3 = by_account("a3");
  // Being listed again clears the deletion mark that eve was stored with.
  EXPECT_FALSE(a3->deleted_at);
  EXPECT_EQ(a3->locale, "de_DE");
  auto n1 = by_account("n1");
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->username, "nina");
  EXPECT_EQ(n1->provider, model::Provider::JumpCloud);
  // A newcomer gets no role from the synchronisation.
  EXPECT_FALSE(n1->role_id);
  EXPECT_FALSE(by_account("n2"));
  EXPECT_FALSE(by_account("z9"));
  EXPECT_FALSE(by_account("q1"));
  // Being listed is not enough: ben's entry had no name and was not written, so he counts as gone
  // from the directory.
  EXPECT_TRUE(by_account("a2")->deleted_at);
  EXPECT_EQ(logs.lines_with("User local already exists. User can't be synchronized.").size(), 1u);
  EXPECT_EQ(logs.lines_with("User nina already exists. User can't be synchronized.").size(), 1u);
  EXPECT_EQ(logs.lines_with("User can't be synchronized (user_id or username is not defined): ").size(), 1u);
  EXPECT_EQ(logs.lines_with("User provider can't be none for users from an external system.").size(), 1u);
}

TEST_F(UserSynchronisation, AFailedListingWritesNothing) {
  // A dump of the whole collection, so that a change to any field of any user would show.
  auto before = dump(*pool_, "user");
  auto failed = synchronize_directory(
      []() -> base::Result<std::vector<model::AccountUser>, AccountError> {
        // The error must end the run before any write. Taken for an empty listing, it would mark
        // every stored directory user deleted, as the first test shows.
        return base::Unexpected(AccountError::ldap(LdapError::io({DirectoryIoError::Kind::Search, 4, "Size limit exceeded"})));
      },
      *repos_.user);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(),
            "LdapAccountError(IO(Ldap { kind: Search, code: 4, text: \"Size limit exceeded\" }))");
  EXPECT_EQ(dump(*pool_, "user"), before);
}

TEST_F(UserSynchronisation, RunsAgainstARealDirectory) {
  // uid, cn and uidNumber all differ, so the checks below can tell which attribute ends up where:
  // 501 becomes the account id and "Ann" the name.
  support::Slapd directory(R"(dn: uid=ann,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: posixAccount
uid: anna
cn: Ann
sn: A
uidNumber: 501
gidNumber: 1
homeDirectory: /tmp
userPassword: annpw
)");
  auto ldap_service = ldap::LdapService::create(support::slapd_settings(directory));
  ASSERT_TRUE(ldap_service) << ldap_service.error().debug();
  // Captures the service by reference and asks the directory anew on each call, so the second run
  // notices that the server is gone. Also turns the LDAP error into the AccountError that
  // synchronize_directory expects.
  auto listing = [&]() -> base::Result<std::vector<model::AccountUser>, AccountError> {
    auto r = ldap_service->get_users();
    if (!r) return base::Unexpected(AccountError::ldap(std::move(r).error()));
    return std::move(*r);
  };
  ASSERT_TRUE(synchronize_directory(listing, *repos_.user));
  ASSERT_TRUE(by_account("501"));
  // The stored name comes from cn, not from uid, which is "anna".
  EXPECT_EQ(by_account("501")->name, "Ann");
  EXPECT_FALSE(by_account("501")->deleted_at);
  EXPECT_TRUE(by_account("a1")->deleted_at);  // ann of the directory is another account
  EXPECT_TRUE(by_account("d1")->deleted_at);  // a user of the former directory

  // The directory goes away mid-life: the run fails and marks nobody.
  directory.stop();
  auto before = dump(*pool_, "user");
  EXPECT_FALSE(synchronize_directory(listing, *repos_.user));
  EXPECT_EQ(dump(*pool_, "user"), before);
}

}  // namespace
}  // namespace kiv_server::services::account

namespace kiv_server::services::account {
namespace {

class AccountServiceStart : public support::RepositoriesTest {};

TEST_F(AccountServiceStart, NoDirectoryStartsWithoutRunsAndRefusesLogins) {
  support::LogCapture logs;
  // Never run, so no timer fires in these tests; whatever start_synchronization does, it does
  // within the call.
  boost::asio::io_context ioc;
  AccountService service;
  ASSERT_TRUE(service.start_synchronization(support::make_server_context(repos_), ioc.get_executor()));
  EXPECT_EQ(logs.lines_with("No account service defined.").size(), 1u);
  EXPECT_TRUE(logs.lines_with("Users will be synchronised every ").empty());
  // After a start without a directory a run has nothing to do and succeeds, whereas a login is
  // refused. A service that was never started reports NotInitialized instead.
  EXPECT_TRUE(service.synchronize_users());
  EXPECT_EQ(service.authenticate_user("a", "b").error().debug(), "NoAccountInterfaceConfigured");
  EXPECT_EQ(AccountService().synchronize_users().error().debug(), "NotInitialized");
}

TEST_F(AccountServiceStart, ADirectoryIsSynchronisedAtOnceAndScheduled) {
  support::Slapd directory(support::kZoeLdif);
  config::Config config;
  config.ldap = support::slapd_settings(directory);
  // The interval shows up in the log line as "30 minutes"; it is far too long for a scheduled run
  // to come due here.
  config.ldap.sync_interval = config::Duration::from_minutes(30);
  support::LogCapture logs;
  boost::asio::io_context ioc;
  AccountService service;
  ASSERT_TRUE(service.start_synchronization(support::make_server_context(repos_, config), ioc.get_executor()));
  EXPECT_EQ(logs.lines_with("Users will be synchronised every 30 minutes.").size(), 1u);
  // zoe is in the database although the io_context never ran, so the first synchronisation took
  // place inside start_synchronization.
  auto zoe = repos_.user->find_one(doc(R"({"account_id": "777"})"));
  ASSERT_TRUE(zoe && *zoe);
  EXPECT_TRUE(service.authenticate_user("zoe", "zoepw"));

  // A run whose writes failed is logged, and the server starts all the same.
  AccountService unlucky;
  // Makes the first write of the next run fail; the directory itself still answers.
  support::shared_standin().fail_next(1, {"update"});
  ASSERT_TRUE(unlucky.start_synchronization(support::make_server_context(repos_, config), ioc.get_executor()));
  EXPECT_EQ(logs.lines_with("User synchronization failed: DatabaseWriteFailures(1)").size(), 1u);
  // Two in all, one from each service: the failed first run didn't keep the second from being
  // scheduled.
  EXPECT_EQ(logs.lines_with("Users will be synchronised every 30 minutes.").size(), 2u);

  // A scheduled run logs its outcome: one error with the count of failed
  // writes in place of the success line.
  auto saved = service_cell().read([](const Services& s) { return s.account_service; });
  // run_scheduled_synchronization takes no arguments and works on the service in the global cell,
  // so the test puts its own there for the time being.
  service_cell().write([&](Services& s) { s.account_service = service; });
  {
    // A capture for this run alone, so that lines of the earlier runs don't count.
    support::LogCapture run_logs;
    support::shared_standin().fail_next(1, {"update"});
    run_scheduled_synchronization();
    EXPECT_EQ(run_logs.lines_with("User synchronization failed: DatabaseWriteFailures(1)").size(), 1u);
    EXPECT_TRUE(run_logs.lines_with("User synchronization done with success!").empty());
  }
  {
    support::LogCapture run_logs;
    run_scheduled_synchronization();
    EXPECT_EQ(run_logs.lines_with("User synchronization done with success!").size(), 1u);
  }
  // Puts back what the cell held before, since the cell outlives this test and others may read it.
  service_cell().write([&](Services& s) { s.account_service = saved; });

  auto wrong = config;
  // A directory that refuses the bind fails the start itself, unlike failed writes, which are only
  // logged.
  wrong.ldap.password = "nope";
  AccountService refused;
  auto r = refused.start_synchronization(support::make_server_context(repos_, wrong), ioc.get_executor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AccountError::Kind::LdapAccountError);
}

}  // namespace
}  // namespace kiv_server::services::account
