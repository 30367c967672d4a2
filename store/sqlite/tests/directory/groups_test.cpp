// Families, communities and their membership rows on a real in-memory store: written through
// the directory (or the community insert statement, the write the settle procedure runs) and
// read back through the directory; raw SQL only where a test must see or damage the disk.

#include "fenra/store/sqlite/sql/groups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using records::FederationError;

// Gives every test its own in-memory store with the keys m1, m2 and m3 registered, and a directory
// working on that same store. Tests build records with family() and community(), write them
// through the directory or insert_community(), and use family_column() and exec() to look at or
// alter the tables behind the directory's back. GoogleTest constructs a new fixture for each test,
// so keys such as fam-1 and c-1 can be reused from one test to the next.
class GroupsTest : public ::testing::Test {
 protected:
  // The three keys are seeded here because put_family_local refuses a roster that names an
  // unregistered key. A test that needs another member has to seed it first.
  GroupsTest() : store_(key_test::memory_store()), directory_(store_) {
    for (const char* key : {"m1", "m2", "m3"}) key_test::seed(*store_, key_test::key_record(key));
  }

  // Builds a family whose first member is the founder and whose other members have no role, so
  // both forms of a roster entry get written. The row hash is left unset because the directory
  // computes its own on write.
  static records::Family family(std::string key, std::vector<std::string> members) {
    records::Family out;
    out.family_key_id = std::move(key);
    out.family_name = "The " + out.family_key_id;
    out.founded_at = at("2026-03-01T10:00:00.250Z");
    out.consensus_protocol = "majority";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out.members.push_back({members[i], at("2026-03-01T10:00:01Z"),
                             i == 0 ? std::optional<std::string>("founder") : std::nullopt});
    }
    return out;
  }

  // Builds a signed community that is ready to insert. Unlike family(), it fills in the row hash
  // itself, because the insert statement stores the hash it is handed.
  static records::SignedCommunity community(std::string key, std::vector<std::string> members,
                                            std::string authority) {
    records::SignedCommunity out;
    out.community.community_key_id = std::move(key);
    out.community.community_name = "Room " + out.community.community_key_id;
    out.community.founded_at = at("2026-04-01T00:00:00Z");
    out.community.consensus_protocol = "quorum:2/3";
    for (const std::string& m : members) {
      out.community.members.push_back({m, at("2026-04-01T00:00:00.5Z"), std::nullopt});
    }
    // Hashed only after the name, instant, protocol and members are in place. A test that changes
    // the community afterwards holds a hash of the earlier content until it computes a new one.
    out.community.persist_row_hash = codecs::community_row_hash(out.community);
    out.authority_key_id = std::move(authority);
    out.scrub_signature_classical = "classical-sig";
    return out;
  }

  // The community row as the settle procedure writes it.
  bool insert_community(const records::SignedCommunity& c) {
    CommunityInsert row;
    // The row keeps a pointer to the caller's record, not a copy, so c must stay alive until the
    // insert has run. It does, because the task's result is returned from this same call.
    row.signed_community = &c;
    row.members_json = write_members_json(c.community.members);
    // Without a policy the field stays unset, which is a different case from a policy holding an
    // empty object.
    if (c.community.policy_blob)
      row.policy_blob_json = base::json::write_compact(*c.community.policy_blob);
    row.persist_row_hash = c.community.persist_row_hash;
    row.cosignatures_json = codecs::write_cosignatures(c.cosignatures);
    // The array is joined by hand. A length above 1 means an entry already follows the bracket, so
    // the comma goes before the second and later entries: none gives [], one gives [A], two give
    // [A,B].
    std::string lineage = "[";
    for (const records::SignedCommunity& earlier : c.lineage) {
      if (lineage.size() > 1) lineage += ',';
      lineage += codecs::write_signed_community(earlier);
    }
    row.lineage_json = lineage + "]";
    // The result is true when the row was written and false when the community key was already
    // held; a held key is not an error here.
    return store_->run_writer_task(
        [&](Connection& writer) { return insert_community_or_ignore(writer, row); });
  }

  // Reads one column of a family row as text, past the directory's decoding. The column is spliced
  // into the SQL, so it may also be an expression such as a CAST, while the key is bound as a
  // parameter. A missing row and a NULL column both come back as nullopt, so a test that expects
  // NULL must know by other means that the row exists.
  std::optional<std::string> family_column(const std::string& key, const std::string& column) {
    return store_->run_writer_task([&](Connection& db) -> std::optional<std::string> {
      Statement s = db.prepare_uncached("SELECT " + column +
                                        " FROM federation_families WHERE family_key_id = ?1");
      s.bind(1, key);
      if (!s.step()) return std::nullopt;
      return s.column_optional_text(0);
    });
  }

  void exec(const std::string& sql) { key_test::exec(*store_, sql); }

  // Must stay declared before directory_: members are initialized in declaration order, and
  // directory_ is constructed from this pointer.
  std::shared_ptr<SqliteBackend> store_;
  SqliteDirectory directory_;
};

