// The PostgreSQL group planes: supersession of family and community rows with their version
// history, the community reads over rows written straight into the tables, listings through
// widening rows, the signed group feeds and the wire index entry a supersession refreshes. Each
// test runs on a freshly migrated database of its own (skipped without a server, failed under
// CI).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres/tests/directory_test_rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/supersede_proof.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store::postgres {
namespace {

using records::Cohort;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace json = base::json;

using test::at;
using test::refusal_of;

// Exercises the family and community side of the PostgreSQL directory: replacing a group's live
// row, listing its versions, reading members and signers, and paging the signed feeds. Families
// enter through the directory, while communities, membership rows and feed positions are written
// with SQL, which also allows states such as a missing authority or a malformed roster. A
// supersession must name the stored hash of the row it replaces, so the tests read the current
// head first and build the next version from it. Refusals are checked by kind and by part of the
// message.
records::KeyRecord key(const std::string& key_id) {
  // Passes the code of the last character, 97 for "k-a" and 98 for "k-b", so ids that end
  // differently get different values. The id must not be empty.
  return test::admissible_key(key_id, static_cast<std::uint8_t>(key_id.back()));
}

records::FamilyMember member(std::string key_id) {
  return records::FamilyMember{std::move(key_id), at("2026-02-01T00:00:00Z"), std::nullopt};
}

// Leaves the previous-head digest and the row hash unset. A caller that wants the version to link
// to a held row fills in prev_head_digest itself.
records::Family family(std::string key_id, std::vector<records::FamilyMember> members) {
  records::Family f;
  f.family_key_id = std::move(key_id);
  // Reads the id from the field and not from the parameter, which was moved from on the line
  // before.
  f.family_name = "the " + f.family_key_id;
  f.members = std::move(members);
  f.founded_at = at("2026-01-31T12:00:00Z");
  f.consensus_protocol = "majority";
  return f;
}

// The base class supplies `dir_`, the directory under test, and `sql_`, a direct connection to the
// same database for seeding and inspection.
class PostgresGroupsTest : public test::MigratedDirectoryTest {
 protected:
  PostgresGroupsTest() : MigratedDirectoryTest("fenra_groups") {}
  void seed() override {
    // These three ids are the keys that the tests use as members, authorities and cosigners.
    for (const char* id : {"k-a", "k-b", "k-c"}) dir_->put_public_key({key(id)});
  }

  // The stored hash of a live family: what the next version must name as its head.
  std::string head_of(std::string_view family_key_id) const {
    // The family must be held, since the lookup result is dereferenced without a check. The value
    // changes with every accepted supersession and has to be read again after one.
    return dir_->lookup_family(family_key_id)->persist_row_hash;
  }

  // A new family version as the supersession takes it: a SignedFamily value.
  static json::Value signed_family(const records::Family& next,
                                   std::optional<std::string> proof_prior = std::nullopt) {
    // Authority and cosigner are the same in every version, so the tests differ only in the family
    // itself and in the optional proof.
    records::SignedFamily signed_value;
    signed_value.family = next;
    signed_value.authority_key_id = "k-a";
    signed_value.scrub_signature_classical = "authority-sig";
    signed_value.cosignatures = {{"k-b", "cosig-b", std::nullopt}};
    // The proof states the row hash it believes it replaces, separately from prev_head_digest, so
    // a test can make the two disagree.
    if (proof_prior) {
      signed_value.supersede_proof =
          records::GroupSupersedeProof{*proof_prior, json::parse(R"({"change":1})"), {}};
    }
    // Encoded to JSON because the supersession takes a group of either cohort as a JSON value and
    // decodes it itself.
    return codecs::signed_family_value(signed_value);
  }

