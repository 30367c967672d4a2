/*
 * Runs supersede_family_version against an in-memory directory that holds a family of two members,
 * A and B. A Fixture builds each new version from the held row through next, signs it as A and
 * turns the call into one string through outcome, so a stored version and a refusal are compared
 * in the same way. The directory logs its calls and writes, which lets the tests check at which
 * step a refusal stopped as well as its text. A fixture serves for one version only, since its
 * logs are not reset.
 */
#include "fenra/federation/family/family_version_supersede.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "federation/tests/family/family_test_support.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::family {
namespace {

using records::FederationError;
using testing::FamilyDirectory;
using testing::Signer;

struct Fixture {
  Signer a{"A", 0x51};
  Signer b{"B", 0x52};
  FamilyDirectory directory;
  records::Family held;

  // The directory gets copies of the row and its members. A test can dissolve the directory's row
  // or extend its active list while held, the base for next, stays unchanged.
  Fixture() {
    held.family_key_id = "fam-stone";
    held.family_name = "Stone";
    held.members = {testing::seat("A"), testing::seat("B")};
    held.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    held.consensus_protocol = "majority";
    held.persist_row_hash = "held-hash";
    directory.families[held.family_key_id] = held;
    directory.active[held.family_key_id] = held.members;
    directory.add_key(a.record());
    directory.add_key(b.record());
  }

  // Signs last, so the signature covers the edit; a later change to a signed field would make it
  // fail to verify.
  records::SignedFamily next(const std::function<void(records::Family&)>& edit) const {
    records::SignedFamily version;
    version.family = held;
    version.family.persist_row_hash.clear();
    edit(version.family);
    testing::sign_as(version, a);
    return version;
  }

  std::string outcome(const records::SignedFamily& version) {
    try {
      return "stored v" + std::to_string(supersede_family_version(directory, version, auth));
    } catch (const FederationError& error) {
      return error.what();
    }
  }

  bool read(std::string_view call) const {
    return std::find(directory.calls.begin(), directory.calls.end(), call) !=
           directory.calls.end();
  }

  std::optional<base::json::Value> auth = base::json::parse(R"({"change_envelope":{"k":1}})");
};

TEST(FamilyVersionSupersede, AVersionWithinItsMembersIsStoredWithItsAuthorization) {
  Fixture f;
  const records::SignedFamily version =
      f.next([](records::Family& fam) { fam.members.pop_back(); });  // drops B, keeps A
  EXPECT_EQ(f.outcome(version), "stored v2");
  ASSERT_EQ(f.directory.written.size(), 1u);
  EXPECT_EQ(f.directory.written[0].first, codecs::signed_family_value(version));
  EXPECT_EQ(f.directory.written[0].second, f.auth);

  // An active member not on the held row may be added.
  Fixture g;
  g.directory.active[g.held.family_key_id].push_back(testing::seat("C"));
  EXPECT_EQ(g.outcome(g.next([](records::Family& fam) { fam.members.push_back(testing::seat("C")); })),
            "stored v2");
}

TEST(FamilyVersionSupersede, RefusalsComeInStepOrderAndWriteNothing) {
  // Each not_read names a read of a later step, so steps run in the wrong order show up in the log
  // even if the refusal text is right.
  struct Case {
    std::string name;
    std::function<void(Fixture&, records::SignedFamily&)> setup;
    std::string expected_prefix;
    std::string not_read;  // a read that must not have happened
  };
  const std::vector<Case> cases = {
      {"protocol not canonical",
       [](Fixture& f, records::SignedFamily& v) {
         v = f.next([](records::Family& fam) { fam.consensus_protocol = "quorum"; });
       },
       "consensus_protocol \"quorum\" does not parse", "lookup_public_key"},
      {"bad signature before the dissolution read",
       [](Fixture& f, records::SignedFamily& v) {
         // This version fails two steps at once, signature and dissolution, and the signature must
         // answer first.
         f.directory.families[f.held.family_key_id].dissolved_at = f.held.founded_at;
         // B's signature under A's name.
         v.scrub_signature_classical = f.b.sign(testing::family_signing(v.family)).classical;
       },
       "federation-tier attestation", "lookup_family"},
      {"held family dissolved",
       [](Fixture& f, records::SignedFamily&) {
         // Only the directory's row is dissolved; the version was already built from f.held and
         // carries no dissolution.
         f.directory.families[f.held.family_key_id].dissolved_at = f.held.founded_at;
       },
       "family \"fam-stone\" was dissolved at 2026-01-01 00:00:00 UTC", "active_family_members"},
      {"members never accepted, the first in list order",
       [](Fixture& f, records::SignedFamily& v) {
         v = f.next([](records::Family& fam) {
           fam.members.push_back(testing::seat("C"));
           fam.members.push_back(testing::seat("D"));
         });
       },
       "membership of \"C\" in group \"fam-stone\" refused (membership_supersede_cannot_add)",
       "supersede_group_row"},
  };
  for (const Case& c : cases) {
    Fixture f;
    records::SignedFamily version = f.next([](records::Family&) {});
    c.setup(f, version);
    const std::string got = f.outcome(version);
    // With start position 0, rfind tests for a prefix: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << got;
    EXPECT_FALSE(f.read(c.not_read)) << c.name;
    EXPECT_TRUE(f.directory.written.empty()) << c.name;
  }
}

TEST(FamilyVersionSupersede, AVersionThatDissolvesTheFamilyPassesTheDissolutionStep) {
  Fixture f;
  // The reverse of the dissolved case above: the new version carries dissolved_at, the held row
  // does not.
  EXPECT_EQ(f.outcome(f.next([&](records::Family& fam) { fam.dissolved_at = f.held.founded_at; })),
            "stored v2");
}

}  // namespace
}  // namespace fenra::federation::family