// ---- put_family_local ----

TEST_F(GroupsTest, LocalFamilyIsStoredWithTheBackendHashAndReadBack) {
  records::Family written = family("fam-1", {"m1", "m2"});
  // A planted value that the write has to replace; if it were kept, the comparison with the
  // computed hash below would fail.
  written.persist_row_hash = "caller-supplied";
  written.dissolved_at = at("2026-05-01T00:00:00.123456Z");
  directory_.put_family_local(written);

  records::Family expected = written;
  // Emptied before hashing so that the planted text cannot influence the expected value.
  expected.persist_row_hash.clear();
  expected.persist_row_hash = codecs::family_row_hash(expected);
  EXPECT_EQ(directory_.lookup_family("fam-1"), expected);

  // On disk: the roster and instant text forms, no authority, the default version.
  EXPECT_EQ(family_column("fam-1", "members"),
            R"([{"key_id":"m1","joined_at":"2026-03-01T10:00:01+00:00","role":"founder"},)"
            R"({"key_id":"m2","joined_at":"2026-03-01T10:00:01+00:00"}])");
  // Instants are stored with an explicit +00:00 offset instead of Z, and with as many fraction
  // digits as the value needs here: none for joined_at, three for .250 and six for .123456.
  EXPECT_EQ(family_column("fam-1", "founded_at"), "2026-03-01T10:00:00.250+00:00");
  EXPECT_EQ(family_column("fam-1", "dissolved_at"), "2026-05-01T00:00:00.123456+00:00");
  // The lookup above has already found this row, so nullopt here means a NULL column and not a
  // missing family.
  EXPECT_EQ(family_column("fam-1", "authority_key_id"), std::nullopt);
  EXPECT_EQ(family_column("fam-1", "CAST(version AS TEXT)"), "1");
  EXPECT_EQ(family_column("fam-1", "persist_row_hash"), expected.persist_row_hash);
}

TEST_F(GroupsTest, EmptyRosterIsStoredAsAnEmptyArray) {
  directory_.put_family_local(family("fam-empty", {}));
  EXPECT_EQ(family_column("fam-empty", "members"), "[]");
  EXPECT_TRUE(directory_.lookup_family("fam-empty")->members.empty());
}

TEST_F(GroupsTest, ConsensusProtocolShapes) {
  struct Case {
    std::string protocol;
    bool accepted;
  };
  // The table marks the edges of the grammar. In quorum:m/n, m may equal n (3/3) but not exceed it
  // (4/3), a leading plus is read but a minus is not, and 4294967296 is one more than 32 unsigned
  // bits can hold. reverse_quorum needs a further part after the fraction and refuses a zero
  // count. weighted and custom need text after the colon, and names are case-sensitive, so
  // Majority fails.
  const std::vector<Case> cases = {
      {"founder_only", true},    {"unanimous", true},    {"majority", true},
      {"quorum:2/3", true},      {"quorum:3/3", true},   {"reverse_quorum:2/3:7", true},
      {"weighted:rubric", true}, {"custom:id", true},    {"", false},
      {"quorum", false},         {"quorum:4/3", false},  {"quorum:1/0", false},
      {"quorum:a/b", false},     {"quorum:+1/2", true},  {"reverse_quorum:2/3", false},
      {"weighted:", false},      {"custom:", false},     {"Majority", false},
      {"quorum:-1/2", false},    {"quorum:1/4294967296", false},
      {"reverse_quorum:0/3:60", false}, {"reverse_quorum:2/3:60+escalate:60:3", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Each case gets its own key, so an accepted family cannot make a later case fail as a
    // duplicate.
    records::Family f = family("fam-" + std::to_string(n++), {"m1"});
    f.consensus_protocol = c.protocol;
    if (c.accepted) {
      EXPECT_NO_THROW(directory_.put_family_local(f));
      continue;
    }
    try {
      directory_.put_family_local(f);
      // ADD_FAILURE records the failure and lets the loop go on, where FAIL would return from the
      // test and leave the remaining protocols untried.
      ADD_FAILURE() << "accepted";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::ConsensusProtocolMalformed);
      EXPECT_EQ(e.kind_token(), "federation_consensus_protocol_malformed");
    }
    // A refused protocol must also leave no row behind, so the check has to come before the insert
    // or be undone with it.
    EXPECT_EQ(directory_.lookup_family(f.family_key_id), std::nullopt);
  }
}

TEST_F(GroupsTest, UnregisteredMemberRefusesTheFamilyAndWritesNothing) {
  try {
    // The registered m1 comes first, so the check has to go past a good member. Of the two unknown
    // keys the error names stranger, the earlier one in the roster.
    directory_.put_family_local(family("fam-x", {"m1", "stranger", "also-unknown"}));
    FAIL() << "accepted";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_EQ(e.detail(),
              "family fam-x member stranger is not a registered federation_keys row (members "
              "MUST be registered keys)");
  }
  EXPECT_EQ(directory_.lookup_family("fam-x"), std::nullopt);
}