  // A community row written straight into its table (the community writes are not part of
  // this directory yet); `authority` NULL writes an unsigned row.
  void insert_community(const std::string& key_id, const std::string& members_json,
                        std::optional<std::string> authority,
                        std::optional<std::string> policy = std::nullopt) {
    // The row hash is a fixed text, "hash-com" for "com", and is not computed; it still serves as
    // the head that a next version must name. The signature follows the authority: nullopt leaves
    // both columns NULL, whereas an empty authority is a value and is stored with a signature.
    sql_->exec(
        "INSERT INTO fenralens.federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, policy_blob, persist_row_hash, authority_key_id, "
        "scrub_signature_classical, admitted_at) VALUES ($1, $2, $3, $4, 'unanimous', $5, $6, $7, "
        "$8, now())",
        {key_id, "the " + key_id, members_json, at("2026-01-01T00:00:00Z"), policy,
         "hash-" + key_id, authority,
         authority ? std::optional<std::string>("sig") : std::nullopt});
  }
};

// ---- Supersession ------------------------------------------------------------------------------

TEST_F(PostgresGroupsTest, SupersedingAFamilyKeepsTheRetiredVersionAndServesTheNewOne) {
  dir_->put_family_local(family("fam", {member("k-a")}));
  // Copied before the supersession, because the version list must later reproduce exactly this
  // record.
  const records::Family first = *dir_->lookup_family("fam");
  const base::Instant first_position =
      sql_->exec("SELECT admitted_at FROM fenralens.federation_families").instant(0, 0);

  records::Family second = family("fam", {member("k-a"), member("k-b")});
  // Links the new version to the row it replaces; without this the supersession is refused as a
  // conflict.
  second.prev_head_digest = first.persist_row_hash;
  // Shows that a hash sent with the record is not stored: the checks below expect the computed
  // one.
  second.persist_row_hash = "a hash the sender made up";
  const json::Value authorization = json::parse(R"({"quorum":["k-a","k-b"]})");
  // Returns the number of the version that is now live. The family row put in first counts as
  // version 1.
  EXPECT_EQ(dir_->supersede_group_row(Cohort::family, signed_family(second), authorization), 2u);

  // The live row is the new version under the hash this store computed.
  records::Family expected = second;
  expected.persist_row_hash = codecs::family_row_hash(second);
  EXPECT_EQ(dir_->lookup_family("fam"), expected);
  // The admission time has to move forward, because the feed pages by it: a reader already past
  // the old position would otherwise never be given the new version.
  EXPECT_GT(sql_->exec("SELECT admitted_at FROM fenralens.federation_families").instant(0, 0),
            first_position);

  const std::vector<records::GroupVersion> versions =
      dir_->list_group_versions(Cohort::family, "fam");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 1u);
  EXPECT_FALSE(versions[0].is_current);
  EXPECT_EQ(codecs::read_family(versions[0].snapshot), first);
  // The authorization is kept with the version it retired, not with the one it brought in. Version
  // 1 therefore carries the quorum that allowed version 2.
  EXPECT_EQ(versions[0].authorization, authorization);
  EXPECT_TRUE(versions[0].superseded_at.has_value());
  // The last entry describes the live row.
  EXPECT_EQ(versions[1].version, 2u);
  EXPECT_TRUE(versions[1].is_current);
  EXPECT_EQ(codecs::read_family(versions[1].snapshot), expected);
  EXPECT_EQ(
      sql_->exec("SELECT persist_row_hash FROM fenralens.federation_group_versions").text(0, 0),
      first.persist_row_hash);

  // Now signed, the row reaches the feed, and its wire index entry hashes the served bytes.
  const std::vector<records::ServedFamily> served = dir_->list_signed_families_since({}, 10);
  // The first version was put in unsigned; the supersession wrote the authority and signature that
  // the feed requires.
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].family.family, expected);
  EXPECT_EQ(served[0].family.authority_key_id, "k-a");
  EXPECT_EQ(served[0].family.scrub_signature_pqc, std::nullopt);
  const std::string record_key = store::wire_record_key({{"family_key_id", "fam"}});
  const PgResult entry = sql_->exec(
      "SELECT content_hash, record_key FROM fenralens.signed_wire_index WHERE kind = 'Family'");
  ASSERT_EQ(entry.rows(), 1);
  EXPECT_EQ(entry.text(0, "record_key"), record_key);
  // The expected hash is worked out again from the record as the directory holds it now, so an
  // index entry left over from an earlier state would not match.
  EXPECT_EQ(entry.text(0, "content_hash"),
            store::signed_wire_content_hash(*dir_, "Family", record_key));

  // A third version without an authorization records NULL for the one it retires.
  records::Family third = second;
  third.family_name = "renamed";
  // The link has to use the computed hash. `third` was copied from `second`, whose own row hash
  // field still holds the sender's text.
  third.prev_head_digest = expected.persist_row_hash;
  EXPECT_EQ(dir_->supersede_group_row(Cohort::family, signed_family(third), std::nullopt), 3u);
  const std::vector<records::GroupVersion> chain = dir_->list_group_versions(Cohort::family, "fam");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[1].version, 2u);
  // Version 2 was retired without an authorization, and the absence is kept as such; the quorum
  // recorded for version 1 is not carried over.
  EXPECT_EQ(chain[1].authorization, std::nullopt);
  EXPECT_EQ(chain[2].version, 3u);
  EXPECT_TRUE(chain[2].is_current);
}

