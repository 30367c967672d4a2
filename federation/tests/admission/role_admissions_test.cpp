// The role admissions against a scripted directory: which claims read the directory at all, the
// roster of accord-holder anchors, withdrawal tombstones winning over everything else, and the
// projection of stored accord decisions that comes before the tombstone read.

#include "fenra/federation/admission/role_admissions.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::admission {
namespace {

using records::FederationError;

// Key records by key id ("broken" fails to read), tombstones by (role, key id) with role
// "canonical" for canonical withdrawals; every read is counted.
class ScriptedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Three outcomes are scripted here: the id "broken" throws, an id missing from `keys` gives
  // nullopt, and a listed id gives a record with just `key_id` filled in. An anchor can therefore
  // fail to be read, fail to resolve or resolve, and the accord root test needs all three.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Counted before anything can throw or return early, so a failed or empty lookup still shows
    // up in `reads`.
    ++reads;
    if (key_id == "broken") throw FederationError::backend("disk on fire");
    if (std::find(keys.begin(), keys.end(), key_id) == keys.end()) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    return record;
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view key_id) const override {
    ++reads;
    // The canonical lookup receives no role, so it supplies the fixed name "canonical" to share
    // one map with the role withdrawals.
    const auto it = tombstones.find({"canonical", std::string(key_id)});
    if (it == tombstones.end()) return std::nullopt;
    records::CanonicalWithdrawal tombstone;
    tombstone.key_id = std::string(key_id);
    // A found entry whose value is nullopt still yields a tombstone, one that names no successor.
    // Absence is signalled by the missing map entry alone.
    tombstone.superseded_by = it->second;
    return tombstone;
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key_id) const override {
    ++reads;
    const auto it = tombstones.find({std::string(role), std::string(key_id)});
    if (it == tombstones.end()) return std::nullopt;
    records::RoleWithdrawal tombstone;
    tombstone.role = std::string(role);
    tombstone.key_id = std::string(key_id);
    tombstone.superseded_by = it->second;
    return tombstone;
  }

  // The projection of stored accord decisions: none stored, or a listing that fails.
  std::vector<records::StoredAccordProposal> list_accord_proposals_by_payload(
      std::string_view) const override {
    ++reads;
    // The flag turns the listing into a backend error; otherwise the list is empty, so no stored
    // decision can influence the outcome. The payload argument is ignored.
    if (proposals_unreadable) throw FederationError::backend("proposals unreadable");
    return {};
  }
  std::vector<std::string> keys;
  // Two different absences live here: no entry means the key was not withdrawn, while an entry
  // holding nullopt means it was withdrawn without a successor.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> tombstones;
  bool proposals_unreadable = false;
  // Mutable because the overridden lookups are const and still have to count themselves.
  mutable int reads = 0;
};

// Builds a record that can claim a role in two ways: through `identity_type`, which may be a
// comma-separated list, or through `roles`. The key id "k-1" is the one the tombstones below are
// filed under, and "anchor-1" is the anchor id that the later tests make resolvable.
records::KeyRecord claiming(std::string identity_type, std::vector<std::string> roles = {}) {
  records::KeyRecord record;
  record.key_id = "k-1";
  record.scrub_key_id = "anchor-1";
  record.identity_type = std::move(identity_type);
  record.roles = std::move(roles);
  return record;
}

// Hands back the error by value so that callers can check both its kind and its text. An exception
// of another type is not caught and reaches the test framework.
FederationError refusal(const ScriptedDirectory& directory, const records::KeyRecord& record,
                        const std::vector<std::string>& anchors) {
  try {
    run_role_admissions(directory, record, anchors);
  } catch (const FederationError& error) {
    return error;
  }
  // ADD_FAILURE is used since the fatal FAIL macro returns void and would not compile in a
  // function with a result. The backend error below merely gives the caller something to inspect
  // after the failure has been recorded.
  ADD_FAILURE() << "not refused: " << record.identity_type;
  return FederationError::backend("not refused");
}

TEST(RoleAdmissionsTest, RecordsWithoutGatedRolesPassWithoutAnyRead) {
  const ScriptedDirectory directory;  // no anchors resolve, no root at all
  // Near misses must pass too. "node, Canonical" differs by case from the "node, canonical" that
  // is refused in the next test, and the role " registry" has a leading space. The anchor list is
  // empty, so passing also shows that the roster is not demanded of such records.
  for (const auto& record : {claiming("node,agent"), claiming("node, Canonical"),
                             claiming("agent", {"steward", "accord_holder", " registry"})}) {
    EXPECT_NO_THROW(run_role_admissions(directory, record, {})) << record.identity_type;
  }
  // The count covers all three records together, so a single lookup for one of them would fail
  // here.
  EXPECT_EQ(directory.reads, 0);
}