TEST_F(GroupsTest, DuplicateFamilyKeyFailsAndKeepsTheStoredRow) {
  const records::Family first = family("fam-1", {"m1"});
  directory_.put_family_local(first);
  // The stored form is kept for the comparison, not the record that was passed in, because the
  // stored one carries the hash computed by the directory.
  const std::optional<records::Family> stored = directory_.lookup_family("fam-1");
  // Both the roster and the name differ from the first family, so even a partial overwrite would
  // show in the final comparison.
  records::Family second = family("fam-1", {"m2"});
  second.family_name = "Another";
  try {
    directory_.put_family_local(second);
    FAIL() << "accepted";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::Backend);
    // Only the prefix is fixed; the text after it comes from the failed insert and is printed if
    // the check fails.
    EXPECT_TRUE(e.detail().starts_with("insert family: ")) << e.detail();
  }
  EXPECT_EQ(directory_.lookup_family("fam-1"), stored);
}

TEST_F(GroupsTest, ServePositionsStrictlyIncreaseEvenAheadOfTheClock) {
  directory_.put_family_local(family("fam-a", {}));
  directory_.put_family_local(family("fam-b", {}));
  // The two writes can land within the same clock tick, yet the second position must still be
  // later. Equal positions would give a reader paging by admitted_at no way to tell the rows
  // apart.
  const std::string a = *family_column("fam-a", "admitted_at");
  const std::string b = *family_column("fam-b", "admitted_at");
  EXPECT_LT(base::parse_rfc3339(a), base::parse_rfc3339(b));

  // A stored position ahead of now: the next one is that position plus one microsecond.
  exec(
      "UPDATE federation_families SET admitted_at = '2999-01-01T00:00:00+00:00' "
      "WHERE family_key_id = 'fam-b'");
  directory_.put_family_local(family("fam-c", {}));
  EXPECT_EQ(family_column("fam-c", "admitted_at"), "2999-01-01T00:00:00.000001+00:00");
}

TEST_F(GroupsTest, ServePositionTreatsAnUnreadableMaximumAsNow) {
  directory_.put_family_local(family("fam-a", {}));
  exec("UPDATE federation_families SET admitted_at = 'zzz' WHERE family_key_id = 'fam-a'");
  const base::Instant before = base::Instant::now();
  const base::Instant next = store_->run_writer_task([](Connection& writer) {
    // Rows without an admitted_at count with their founded_at. Despite its name, the function
    // gives back the next position to use and not the stored maximum, which is why the result is
    // compared with the clock.
    return select_max_timestamp(writer, "federation_families", "COALESCE(admitted_at, founded_at)");
  });
  // The comparison is strict, so the result must lie after the instant read just before the call.
  // The bound of five seconds leaves room for a slow run while still tying the result to the
  // present.
  EXPECT_GT(next, before);
  EXPECT_LT(next.seconds, before.seconds + 5);
}

// ---- family reads ----

TEST_F(GroupsTest, AbsentFamilyIsNoneNotAnError) {
  EXPECT_EQ(directory_.lookup_family("nobody"), std::nullopt);
  // m1 is a registered key, but no family holds it, so the listing is empty and nothing is thrown.
  EXPECT_TRUE(directory_.list_families_for_member("m1").empty());
}

TEST_F(GroupsTest, MemberListingFindsRosterAndWideningMembersOnce) {
  // The families cover m1 in the roster only, in a widening only, in both, in neither, and in a
  // dissolved family. They are written in the order d, b, c, a, e, so a result in key order cannot
  // come from insertion order.
  directory_.put_family_local(family("fam-d-roster", {"m1", "m2"}));
  directory_.put_family_local(family("fam-b-widening", {"m2"}));
  directory_.put_family_local(family("fam-c-both", {"m1"}));
  directory_.put_family_local(family("fam-a-other", {"m3"}));
  records::Family dissolved = family("fam-e-dissolved", {"m1"});
  dissolved.dissolved_at = at("2026-06-01T00:00:00Z");
  directory_.put_family_local(dissolved);
  for (const char* key : {"fam-b-widening", "fam-c-both"}) {
    // The widenings are written with raw SQL and leave the stored rosters as they are. So
    // fam-b-widening can be found only through this table, while fam-c-both matches twice.
    exec(std::string("INSERT INTO federation_family_membership_widenings (family_key_id, "
                     "member_key_id, joined_at, effective_at, persist_row_hash, admitted_at) "
                     "VALUES ('") +
         key +
         "', 'm1', '2026-03-02T00:00:00+00:00', '2026-03-02T00:00:00+00:00', 'h', "
         "'2026-03-02T00:00:00+00:00')");
  }
  std::vector<std::string> keys;
  for (const records::Family& f : directory_.list_families_for_member("m1")) {
    keys.push_back(f.family_key_id);
  }
  // fam-c-both appears once although two sources name m1, and the dissolved family is still
  // listed: dissolving a family does not hide it from its members' listings.
  EXPECT_EQ(keys, (std::vector<std::string>{"fam-b-widening", "fam-c-both", "fam-d-roster",
                                            "fam-e-dissolved"}));
}