TEST_F(PostgresGroupsTest, AVersionMustLinkToTheHeldHead) {
  dir_->put_family_local(family("fam", {member("k-a")}));
  // Read once, because every case in the table is refused and the head must stay where it is.
  const std::string held = head_of("fam");
  // The accord names the hash being replaced, so the JSON has to be put together around the head
  // just read.
  const std::string birth = R"({"accord_birth_replaces_unrooted":")" + held + R"("})";
  const std::string rebirth = R"({"accord_rebirth_replaces_stalled":")" + held + R"("})";
  // `proof_prior` and `authorization` are optional parts of the request, while `refusal` is a
  // fragment that the message must contain.
  struct Case {
    const char* name;
    std::string prev_head;
    std::optional<std::string> proof_prior;
    std::string authorization;  // JSON text; empty for none
    const char* refusal;
  };
  // The second case links to the right head and is still refused, so the proof is checked in
  // addition to the link. The accord cases show that a birth or rebirth lifts the link rule for an
  // empty head only: with "x" the mismatch stands. The last one has the empty head but an
  // authorization with neither accord member.
  const Case cases[] = {
      {"names another head", "not-the-head", std::nullopt, "",
       "family fam: lineage_prev_head_mismatch — the version names prev_head_digest "
       "\"not-the-head\", but this node holds head "},
      {"stale proof although the head links", held, "an older hash", "",
       "family fam: stale supersede_proof — it replaces persist_row_hash an older hash, but this "
       "node holds "},
      {"birth with a non-empty head", "x", std::nullopt, birth, "lineage_prev_head_mismatch"},
      {"rebirth with a non-empty head", "x", std::nullopt, rebirth, "lineage_prev_head_mismatch"},
      {"empty head without an accord", "", std::nullopt, R"({"other":"x"})",
       "names prev_head_digest \"\", but"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Family next = family("fam", {member("k-b")});
    next.prev_head_digest = c.prev_head;
    std::optional<json::Value> authorization;
    // Empty text is not a JSON document, so it is left out of the call and never parsed.
    if (!c.authorization.empty()) authorization = json::parse(c.authorization);
    const FederationError error = refusal_of([&] {
      dir_->supersede_group_row(Cohort::family, signed_family(next, c.proof_prior), authorization);
    });
    EXPECT_EQ(error.kind(), FederationError::Kind::Conflict);
    EXPECT_THAT(error.what(), HasSubstr(c.refusal));
    // Nothing moved.
    EXPECT_EQ(head_of("fam"), held);
    // The list includes the live row, so an untouched family has one version although nothing has
    // been retired.
    EXPECT_EQ(dir_->list_group_versions(Cohort::family, "fam").size(), 1u);
  }

  // An empty head under an accord birth or rebirth naming the held head is accepted.
  records::Family reborn = family("fam", {member("k-b")});
  // `reborn` keeps the empty prev_head_digest that family() leaves, which is acceptable here
  // because the rebirth names the held hash.
  EXPECT_EQ(dir_->supersede_group_row(Cohort::family, signed_family(reborn), json::parse(rebirth)),
            2u);
  // The rebirth moved the head, so the birth that follows has to name the new hash, both in its
  // accord and in its proof.
  const std::string second_head = head_of("fam");
  records::Family born = family("fam", {member("k-c")});
  EXPECT_EQ(dir_->supersede_group_row(
                Cohort::family, signed_family(born, second_head),
                json::parse(R"({"accord_birth_replaces_unrooted":")" + second_head + R"("})")),
            3u);
}

TEST_F(PostgresGroupsTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  dir_->put_family_local(family("fam", {member("k-a")}));
  struct Case {
    const char* name;
    Cohort cohort;
    json::Value group;
    const char* refusal;
  };
  // Each row fails at a different stage: a cohort without versions, a value that does not decode
  // for its cohort, and a decoded family that is not held. A signed family sent as a community
  // fails at decoding, so the cohort argument decides which form is expected. The quotes in the
  // last id appear escaped in the message.
  const Case cases[] = {
      {"self cohort", Cohort::self, signed_family(family("fam", {})),
       "supersede: the `self` cohort is not versioned"},
      {"not a signed family", Cohort::family, json::parse(R"({"family":{"family_key_id":"fam"}})"),
       "supersede family snapshot decode: "},
      {"not a signed community", Cohort::community, signed_family(family("fam", {})),
       "supersede community snapshot decode: "},
      {"unknown family", Cohort::family, signed_family(family("fam-\"q\"", {})),
       "supersede: unknown family group \"fam-\\\"q\\\"\" (nothing to supersede)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        refusal_of([&] { dir_->supersede_group_row(c.cohort, c.group, std::nullopt); });
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_THAT(error.what(), HasSubstr(c.refusal));
  }
  // This table receives a row when a version is retired, so it stays empty while "fam" has just
  // its first version.
  EXPECT_EQ(sql_->exec("SELECT count(*) FROM fenralens.federation_group_versions").int64(0, 0), 0);
  EXPECT_EQ(dir_->lookup_family("fam")->members.size(), 1u);
}

TEST_F(PostgresGroupsTest, ConcurrentSupersessionsOfOneHeadLetOneThrough) {
  dir_->put_family_local(family("fam", {member("k-a")}));
  const std::string held = head_of("fam");
  // One slot per thread, sized before the threads start; each writer touches its own index, so no
  // lock is needed.
  std::vector<std::optional<std::uint32_t>> results(2);
  std::vector<std::optional<FederationError>> errors(2);
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&, i] {
      records::Family next = family("fam", {member(i == 0 ? "k-b" : "k-c")});
      // Both writers name the same head, so whichever is applied second no longer links to the
      // live row.
      next.prev_head_digest = held;
      // The refusal is caught inside the thread, because an exception that leaves a thread's
      // function ends the whole process.
      try {
        results[i] = dir_->supersede_group_row(Cohort::family, signed_family(next), std::nullopt);
      } catch (const FederationError& error) {
        errors[i] = error;
      }
    });
  }
  // The results may be read only after both threads have ended.
  for (std::thread& writer : writers) writer.join();
  const int through = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  ASSERT_EQ(through, 1);
  // If slot 0 holds a result, the loser is 1, otherwise 0; `1 - loser` is then the winner.
  const int loser = results[0] ? 1 : 0;
  EXPECT_EQ(*results[1 - loser], 2u);
  ASSERT_TRUE(errors[loser].has_value());
  EXPECT_EQ(errors[loser]->kind(), FederationError::Kind::Conflict);
  // The first version and the winner's. Three would mean that both writers got through.
  EXPECT_EQ(dir_->list_group_versions(Cohort::family, "fam").size(), 2u);
}

