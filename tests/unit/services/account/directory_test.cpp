/*
 * Checks the text and byte helpers behind the directory back-ends without any server: escaping for
 * search filters and DNs, turning binary SIDs into text, deriving a primary group and a domain
 * name, and the debug form of errors. The larger sets of cases sit in tables of input and wanted
 * text, walked under SCOPED_TRACE so that a failure names its case. Failures are compared by the
 * debug form of the error, so its exact wording is part of what is checked.
 */
#include "services/account/directory.hpp"

#include <gtest/gtest.h>

#include "services/account/ad/ad_service.hpp"
#include "services/account/ldap_client.hpp"

namespace kiv_server::services::account {
namespace {

TEST(DirectoryEscaping, FilterValuesHaveEachSpecialCharacterEscapedOnce) {
  struct Case {
    std::string in, want;
  };
  // Each input character is escaped once: two backslashes give \5C\5C, with no second pass over
  // the result. The explicit length 5 keeps the x after the NUL, which a plain literal would cut
  // off.
  const Case cases[] = {
      {"a(b)*\\c", "a\\28b\\29\\2A\\5Cc"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"plain=text,with spaces and é", "plain=text,with spaces and é"},
      {"\\\\", "\\5C\\5C"},
      {"", ""},
      {"*)(uid=*", "\\2A\\29\\28uid=\\2A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_filter_value(c.in), c.want);
  }
}

TEST(DirectoryEscaping, DnValuesHaveTheirSpecialCharactersEscaped) {
  struct Case {
    std::string in, want;
  };
  // Spaces at either end and a leading # are special in a DN. NUL takes the hex form, the others a
  // backslash before the character. With its commas and equals signs escaped, the last case stays
  // a single value instead of adding levels to the DN.
  const Case cases[] = {
      {"alice", "alice"},
      {"a,b", "a\\,b"},
      {"x+y=z", "x\\+y\\=z"},
      {"\"<q>;\\", "\\\"\\<q\\>\\;\\\\"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {"#hash", "\\#hash"},
      {std::string("n\0l", 3), "n\\00l"},
      {"admin,dc=example,dc=org", "admin\\,dc\\=example\\,dc\\=org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_dn_value(c.in), c.want);
  }
}

TEST(DirectoryEscaping, FirstRelativeDnIsParsedSoEscapedCommasStayInTheValue) {
  EXPECT_EQ(first_rdn_filter("cn=Admins,ou=groups,dc=example,dc=org"), "cn=Admins");
  // A comma needs a backslash in a DN but not in a filter, so the result loses it.
  EXPECT_EQ(first_rdn_filter("cn=a\\,b,dc=example,dc=org"), "cn=a,b");
  // The hex form of a parenthesis reads the same in a DN and in a filter, so it must come out
  // still escaped; a bare one would change the filter's structure.
  EXPECT_EQ(first_rdn_filter("cn=x\\28y\\29,dc=org"), "cn=x\\28y\\29");
  EXPECT_EQ(first_rdn_filter("cn=st\\2Ar,dc=org"), "cn=st\\2Ar");
  EXPECT_EQ(first_rdn_filter("not a dn"), "");
}

// Builds a string that may hold zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(SecurityIdentifiers, BinaryFormsGiveTheirTextOrTheError) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the text, or the debug form of the error
  };
  // The second byte counts the sub-authorities, four little-endian bytes each: 0x20, 2, 0, 0 is 32
  // + 2 * 256 = 544. The authority is six big-endian bytes, so 1, 0, 0, 0, 0, 2 is 2^40 + 2. Two
  // sub-authorities need 8 + 2 * 4 = 16 bytes, hence the error at fifteen.
  const Case cases[] = {
      {"builtin administrators", bytes({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0}), "S-1-5-32-544"},
      {"no sub-authority", bytes({1, 0, 0, 0, 0, 0, 0, 5}), "S-1-5"},
      {"authority beyond 32 bits", bytes({1, 0, 1, 0, 0, 0, 0, 2}), "S-1-1099511627778"},
      {"trailing bytes ignored", bytes({1, 1, 0, 0, 0, 0, 0, 5, 7, 0, 0, 0, 9, 9}), "S-1-5-7"},
      {"revision 2", bytes({2, 1, 0, 0, 0, 0, 0, 5}), "Other(\"SID revision must be 1\")"},
      {"fifteen bytes for two", bytes({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0}),
       "IO(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"empty", "", "IO(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"no count byte", bytes({1}), "IO(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sid_to_string(c.in);
    EXPECT_EQ(r ? *r : r.error().debug(), c.want);
  }
}

TEST(SecurityIdentifiers, ObjectSidIsReadFromBinaryOrTextValues) {
  std::string sid = bytes({1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0});
  DirectoryEntry binary;
  binary.binary["objectSid"] = {sid};
  DirectoryEntry text;
  // The same raw bytes filed under the text values must still be decoded as a binary SID.
  text.text["objectSid"] = {sid};
  DirectoryEntry none;
  // The attribute is present but has no value, which must give the error rather than a read past
  // the end.
  none.text["objectSid"] = {};
  EXPECT_EQ(*get_object_sid(binary), "S-1-5-18");
  EXPECT_EQ(*get_object_sid(text), "S-1-5-18");
  EXPECT_EQ(get_object_sid(none).error().debug(), "Other(\"Object SID is not available in the entry\")");
}

TEST(SecurityIdentifiers, GroupEntriesAreToldApartByExactObjectClass) {
  DirectoryEntry group;
  group.text["objectClass"] = {"top", "group"};
  DirectoryEntry capital;
  capital.text["objectClass"] = {"top", "Group"};
  EXPECT_TRUE(is_group_entry(group));
  EXPECT_FALSE(is_group_entry(capital));
  EXPECT_FALSE(is_group_entry(DirectoryEntry{}));
}

TEST(SecurityIdentifiers, PrimaryGroupIsTheUsersDomainSidWithTheGroupsRid) {
  // The user's last component, 1104, is replaced by the group's 513. A group number that is not
  // numeric, or a SID that does not parse, gives an empty string.
  EXPECT_EQ(ad::primary_group_sid("S-1-5-21-1-2-3-1104", "513"), "S-1-5-21-1-2-3-513");
  EXPECT_EQ(ad::primary_group_sid("S-1-5-21-1-2-3-1104", "5x"), "");
  EXPECT_EQ(ad::primary_group_sid("garbage", "513"), "");
}

TEST(ActiveDirectoryDomain, NamingContextGivesTheDottedDomain) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Parts that are not one type and one value, such as junk or x=y=z, are skipped and the rest
  // still joined.
  const Case cases[] = {{"DC=a,DC=b,DC=c", "a.b.c"}, {"DC=a", "a"}, {"DC=a,junk,DC=b", "a.b"},
                        {"DC=a,x=y=z,DC=b", "a.b"},   {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ad::domain_from_naming_context(c.in), c.want);
  }
}

TEST(DirectoryErrors, DebugFormsQuoteMessagesAndNameIoFailures) {
  EXPECT_EQ(LdapError::other("say \"hi\" \\ bye").debug(), "Other(\"say \\\"hi\\\" \\\\ bye\")");
  EXPECT_EQ(AdError::io(DirectoryIoError{DirectoryIoError::Kind::Bind, 49, "Invalid credentials"}).debug(),
            "IO(Ldap { kind: Bind, code: 49, text: \"Invalid credentials\" })");
}

}  // namespace
}  // namespace kiv_server::services::account