TEST_F(GroupsTest, FamilyRowsDecodeLenientlyOrFailWithTheOperationPrefix) {
  directory_.put_family_local(family("fam-1", {"m1"}));
  directory_.put_family_local(family("fam-2", {"m1"}));

  // An unreadable founded_at reads as the time of the read.
  exec("UPDATE federation_families SET founded_at = 'not a time' WHERE family_key_id = 'fam-1'");
  const base::Instant before = base::Instant::now();
  const base::Instant founded = directory_.lookup_family("fam-1")->founded_at;
  // Clock readings before and after the lookup enclose the value, which shows that it was taken
  // during the read and not at the time of the write.
  EXPECT_GE(founded, before);
  EXPECT_LE(founded, base::Instant::now());

  // An unreadable dissolved_at is an error, and one bad row fails the whole listing.
  exec("UPDATE federation_families SET dissolved_at = 'never' WHERE family_key_id = 'fam-2'");
  try {
    directory_.list_families_for_member("m1");
    FAIL() << "listed";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::Backend);
    EXPECT_TRUE(e.detail().starts_with("list_families_for_member: Conversion error")) << e.detail();
  }
  // The same damaged row fails under the name of whichever operation read it, so the prefix tells
  // a caller which read went wrong.
  try {
    directory_.lookup_family("fam-2");
    FAIL() << "decoded";
  } catch (const FederationError& e) {
    EXPECT_TRUE(e.detail().starts_with("lookup_family: ")) << e.detail();
  }
}

// ---- communities ----