TEST_F(PostgresGroupsTest, SupersedingACommunityRewritesItsSignedColumns) {
  // Signed by k-a, so the change of authority to k-b below is visible in the signed columns.
  insert_community("com", R"([{"key_id":"k-a","joined_at":"2026-01-01T00:00:00Z"}])", "k-a");
  const records::Community held = *dir_->lookup_community("com");

  records::SignedCommunity next;
  next.community = held;
  next.community.members.push_back({"k-b", at("2026-02-02T00:00:00Z"), std::string("member")});
  // For a row written with SQL the head is the stored text "hash-com"; the link is compared with
  // what the row holds.
  next.community.prev_head_digest = held.persist_row_hash;
  next.authority_key_id = "k-b";
  next.scrub_signature_classical = "new-sig";
  next.scrub_signature_pqc = "new-pqc";
  // Carries the retired version with the authority and signature that insert_community stored for
  // it, so the new record brings its own predecessor along.
  next.lineage = {records::SignedCommunity{held, "k-a", "sig", std::nullopt, std::nullopt, {}, {}}};
  EXPECT_EQ(dir_->supersede_group_row(Cohort::community, codecs::signed_community_value(next),
                                      std::nullopt),
            2u);

  records::SignedCommunity expected = next;
  expected.community.persist_row_hash = codecs::community_row_hash(next.community);
  // Compares the whole signed record, so the authority, both signatures and the lineage must come
  // back as sent, with the row hash as the one difference.
  EXPECT_EQ(dir_->lookup_signed_community("com"), expected);
  const std::vector<records::GroupVersion> versions =
      dir_->list_group_versions(Cohort::community, "com");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(codecs::read_community(versions[0].snapshot), held);
  EXPECT_EQ(versions[1].version, 2u);
  // Versions are looked up by cohort as well as id: a community's history does not appear under
  // the family cohort.
  EXPECT_THAT(dir_->list_group_versions(Cohort::family, "com"), IsEmpty());
}