TEST(RoleAdmissionsTest, EveryGatedClaimNeedsAnAccordRoot) {
  ScriptedDirectory directory;
  directory.keys = {"anchor-1"};
  struct Case {
    records::KeyRecord record;
    std::vector<std::string> anchors;
    const char* text;
  };
  // One case for each way the root can be missing. An empty list is refused before any lookup.
  // "gone-1" and "gone-2" are looked up, neither resolves, and the text reports 2 seats. "broken"
  // throws, and the refusal stands although "anchor-1" after it would resolve: a read error is not
  // skipped in favour of the next anchor.
  const Case cases[] = {
      {claiming("node, canonical"),
       {},
       "no constitutional trust root yet: canonical_role_admission resolves authority to the "
       "accord root, which this node does not hold (absent anchor leg: the accord-holder roster "
       "is empty before any lookup — there is no authority set for this decision to be tallied "
       "against). Run the genesis ceremony (or bake a seed) before this operation."},
      {claiming("agent", {"infra:attest"}),
       {"gone-1", "gone-2"},
       "no constitutional trust root yet: infra_attest_role_admission resolves authority to the "
       "accord root, which this node does not hold (absent anchor leg: not one of the 2 declared "
       "accord-holder seat(s) resolves in this node's directory, so there is no roster to tally "
       "a quorum against). Run the genesis ceremony (or bake a seed) before this operation."},
      {claiming("agent", {"verify"}),
       {"broken", "anchor-1"},
       "no constitutional trust root yet: accord_role_admission resolves authority to the accord "
       "root, which this node does not hold (unreadable anchor leg: resolving accord holder "
       "broken: backend: disk on fire). Run the genesis ceremony (or bake a seed) before this "
       "operation."},
  };
  for (const Case& c : cases) {
    const FederationError error = refusal(directory, c.record, c.anchors);
    EXPECT_EQ(error.kind_token(), "federation_no_constitutional_root_yet");
    // The whole text is compared, which pins the name of the admission that refused as well as the
    // reason.
    EXPECT_EQ(std::string(error.what()), c.text);
  }
}

TEST(RoleAdmissionsTest, AStandingTombstoneWinsAndOneNamingTheKeyItselfDoesNot) {
  ScriptedDirectory directory;
  directory.keys = {"anchor-1"};
  // Assigning nullopt through operator[] creates the entry, so this is a standing withdrawal
  // without a successor rather than a missing one.
  directory.tombstones[{"canonical", "k-1"}] = std::nullopt;
  directory.tombstones[{"infra:attest", "k-1"}] = "k-2";
  directory.tombstones[{"registry", "k-1"}] = "k-1";  // superseded to itself: absent
  const std::vector<std::string> anchors = {"anchor-1"};

  EXPECT_EQ(refusal(directory, claiming("canonical"), anchors).kind_token(),
            "canonical_role_withdrawn");
  const FederationError infra = refusal(directory, claiming("agent", {"infra:attest"}), anchors);
  EXPECT_EQ(infra.kind_token(), "infra_attest_role_withdrawn");
  // The successor is printed in the form Some("k-2"), so the message tells an operator which key
  // replaced this one.
  EXPECT_NE(std::string(infra.what()).find("superseded_by=Some(\"k-2\")"), std::string::npos)
      << infra.what();
  // With the tombstone treated as absent, the claim still needs its co-scrub quorum, which this
  // record does not carry: refused as not accord-conferred, never admitted.
  const FederationError registry = refusal(directory, claiming("registry"), anchors);
  EXPECT_EQ(registry.kind_token(), "role_not_accord_conferred");
  EXPECT_NE(std::string(registry.what()).find("accord-conferred role \"registry\""),
            std::string::npos)
      << registry.what();
}

TEST(RoleAdmissionsTest, AFailingProjectionOfAccordDecisionsIsReturnedUnchanged) {
  ScriptedDirectory directory;
  // The anchor has to resolve, or each claim would be refused for lack of a root before the
  // listing is reached.
  directory.keys = {"anchor-1"};
  directory.proposals_unreadable = true;
  const std::vector<std::string> anchors = {"anchor-1"};
  for (const auto& record : {claiming("canonical"), claiming("agent", {"infra:attest"}),
                             claiming("agent", {"verify"})}) {
    EXPECT_STREQ(refusal(directory, record, anchors).what(), "backend: proposals unreadable")
        << record.identity_type;
  }
  // A tombstone already standing needs no projection: the listing is never read.
  directory.tombstones[{"verify", "k-1"}] = std::nullopt;
  // `proposals_unreadable` is still set, so reading the listing would have produced the backend
  // error instead of this token.
  EXPECT_EQ(refusal(directory, claiming("agent", {"verify"}), anchors).kind_token(),
            "role_withdrawn");
}

}  // namespace
}  // namespace fenra::federation::admission

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