TEST_F(GroupsTest, SignedCommunityNeedsANonEmptyAuthority) {
  ASSERT_TRUE(insert_community(community("c-empty", {"m1"}, "")));
  ASSERT_TRUE(insert_community(community("c-null", {"m1"}, "x")));
  // The helper takes the authority as a plain string and cannot express NULL, so the row is
  // written with a value that is then cleared on disk.
  exec(
      "UPDATE federation_communities SET authority_key_id = NULL WHERE community_key_id = "
      "'c-null'");
  for (const char* key : {"c-empty", "c-null"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(directory_.lookup_signed_community(key), std::nullopt);
    // Both rows are intact and readable as plain communities; only the signed lookup depends on an
    // authority.
    EXPECT_TRUE(directory_.lookup_community(key).has_value());
  }
}

TEST_F(GroupsTest, SignedCommunityReadsBackTheWholeWrapper) {
  // The lineage entry has the same community key but a different roster and authority, so mixing
  // up the nested record and the outer one would be noticed.
  records::SignedCommunity earlier = community("c-1", {"m1"}, "auth-0");
  records::SignedCommunity c = community("c-1", {"m1", "m2"}, "auth-1");
  c.community.policy_blob = base::json::parse(R"({"cohort_subkind":"interest","n":1})");
  // The policy was added after the helper had hashed the community, so the hash is computed again
  // over the full content.
  c.community.persist_row_hash = codecs::community_row_hash(c.community);
  c.scrub_signature_pqc = "pqc-sig";
  // Cosignatures with and without the second signature alternate, so a value that slipped to a
  // neighbouring entry would break the comparison below.
  c.cosignatures = {
      {"co-1", "s1", std::nullopt}, {"co-2", "s2", "p2"}, {"co-3", "s3", std::nullopt}};
  c.lineage = {earlier};
  ASSERT_TRUE(insert_community(c));

  EXPECT_EQ(directory_.lookup_signed_community("c-1"), c);
  EXPECT_EQ(directory_.lookup_community("c-1"), c.community);
  EXPECT_EQ(directory_.lookup_community("c-2"), std::nullopt);
}

TEST_F(GroupsTest, CommunityInsertIgnoresAHeldKeyAndKeepsItsHash) {
  const records::SignedCommunity first = community("c-1", {"m1"}, "auth-1");
  ASSERT_TRUE(insert_community(first));
  records::SignedCommunity other = community("c-1", {"m2"}, "auth-2");
  // A held community key makes the insert return false, where a duplicate family key throws. The
  // caller has to look at the result to learn that nothing was written.
  EXPECT_FALSE(insert_community(other));
  const std::optional<std::string> hash =
      store_->run_reader_task([](Connection& c) { return select_community_row_hash(c, "c-1"); });
  // The two communities differ in their rosters and were hashed separately, so matching the first
  // hash shows that the held row was left alone.
  EXPECT_EQ(hash, first.community.persist_row_hash);
  EXPECT_EQ(directory_.lookup_signed_community("c-1"), first);
  EXPECT_EQ(
      store_->run_reader_task([](Connection& c) { return select_community_row_hash(c, "c-9"); }),
      std::nullopt);
}

TEST_F(GroupsTest, CommunityMemberListingAndDecodeFailure) {
  ASSERT_TRUE(insert_community(community("c-b", {"m2"}, "a")));
  ASSERT_TRUE(insert_community(community("c-a", {"m1"}, "a")));
  ASSERT_TRUE(insert_community(community("c-c", {"m3"}, "a")));
  exec(
      "INSERT INTO federation_community_membership_widenings (community_key_id, member_key_id, "
      "joined_at, effective_at, persist_row_hash, admitted_at) VALUES ('c-b', 'm1', "
      "'2026-04-02T00:00:00+00:00', '2026-04-02T00:00:00+00:00', 'h', "
      "'2026-04-02T00:00:00+00:00')");
  std::vector<std::string> keys;
  for (const records::Community& c : directory_.list_communities_for_member("m1")) {
    keys.push_back(c.community_key_id);
  }
  // c-a matches through its roster and c-b through the widening; c-c names only m3 and stays out.
  // They come in key order although c-b was inserted first.
  EXPECT_EQ(keys, (std::vector<std::string>{"c-a", "c-b"}));

  // The policy is parsed when the row is decoded, so broken JSON in c-b fails the whole listing
  // even though c-a is still readable.
  exec("UPDATE federation_communities SET policy_blob = '{broken' WHERE community_key_id = 'c-b'");
  try {
    directory_.list_communities_for_member("m1");
    FAIL() << "listed";
  } catch (const FederationError& e) {
    EXPECT_TRUE(e.detail().starts_with("list_communities_for_member: Conversion error"))
        << e.detail();
  }
  try {
    directory_.lookup_signed_community("c-b");
    FAIL() << "decoded";
  } catch (const FederationError& e) {
    // This prefix is written with spaces, unlike the method name, so code that matches on error
    // texts cannot derive it from the name.
    EXPECT_TRUE(e.detail().starts_with("lookup signed community: ")) << e.detail();
  }
}

TEST_F(GroupsTest, GeographicCommunitiesAreThoseWhosePolicySaysSo) {
  records::SignedCommunity geo = community("c-geo", {}, "a");
  // The policy is set after the helper has hashed the community, so the hash does not cover it.
  // That does not disturb the comparison, because the insert writes the hash as given and the read
  // returns it unchanged.
  geo.community.policy_blob = base::json::parse(R"({"cohort_subkind":"geographic"})");
  records::SignedCommunity other = community("c-other", {}, "a");
  other.community.policy_blob = base::json::parse(R"({"cohort_subkind":"interest"})");
  ASSERT_TRUE(insert_community(geo));
  ASSERT_TRUE(insert_community(other));
  // A community without any policy must be passed over by the query, not cause an error.
  ASSERT_TRUE(insert_community(community("c-none", {}, "a")));
  const std::vector<records::Community> found =
      store_->run_reader_task([](Connection& c) { return select_geographic_communities(c); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], geo.community);
}

// ---- membership rows ----

class MembershipRowsTest : public GroupsTest {
 protected:
  MembershipRowsTest() {
    directory_.put_family_local(family("fam-1", {"m1"}));
    // EXPECT_TRUE is used because the ASSERT macros return from the enclosing function and cannot
    // be used in a constructor.
    EXPECT_TRUE(insert_community(community("c-1", {"m1"}, "a")));
  }
};

TEST_F(MembershipRowsTest, WideningsComeByMemberThenEffectiveInstant) {
  // The rows go in out of order: m2 with the later instant, then m1, then m2 with the earlier one.
  // Sorted by member and then by effective_at they must come back as h2, h3, h1. The admitted_at
  // of x is no timestamp, and this read does not fail over it.
  exec(
      "INSERT INTO federation_family_membership_widenings (family_key_id, member_key_id, "
      "joined_at, effective_at, role, persist_row_hash, admitted_at) VALUES "
      "('fam-1', 'm2', '2026-01-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00', NULL, 'h1', 'x'),"
      "('fam-1', 'm1', '2026-01-01T00:00:00+00:00', 'garbage', 'member', 'h2', 'x'),"
      "('fam-1', 'm2', '2026-01-01T00:00:00+00:00', '2026-01-15T00:00:00+00:00', NULL, 'h3', 'x')");
  const base::Instant before = base::Instant::now();
  const std::vector<records::FamilyMembershipWidening> rows =
      directory_.list_family_membership_widenings_for("fam-1");
  // A fatal check, since the lines below index into the rows; the other size checks in these tests
  // that come before indexing work the same way.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].member_key_id, "m1");
  EXPECT_EQ(rows[0].role, "member");
  EXPECT_GE(rows[0].effective_at, before);  // unreadable: the time of the read
  EXPECT_EQ(rows[1].persist_row_hash, "h3");
  EXPECT_EQ(rows[2].persist_row_hash, "h1");
  EXPECT_EQ(rows[2].effective_at, at("2026-02-01T00:00:00Z"));
  EXPECT_TRUE(directory_.list_family_membership_widenings_for("fam-9").empty());

  exec(
      "INSERT INTO federation_community_membership_widenings (community_key_id, member_key_id, "
      "joined_at, effective_at, role, persist_row_hash, admitted_at) VALUES ('c-1', 'm3', "
      "'2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00', 'host', 'h4', 'x')");
  const std::vector<records::CommunityMembershipWidening> community_rows =
      directory_.list_community_membership_widenings_for("c-1");
  ASSERT_EQ(community_rows.size(), 1u);
  EXPECT_EQ(community_rows[0],
            (records::CommunityMembershipWidening{"c-1", "m3", at("2026-01-01T00:00:00Z"),
                                                  at("2026-01-02T00:00:00Z"), "host", "h4"}));
}

TEST_F(MembershipRowsTest, RevocationsReadTheirWitnessSetOrFailAsAWhole) {
  exec(
      "INSERT INTO federation_family_membership_revocations (family_key_id, "
      "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
      "admitted_at) VALUES ('fam-1', 'm2', '2026-02-01T00:00:00+00:00', "
      "'2026-02-02T00:00:00+00:00', 'left', '[\"w1\",\"w2\"]', 'h1', 'x'), ('fam-1', 'm1', "
      "'2026-02-01T00:00:00+00:00', '2026-02-02T00:00:00+00:00', NULL, '[]', 'h2', 'x')");
  const std::vector<records::FamilyMembershipRevocation> rows =
      directory_.list_family_membership_revocations_for("fam-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].removed_identity_key_id, "m1");
  // A stored empty array reads back as an empty witness set. The rows also come ordered by the
  // removed key, m1 before m2, the reverse of how they were inserted.
  EXPECT_TRUE(rows[0].witness_set.empty());
  EXPECT_EQ(rows[1], (records::FamilyMembershipRevocation{"fam-1",
                                                          "m2",
                                                          at("2026-02-01T00:00:00Z"),
                                                          at("2026-02-02T00:00:00Z"),
                                                          "left",
                                                          {"w1", "w2"},
                                                          "h1"}));

  // An array that does not hold key id texts is a conversion error of the whole read.
  exec(
      "INSERT INTO federation_community_membership_revocations (community_key_id, "
      "removed_identity_key_id, removed_at, effective_at, witness_set, persist_row_hash, "
      "admitted_at) VALUES ('c-1', 'm1', '2026-02-01T00:00:00+00:00', "
      "'2026-02-02T00:00:00+00:00', '[\"w1\", 3]', 'h3', 'x')");
  try {
    directory_.list_community_membership_revocations_for("c-1");
    FAIL() << "listed";
  } catch (const FederationError& e) {
    EXPECT_TRUE(
        e.detail().starts_with("list_community_membership_revocations_for: Conversion error"))
        << e.detail();
  }
}

TEST_F(MembershipRowsTest, ListingsAndTheSignedListingFeed) {
  // Three signed listings, two sharing one admitted_at, and one without an authority.
  exec(
      "INSERT INTO federation_communities (community_key_id, community_name, members, "
      "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('c-0', 'zero', "
      "'[]', '2026-01-01T00:00:00+00:00', 'majority', 'h', '2026-01-01T00:00:00+00:00')");
  exec(
      "INSERT INTO federation_community_membership_listings (community_key_id, member_key_id, "
      "effective_at, listed, persist_row_hash, authority_key_id, scrub_signature_classical, "
      "scrub_signature_pqc, admitted_at) VALUES "
      "('c-1', 'm2', '2026-01-01T00:00:00+00:00', 'public', 'l1', 'm2', 's1', NULL, "
      "'2026-05-01T00:00:00+00:00'),"
      "('c-1', 'm1', '2026-01-01T00:00:00+00:00', NULL, 'l2', 'm1', 's2', 'p2', "
      "'2026-05-01T00:00:00+00:00'),"
      "('c-0', 'm3', '2026-01-01T00:00:00+00:00', 'public', 'l3', 'm3', 's3', NULL, "
      "'2026-05-02T00:00:00+00:00'),"
      "('c-1', 'm3', '2026-01-01T00:00:00+00:00', 'public', 'l4', '', 's4', NULL, "
      "'2026-04-01T00:00:00+00:00')");

  // The plain listing returns every row of the community, the unsigned one included.
  const std::vector<records::CommunityMembershipListing> plain =
      directory_.list_community_membership_listings_for("c-1");
  // Ordered by member, the community has l2 for m1, l1 for m2 and l4 for m3; l3 belongs to c-0 and
  // is absent.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0], (records::CommunityMembershipListing{"c-1", "m1", at("2026-01-01T00:00:00Z"),
                                                           std::nullopt, "l2"}));
  EXPECT_EQ(plain[2].persist_row_hash, "l4");

  // Reads one page of the feed. Without a cursor it starts at the beginning; with one it continues
  // strictly after the row that the cursor names.
  auto page = [&](const std::optional<ListingFeedCursor>& cursor, std::uint32_t limit) {
    return store_->run_reader_task([&](Connection& c) {
      return select_signed_community_membership_listings_since(c, cursor, limit);
    });
  };
  // l4 has the earliest admitted_at, but its authority is empty, so the feed skips it. l2 and l1
  // share an instant and a community, so the member key decides and m1 comes before m2. The limit
  // of 2 leaves l3 for the next page.
  const std::vector<ServedListingRow> first = page(std::nullopt, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].listing.community_membership_listing.persist_row_hash, "l2");
  EXPECT_EQ(first[0].listing.scrub_signature_pqc, "p2");
  EXPECT_EQ(first[0].admitted_at, at("2026-05-01T00:00:00Z"));
  EXPECT_EQ(first[1].listing.community_membership_listing.persist_row_hash, "l1");
  EXPECT_EQ(first[1].listing.authority_key_id, "m2");

  // The cursor repeats the position of l1, the last row served: admitted_at, community, member and
  // effective_at. The instant alone would not do, because l2 and l1 share it, and a page break
  // between them would either repeat one or lose one.
  const ListingFeedCursor after_second{"2026-05-01T00:00:00+00:00", "c-1", "m2",
                                       "2026-01-01T00:00:00+00:00"};
  const std::vector<ServedListingRow> second = page(after_second, 2);
  ASSERT_EQ(second.size(), 1u);
  // l3 belongs to c-0, which sorts before the cursor's c-1, yet it is still served: admitted_at is
  // compared first, and 2 May is after 1 May.
  EXPECT_EQ(second[0].listing.community_membership_listing.persist_row_hash, "l3");
  // l3 is still waiting after this cursor, so the empty page comes from the limit of zero and not
  // from the end of the feed.
  EXPECT_TRUE(page(after_second, 0).empty());
}