// ---- Community reads and member listings -------------------------------------------------------

TEST_F(PostgresGroupsTest, OnlyARowWithAnAuthorityIsASignedCommunity) {
  const std::string members = R"([{"key_id":"k-a","joined_at":"2026-01-01T00:00:00Z"}])";
  // The three rows share one roster and differ in their authority: a key, NULL and an empty
  // string. The last shows that an empty authority counts as none, even beside a stored signature.
  insert_community("com-signed", members, "k-a", R"({"cohort_subkind":"geographic"})");
  insert_community("com-null", members, std::nullopt);
  insert_community("com-empty", members, "");
  for (const char* id : {"com-signed", "com-null", "com-empty"}) {
    SCOPED_TRACE(id);
    const std::optional<records::Community> community = dir_->lookup_community(id);
    ASSERT_TRUE(community);
    EXPECT_EQ(community->members.size(), 1u);
    // The id is turned into a std::string because comparing two char pointers would compare
    // addresses.
    EXPECT_EQ(dir_->lookup_signed_community(id).has_value(), std::string(id) == "com-signed");
  }
  EXPECT_EQ(dir_->lookup_community("com-signed")->policy_blob,
            json::parse(R"({"cohort_subkind":"geographic"})"));
  const std::vector<records::ServedCommunity> served = dir_->list_signed_communities_since({}, 10);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].community.community.community_key_id, "com-signed");
}

TEST_F(PostgresGroupsTest, MemberListingsIncludeWideningsOnceEach) {
  // k-a reaches the three families in three ways: through the roster, through a widening row, and
  // through both. "fam-both" is the one that a plain union of the two sources would list twice.
  dir_->put_family_local(family("fam-roster", {member("k-a")}));
  dir_->put_family_local(family("fam-widened", {member("k-b")}));
  dir_->put_family_local(family("fam-both", {member("k-a")}));
  for (const char* family_key_id : {"fam-widened", "fam-both"}) {
    sql_->exec(
        "INSERT INTO fenralens.federation_family_membership_widenings (family_key_id, "
        "member_key_id, joined_at, effective_at, persist_row_hash, admitted_at) VALUES ($1, "
        "'k-a', now(), now(), 'h', now())",
        {std::string_view(family_key_id)});
  }
  std::vector<std::string> ids;
  for (const records::Family& f : dir_->list_families_for_member("k-a")) {
    ids.push_back(f.family_key_id);
  }
  // ElementsAre also checks the order, which is by family id and not by insertion.
  EXPECT_THAT(ids, ElementsAre("fam-both", "fam-roster", "fam-widened"));

  insert_community("com-a", R"([{"key_id":"k-a","joined_at":"2026-01-01T00:00:00Z"}])", "k-a");
  insert_community("com-b", R"([{"key_id":"k-b","joined_at":"2026-01-01T00:00:00Z"}])", "k-a");
  sql_->exec(
      "INSERT INTO fenralens.federation_community_membership_widenings (community_key_id, "
      "member_key_id, joined_at, effective_at, persist_row_hash, admitted_at) VALUES ('com-b', "
      "'k-c', now(), now(), 'h', now())");
  ids.clear();
  // k-c appears in no stored roster, so com-b can be found only through its widening row.
  for (const records::Community& c : dir_->list_communities_for_member("k-c")) {
    ids.push_back(c.community_key_id);
  }
  EXPECT_THAT(ids, ElementsAre("com-b"));
}