// ---- roster signers and versions ----

TEST_F(MembershipRowsTest, RosterSignersCollectEverySignedChange) {
  // The cosigners are stored in the order c, a, b, so a read that sorted them would be caught by
  // the comparison below.
  exec(
      "INSERT INTO federation_family_membership_widenings (family_key_id, member_key_id, "
      "joined_at, effective_at, persist_row_hash, authority_key_id, cosignatures, admitted_at) "
      "VALUES ('fam-1', 'm2', '2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00', 'h1', "
      "'m1', '[{\"authority_key_id\":\"c\",\"scrub_signature_classical\":\"s\"},"
      "{\"authority_key_id\":\"a\",\"scrub_signature_classical\":\"s\","
      "\"scrub_signature_pqc\":\"p\"},{\"authority_key_id\":\"b\","
      "\"scrub_signature_classical\":\"s\"}]', 'x')");
  exec(
      "INSERT INTO federation_family_membership_revocations (family_key_id, "
      "removed_identity_key_id, removed_at, effective_at, persist_row_hash, cosignatures, "
      "admitted_at) VALUES ('fam-1', 'm3', '2026-02-01T00:00:00+00:00', "
      "'2026-02-02T00:00:00+00:00', 'h2', '[]', 'x')");

  // The locally written family carries no authority of its own.
  const records::RosterSigners signers = directory_.family_roster_signers("fam-1");
  EXPECT_EQ(signers.record_authority_key_id, std::nullopt);
  // Each signer entry holds the member concerned, the effective instant, the authority and the
  // cosigning keys. Of each cosignature only the key id is kept.
  EXPECT_EQ(signers.widening_signers,
            (std::vector<records::RosterSigner>{
                {"m2", at("2026-01-02T00:00:00Z"), "m1", {"c", "a", "b"}}}));
  // A change without an authority or cosignatures still gives an entry, with both left empty, so
  // the result has one entry per change and not just the signed ones.
  EXPECT_EQ(
      signers.revocation_signers,
      (std::vector<records::RosterSigner>{{"m3", at("2026-02-02T00:00:00Z"), std::nullopt, {}}}));

  const records::RosterSigners community = directory_.community_roster_signers("c-1");
  // The authority of the community record itself, as the fixture constructor passed it to the
  // insert.
  EXPECT_EQ(community.record_authority_key_id, "a");
  EXPECT_TRUE(community.widening_signers.empty());

  // No WHERE clause is needed because this test wrote a single revocation. The widening is still
  // readable, yet the whole call fails instead of returning the part it could read.
  exec("UPDATE federation_family_membership_revocations SET cosignatures = 'not json'");
  try {
    directory_.family_roster_signers("fam-1");
    FAIL() << "read";
  } catch (const FederationError& e) {
    EXPECT_TRUE(e.detail().starts_with("family_roster_signers: Conversion error")) << e.detail();
  }
}