TEST_F(PostgresGroupsTest, AStoredRosterThatDoesNotDecodeFailsTheRead) {
  // Each roster is valid JSON that the column accepts, so the fault shows on reading. The first
  // two lack a required member, which the message must name; the third is an object instead of an
  // array, so there is no member to expect.
  const struct {
    const char* members;
    const char* missing;
  } cases[] = {
      {R"([{"joined_at":"2026-01-01T00:00:00Z"}])", "key_id"},
      {R"([{"key_id":"k-a"}])", "joined_at"},
      {R"({"key_id":"k-a"})", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // A fresh id for each case, because the earlier rows stay in the table.
    const std::string id = "com-" + std::to_string(n++);
    insert_community(id, c.members, "k-a");
    const FederationError error = refusal_of([&] { dir_->lookup_community(id); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.what(), HasSubstr("members deserialize: "));
    if (c.missing) {
      EXPECT_THAT(error.what(), HasSubstr(c.missing));
    }
  }
}

// ---- Signed group feeds ------------------------------------------------------------------------

TEST_F(PostgresGroupsTest, TheFamilyFeedPagesSignedRowsByPositionThenKey) {
  // Inserted as c, a, b, so that the key order of the feed cannot come from insertion order.
  for (const char* id : {"fam-c", "fam-a", "fam-b", "fam-unsigned", "fam-blank"}) {
    dir_->put_family_local(family(id, {member("k-a")}));
  }
  // Three signed rows share one position; the two unsigned ones are never served.
  const base::Instant tie = at("2026-05-05T05:05:05.123456Z");
  // Sets one admission time on all three, which leaves the key as the sole tie-break. The instant
  // has microseconds, the finest step a PostgreSQL timestamp keeps, so it can be compared exactly
  // after the round trip.
  sql_->exec(
      "UPDATE fenralens.federation_families SET authority_key_id = 'k-a', "
      "scrub_signature_classical = 'sig', admitted_at = $1 WHERE family_key_id IN ('fam-a', "
      "'fam-b', 'fam-c')",
      {tie});
  // "fam-unsigned" keeps no authority at all, while this row gets an empty one; the feed must
  // leave out both.
  sql_->exec(
      "UPDATE fenralens.federation_families SET authority_key_id = '' WHERE family_key_id = "
      "'fam-blank'");
  auto page = [&](const std::optional<records::FeedPosition>& since, std::uint32_t limit) {
    std::vector<std::string> ids;
    for (const records::ServedFamily& served : dir_->list_signed_families_since(since, limit)) {
      EXPECT_EQ(served.admitted_at, tie);
      ids.push_back(served.family.family.family_key_id);
    }
    return ids;
  };
  // A position is exclusive: after fam-b the next page starts at fam-c. An empty key sorts before
  // every id, so the position with "" returns the whole tie, and a limit of 0 returns nothing.
  EXPECT_THAT(page(std::nullopt, 2), ElementsAre("fam-a", "fam-b"));
  EXPECT_THAT(page(records::FeedPosition{tie, "fam-b"}, 2), ElementsAre("fam-c"));
  EXPECT_THAT(page(records::FeedPosition{tie, ""}, 10), ElementsAre("fam-a", "fam-b", "fam-c"));
  EXPECT_THAT(page(records::FeedPosition{tie, "fam-c"}, 10), IsEmpty());
  EXPECT_THAT(page(std::nullopt, 0), IsEmpty());
}

// ---- Membership planes --------------------------------------------------------------------------

// A widening row of a family, written straight into its table.
void widen(PgConnection& sql, std::string_view family_key_id, std::string_view member_key_id,
           const base::Instant& effective_at, std::optional<std::string> authority,
           std::string_view cosignatures = "[]") {
  // joined_at and effective_at take the same instant. The admission time is the same for every
  // row, so all widenings share one feed position and must be told apart by their ids. The
  // signature is written even without an authority, which makes a missing authority the mark of an
  // unsigned row.
  sql.exec(
      "INSERT INTO fenralens.federation_family_membership_widenings (family_key_id, "
      "member_key_id, joined_at, effective_at, role, persist_row_hash, authority_key_id, "
      "scrub_signature_classical, admitted_at, cosignatures) VALUES ($1, $2, $3, $3, 'member', "
      "'h', $4, 'sig', $5, $6)",
      {family_key_id, member_key_id, effective_at, authority, at("2026-06-01T00:00:00Z"),
       cosignatures});
}

TEST_F(PostgresGroupsTest, MembershipHistoriesAndRosterSignersReadEveryRow) {
  records::Family signed_family_row = family("fam", {member("k-a")});
  dir_->put_family_local(signed_family_row);
  dir_->put_family_local(family("fam-quiet", {member("k-a")}));
  // Gives "fam" a record authority, which family_roster_signers reports; "fam-quiet" stays without
  // one and must yield an empty result.
  sql_->exec(
      "UPDATE fenralens.federation_families SET authority_key_id = 'k-a' WHERE "
      "family_key_id = 'fam'");
  // k-b joins, leaves and joins again; the re-joining row is co-signed by k-c and k-a.
  widen(*sql_, "fam", "k-b", at("2026-03-01T00:00:00Z"), std::nullopt);
  // The cosigners are stored with k-c before k-a, so a reader that sorted them would be noticed
  // below.
  widen(*sql_, "fam", "k-b", at("2026-05-01T00:00:00Z"), "k-a",
        R"([{"authority_key_id":"k-c","scrub_signature_classical":"c"},)"
        R"({"authority_key_id":"k-a","scrub_signature_classical":"a"}])");
  // Effective between the two widenings, in April. Its NULL reason has to read back as nullopt and
  // not as an empty string.
  sql_->exec(
      "INSERT INTO fenralens.federation_family_membership_revocations (family_key_id, "
      "removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash, "
      "authority_key_id, admitted_at) VALUES ('fam', 'k-b', $1, $1, NULL, '[\"k-c\"]', 'r', "
      "'k-a', now())",
      {at("2026-04-01T00:00:00Z")});

  const std::vector<records::FamilyMembershipWidening> widenings =
      dir_->list_family_membership_widenings_for("fam");
  ASSERT_EQ(widenings.size(), 2u);
  // The history runs from the earliest effective time to the latest, and the later revocation does
  // not remove the first joining from it.
  EXPECT_EQ(widenings[0].effective_at, at("2026-03-01T00:00:00Z"));
  EXPECT_EQ(widenings[1].effective_at, at("2026-05-01T00:00:00Z"));
  EXPECT_EQ(widenings[1].role, "member");
  const std::vector<records::FamilyMembershipRevocation> revocations =
      dir_->list_family_membership_revocations_for("fam");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].reason, std::nullopt);
  EXPECT_THAT(revocations[0].witness_set, ElementsAre("k-c"));
  EXPECT_THAT(dir_->list_family_membership_widenings_for("fam-none"), IsEmpty());

  const records::RosterSigners signers = dir_->family_roster_signers("fam");
  EXPECT_EQ(signers.record_authority_key_id, "k-a");
  ASSERT_EQ(signers.widening_signers.size(), 2u);
  // Looks at each signer by its content and so does not depend on the order of the list. The March
  // row has no authority and must show no cosigners.
  for (const records::RosterSigner& signer : signers.widening_signers) {
    SCOPED_TRACE(base::format_rfc3339(signer.effective_at));
    if (signer.authority_key_id) {
      EXPECT_EQ(signer.authority_key_id, "k-a");
      EXPECT_THAT(signer.cosigner_key_ids, ElementsAre("k-c", "k-a"));
    } else {
      EXPECT_THAT(signer.cosigner_key_ids, IsEmpty());
    }
  }
  ASSERT_EQ(signers.revocation_signers.size(), 1u);
  EXPECT_EQ(signers.revocation_signers[0].member_key_id, "k-b");

  // A group without membership rows, and one this node does not hold.
  EXPECT_EQ(dir_->family_roster_signers("fam-quiet"), records::RosterSigners{});
  // Roster signers of a group that is not held are refused, whereas the widening list for an
  // unknown family is simply empty. The two answers are not interchangeable for a caller.
  const FederationError unknown = refusal_of([&] { dir_->community_roster_signers("com \"x\""); });
  EXPECT_EQ(unknown.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_THAT(unknown.what(),
              HasSubstr("community_roster_signers names unknown community_key_id com \"x\""));
}

TEST_F(PostgresGroupsTest, CommunityListingsAndABadWitnessSet) {
  insert_community("com", "[]", "k-a");
  // now() is constant within a statement, so both rows have the same effective time and only the
  // member id can order them. k-b is inserted first and must come back second.
  sql_->exec(
      "INSERT INTO fenralens.federation_community_membership_listings (community_key_id, "
      "member_key_id, effective_at, listed, persist_row_hash, admitted_at) VALUES ('com', 'k-b', "
      "now(), 'public', 'h1', now()), ('com', 'k-a', now(), NULL, 'h2', now())");
  const std::vector<records::CommunityMembershipListing> listings =
      dir_->list_community_membership_listings_for("com");
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].member_key_id, "k-a");
  EXPECT_EQ(listings[0].listed, std::nullopt);
  EXPECT_EQ(listings[1].listed, "public");

  // '[1]' is a valid JSON array, so the insert succeeds; its element is a number where a key id is
  // expected, and that fails when the row is read.
  sql_->exec(
      "INSERT INTO fenralens.federation_community_membership_revocations (community_key_id, "
      "removed_identity_key_id, removed_at, effective_at, witness_set, persist_row_hash, "
      "admitted_at) VALUES ('com', 'k-b', now(), now(), '[1]', 'r', now())");
  const FederationError error =
      refusal_of([&] { dir_->list_community_membership_revocations_for("com"); });
  EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
  EXPECT_THAT(error.what(), HasSubstr("witness_set deserialize: "));
}

TEST_F(PostgresGroupsTest, TheWideningFeedResumesInsideATieOfOnePosition) {
  dir_->put_family_local(family("fam", {member("k-a")}));
  const base::Instant march = at("2026-03-01T00:00:00Z");
  const base::Instant may = at("2026-05-01T00:00:00Z");
  // All four rows get the same admission time from widen(). k-b has two widenings, so family and
  // member together do not identify a row and the resume id needs the effective time as well.
  widen(*sql_, "fam", "k-b", march, "k-a");
  widen(*sql_, "fam", "k-b", may, "k-a");
  widen(*sql_, "fam", "k-c", march, "k-a");
  widen(*sql_, "fam", "k-a", march, std::nullopt);  // unsigned: never served
  const base::Instant position = at("2026-06-01T00:00:00Z");
  // The resume id has three parts separated by line breaks: family, member and effective time.
  // Combined with the shared position it points between two rows of the tie.
  auto page = [&](std::optional<std::string> id, std::uint32_t limit) {
    std::optional<records::FeedPosition> since;
    if (id) since = records::FeedPosition{position, *id};
    std::vector<std::string> served;
    for (const records::ServedFamilyMembershipWidening& row :
         dir_->list_signed_family_membership_widenings_since(since, limit)) {
      const records::FamilyMembershipWidening& w = row.widening.family_membership_widening;
      // The first ten characters of the timestamp are its date, enough to tell the March row from
      // the May row.
      served.push_back(w.member_key_id + "@" + base::format_rfc3339(w.effective_at).substr(0, 10));
    }
    return served;
  };
  // Within the position, rows go by member and then by effective time, so both k-b rows come
  // before k-c although May is later than March.
  EXPECT_THAT(page(std::nullopt, 10),
              ElementsAre("k-b@2026-03-01", "k-b@2026-05-01", "k-c@2026-03-01"));
  EXPECT_THAT(page(std::nullopt, 0), IsEmpty());
  // The id carries the instant in any offset.
  EXPECT_THAT(page("fam\nk-b\n2026-03-01T01:00:00+01:00", 10),
              ElementsAre("k-b@2026-05-01", "k-c@2026-03-01"));
  // An instant part that does not parse binds NULL: the rows of that member are all skipped.
  EXPECT_THAT(page("fam\nk-b\nnot an instant", 10), ElementsAre("k-c@2026-03-01"));
  // Names the last row of the tie, so nothing is left to serve.
  EXPECT_THAT(page("fam\nk-c\n2026-03-01T00:00:00Z", 10), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::postgres