TEST_F(GroupsTest, RosterSignersOfAnUnknownGroupAreRefused) {
  // Asking for the signers of an unknown group is an invalid argument, unlike the membership
  // listings, which return no rows for an unknown family. An empty answer here could be mistaken
  // for a group without signed changes.
  struct Case {
    std::function<void()> read;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {[&] { directory_.family_roster_signers("fam-x"); },
       "family_roster_signers names unknown family_key_id fam-x"},
      {[&] { directory_.community_roster_signers("c-x"); },
       "community_roster_signers names unknown community_key_id c-x"},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
}

TEST_F(GroupsTest, GroupVersionsAreTheHistoryThenTheLiveRow) {
  directory_.put_family_local(family("fam-1", {"m1"}));
  // Raises the live row to version 2, the same number as the newest history entry, to fix the
  // order of the two when they tie.
  exec("UPDATE federation_families SET version = 2 WHERE family_key_id = 'fam-1'");
  // Version 2 is inserted before version 1, so the ascending result has to come from sorting.
  exec(
      "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, "
      "change_authorization, superseded_at, persist_row_hash) VALUES "
      "('family', 'fam-1', 2, '{\"v\":2}', '{\"quorum\":true}', '2026-02-01T00:00:00+00:00', 'h2'),"
      "('family', 'fam-1', 1, '{\"v\":1}', NULL, 'not a time', 'h1'),"
      "('family', 'fam-gone', 1, '{\"v\":1}', NULL, '2026-01-01T00:00:00+00:00', 'h3')");
  const base::Instant before = base::Instant::now();
  const std::vector<records::GroupVersion> versions =
      directory_.list_group_versions(records::Cohort::family, "fam-1");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].version, 1u);
  EXPECT_EQ(versions[0].snapshot, base::json::parse(R"({"v":1})"));
  EXPECT_EQ(versions[0].authorization, std::nullopt);
  EXPECT_GE(*versions[0].superseded_at, before);  // unreadable: the time of the read
  EXPECT_EQ(versions[1].version, 2u);
  EXPECT_FALSE(versions[1].is_current);  // the stored version 2 stays ahead of the live one
  EXPECT_EQ(versions[1].authorization, base::json::parse(R"({"quorum":true})"));
  EXPECT_EQ(versions[2].version, 2u);
  EXPECT_TRUE(versions[2].is_current);
  EXPECT_EQ(versions[2].superseded_at, std::nullopt);
  // The live row has no stored snapshot; its snapshot is the family as the codec writes it. Both
  // sides are compared as parsed JSON.
  EXPECT_EQ(versions[2].snapshot,
            base::json::parse(codecs::write_family(*directory_.lookup_family("fam-1"))));

  // History without a live row stands alone; a group with neither has no versions.
  EXPECT_EQ(directory_.list_group_versions(records::Cohort::family, "fam-gone").size(), 1u);
  // The cohort is part of the key: fam-1 exists as a family but has neither history nor a live row
  // as a community.
  EXPECT_TRUE(directory_.list_group_versions(records::Cohort::community, "fam-1").empty());

  try {
    directory_.list_group_versions(records::Cohort::self, "fam-1");
    FAIL() << "listed";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_EQ(e.detail(), "list_group_versions: the `self` cohort is not versioned");
  }

  // SQLite stores 64-bit integers, so the column accepts this value, but it is one above
  // 4294967295, the largest unsigned 32-bit number. The read must refuse it, because cutting it
  // down to 32 bits would give version 0.
  exec("UPDATE federation_families SET version = 4294967296 WHERE family_key_id = 'fam-1'");
  try {
    directory_.list_group_versions(records::Cohort::family, "fam-1");
    FAIL() << "listed";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.detail(), "list_group_versions: Integer 4294967296 out of range at index: 0");
  }
}

// SQLite treats an unbound parameter as NULL and runs the statement anyway, so a wrong count would
// go unnoticed. The check therefore happens at preparation and refuses both too small a count (1
// for two parameters) and too large a one (1 for none).
TEST(GroupStatementsTest, ParameterCountMustMatch) {
  std::shared_ptr<SqliteBackend> store = key_test::memory_store();
  store->run_writer_task([](Connection& db) {
    EXPECT_NO_THROW(prepare_with_parameters(db, "SELECT ?1, ?2", 2));
    EXPECT_THROW(prepare_with_parameters(db, "SELECT ?1, ?2", 1), SqliteError);
    EXPECT_THROW(prepare_with_parameters(db, "SELECT 1", 1), SqliteError);
  });
}

}  // namespace
}  // namespace fenra::store::sqlite
