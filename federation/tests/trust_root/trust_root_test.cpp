// The trust-root procedures over a map directory with real hybrid keys: the verdict (same key,
// expiry at now, labels, charters and recovery, family quorum, holders, drill bands, halt,
// bounds), the delegations in force, the family threshold, conferral, root charter admission,
// trusted roots and transit eligibility; every directory error passed up, never read as an
// answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/federation/trust_root/current_delegations.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/federation/trust_root/holder_hardware.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/federation/trust_root/transit_eligibility.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"

namespace fenra::federation::trust_root {
namespace {

using crossing::testing::error_of;
using records::Attestation;
using records::TrustRootVerdict;
using testing::at;
using testing::Signer;
using testing::TrustDirectory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The procedures under test take their time from the caller, so a fixed instant lets a row expire
// exactly at now or a nanosecond after it, with no dependence on the machine's clock.
const base::Instant kNow = at("2026-06-01T00:00:00Z");
// The closure holds its own copy of the instant, so the clock stays usable after this call returns
// and gives the same answer however often a procedure reads it.
Clock fixed(base::Instant now = kNow) {
  return [now] { return now; };
}

// Base fixture: a user, a root and a third key, registered with TPM evidence but not linked by any
// row. Each test gets its own directory, so rows, read counters and injected failures do not carry
// over. The evidence is needed because a root whose holder shows no hardware is not valid.
class TrustRoot : public ::testing::Test {
 protected:
  // The number picks the key pair. Two signers with the same id but different numbers are
  // different keys, which the recovery tests rely on when they register an impostor.
  TrustRoot() : user_("user-key", 1), root_("root-key", 2), other_("other-key", 3) {
    for (const Signer* s : {&user_, &root_, &other_}) {
      records::KeyRecord record = s->record();
      record.attestation_evidence = testing::tpm_evidence();
      dir_.add_key(record);
    }
  }
  // A user edge to the root and a self-issued recovery charter: a valid key root.
  void valid_key_root() {
    // Both rows are needed and come from different signers: the user states whom it trusts, and
    // the root states about itself that it is a root with a recovery commitment. Neither row
    // expires, so a verdict built on them has no time bound.
    dir_.add_row(testing::row(user_, "edge", "delegates_to", "root-key", testing::accepts()));
    dir_.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
  }
  // Asks about the fixed pair user-key and root-key. Tests that need another pair or another
  // directory call trust_root_valid directly.
  TrustRootVerdict verdict(base::Instant now = kNow) {
    return trust_root_valid(dir_, "user-key", "root-key", fixed(now));
  }

  Signer user_, root_, other_;
  TrustDirectory dir_;
};

TEST_F(TrustRoot, AKeyIsNeverItsOwnRootAndNothingIsRead) {
  valid_key_root();
  // root-key has a live charter at this point, so the refusal comes from the two ids being equal
  // and not from a lack of rows.
  const TrustRootVerdict self = trust_root_valid(dir_, "root-key", "root-key", fixed());
  EXPECT_FALSE(self.valid);
  EXPECT_FALSE(self.edge_exists);
  EXPECT_EQ(self.drill_freshness, records::DrillFreshness::Red);
  // An empty value means that the halt was not looked up, whereas false would mean that the
  // directory was asked and found none. With no read made, false would claim too much.
  EXPECT_EQ(self.halt_latched, std::nullopt);
  EXPECT_EQ(self.root_kind, records::RootKind::Key);
  EXPECT_THAT(self.holders_hardware, IsEmpty());
  // The equality test must come before the first directory access. A read placed ahead of it would
  // raise this counter, and would let a directory failure replace the plain refusal.
  EXPECT_EQ(dir_.reads, 0);
  // Nor does a self-statement list the key among its own trusted roots.
  dir_.add_row(testing::row(user_, "self", "delegates_to", "user-key", testing::accepts()));
  // The self-statement has the accepting label that makes a row count as an edge, so comparing the
  // two ids is what keeps it out. The edge to root-key from valid_key_root remains the sole
  // answer.
  EXPECT_THAT(trusted_roots_of(dir_, "user-key", kNow), ElementsAre("root-key"));
}

// The reference case: the other verdict tests each change one thing from this arrangement, so a
// failure here makes theirs hard to interpret.
TEST_F(TrustRoot, AValidKeyRootWithItsHolderAttested) {
  valid_key_root();
  const TrustRootVerdict v = verdict();
  EXPECT_TRUE(v.edge_exists);
  EXPECT_TRUE(v.root_self_declares);
  EXPECT_TRUE(v.charter_has_recovery);
  ASSERT_EQ(v.holders_hardware.size(), 1u);
  EXPECT_EQ(v.holders_hardware[0].key_id, "root-key");
  EXPECT_EQ(v.holders_hardware[0].class_, records::HardwareClass::TpmDiscrete);
  EXPECT_TRUE(v.holders_hardware_attested);
  // Here the halt was read and none is latched, which is a different answer from the empty value
  // given when nothing could be read.
  EXPECT_EQ(v.halt_latched, false);
  EXPECT_TRUE(v.valid);
  // No walked row has an expiry, so there is no bound. The charter quorum is likewise empty
  // because the root is a single key and there are no member signatures to count.
  EXPECT_EQ(v.bounded_until, std::nullopt);
  EXPECT_EQ(v.charter_quorum, std::nullopt);
}

TEST_F(TrustRoot, AnExpiryEqualToNowNoLongerCounts) {
  // The last two arguments are the time the row was made and its expiry. An edge counts while now
  // is before the expiry, so one that expires at kNow has already lapsed at kNow.
  dir_.add_row(testing::row(user_, "edge", "delegates_to", "root-key", testing::accepts(),
                            at("2026-03-01T00:00:00Z"), kNow));
  dir_.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
  EXPECT_FALSE(verdict().edge_exists);
  EXPECT_THAT(trusted_roots_of(dir_, "user-key", kNow), IsEmpty());

  base::Instant earlier = kNow;  // a nanosecond before the expiry
  // Borrowing one second and filling the nanoseconds gives 2026-05-31T23:59:59.999999999Z, the
  // last representable instant before the expiry. A comparison in whole seconds would still pass
  // here, but one that rounded up would fail.
  earlier.seconds -= 1;
  earlier.nanos = 999'999'999;
  const TrustRootVerdict v = verdict(earlier);
  EXPECT_TRUE(v.valid);
  // The edge is the one row with an expiry, so its expiry becomes the bound of the whole verdict,
  // given as RFC 3339 text. A caller may not rely on the verdict from that instant on.
  EXPECT_EQ(v.bounded_until, base::format_rfc3339(kNow));
  EXPECT_THAT(trusted_roots_of(dir_, "user-key", earlier), ElementsAre("root-key"));
}

// Each case spoils one part and states the four flags, so it shows which flag reacts as well as
// that the verdict turns false. In the halt case the other three flags stay true, which proves
// that a halt alone is enough to refuse.
TEST_F(TrustRoot, TheVerdictTurnsOnEachOfItsParts) {
  struct Case {
    const char* name;
    std::string edge_envelope;
    std::string charter_envelope;
    bool halt;
    bool edge, declares, recovery, valid;
  };
  // Valid JSON with no dimension, so nothing in the row says in which direction the trust runs.
  // Such a row counts as an edge only if the directory holds its id as an older reading.
  const std::string unlabelled = R"({"note":"old"})";
  // Two cases separate length from letter case in the commitment: 63 letters plus an upper-case A
  // has the right length of 64 but the wrong alphabet, while 63 lower-case letters have the right
  // alphabet but are one short. Without the infra:attest scope the row is no charter at all, so
  // recovery is false too although its commitment is well formed.
  const std::vector<Case> cases = {
      {"edge labelled as a conferral", R"({"dimension":"trust:confers:v1"})", testing::charter(),
       false, false, true, true, false},
      {"unlabelled edge not held", unlabelled, testing::charter(), false, false, true, true, false},
      {"charter without infra:attest", testing::accepts(),
       R"({"scope":"infra:serve","pre_rotation_commitment":")" + testing::commitment_of() + "\"}",
       false, true, false, false, false},
      {"commitment with an upper-case letter", testing::accepts(),
       testing::charter(std::string(63, 'a') + "A"), false, true, true, false, false},
      {"commitment of 63 characters", testing::accepts(), testing::charter(std::string(63, 'a')),
       false, true, true, false, false},
      {"halt latched", testing::accepts(), testing::charter(), true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case: in a shared one, the good edge or charter of an earlier case
    // could satisfy the part that the present case means to break.
    TrustDirectory dir;
    for (const Signer* s : {&user_, &root_}) {
      records::KeyRecord record = s->record();
      record.attestation_evidence = testing::tpm_evidence();
      dir.add_key(record);
    }
    dir.add_row(testing::row(user_, "edge", "delegates_to", "root-key", c.edge_envelope));
    dir.add_row(testing::row(root_, "charter", "delegates_to", "root-key", c.charter_envelope));
    if (c.halt) dir.halt("root-key");
    const TrustRootVerdict v = trust_root_valid(dir, "user-key", "root-key", fixed());
    EXPECT_EQ(v.edge_exists, c.edge);
    EXPECT_EQ(v.root_self_declares, c.declares);
    EXPECT_EQ(v.charter_has_recovery, c.recovery);
    EXPECT_EQ(v.valid, c.valid);
  }
}

TEST_F(TrustRoot, AnUnlabelledEdgeHeldBeforeTheRuleKeepsItsReading) {
  dir_.add_row(testing::row(user_, "old-edge", "delegates_to", "root-key", R"({"note":"old"})"));
  dir_.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
  // The same kind of row was refused in the table of parts. Marking its id as held is the one
  // difference, and it makes the verdict valid.
  dir_.hold_direction("old-edge");
  EXPECT_TRUE(verdict().valid);
  // The directory records the id lists it is asked about. At least one question must have named
  // exactly this row, so the old reading comes from the directory and is not assumed from the
  // missing label.
  EXPECT_THAT(dir_.held_questions, ::testing::Contains(std::vector<std::string>{"old-edge"}));
}

TEST_F(TrustRoot, AHolderWithoutHardwareEvidenceIsNotAttested) {
  // The fixture's own directory holds keys with evidence, so a separate one is built with bare
  // records. The edge and charter are the same as in the valid case.
  TrustDirectory dir;
  dir.add_key(user_.record());
  dir.add_key(root_.record());  // no evidence
  dir.add_row(testing::row(user_, "edge", "delegates_to", "root-key", testing::accepts()));
  dir.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
  const TrustRootVerdict v = trust_root_valid(dir, "user-key", "root-key", fixed());
  // A holder without evidence is still listed, with no class and a refusal text. Dropping it would
  // leave an empty list, and a check that all listed holders are attested could then pass on
  // nothing.
  ASSERT_EQ(v.holders_hardware.size(), 1u);
  EXPECT_FALSE(v.holders_hardware[0].layer_a);
  EXPECT_EQ(v.holders_hardware[0].class_, std::nullopt);
  EXPECT_THAT(v.holders_hardware[0].refusal.value_or(""), HasSubstr("missing"));
  EXPECT_FALSE(v.valid);
}

TEST_F(TrustRoot, DrillBandsFollowTheClockAndNeverTheVerdict) {
  valid_key_root();
  // The row id stays the same on each call, so a new drill replaces the last one. If the rows
  // piled up, the freshest would win and the later expectations of yellow and red could not be
  // met.
  auto drilled = [&](std::int64_t seconds_ago) {
    TrustDirectory& dir = dir_;
    base::Instant when = kNow;
    when.seconds -= seconds_ago;
    dir.add_row(testing::row(other_, "drill", "scores", "root-key",
                             R"({"dimension":"accord:lifecycle:v1"})", when));
    return verdict();
  };
  // The bands change exactly at 90 and 180 days, or 7,776,000 and 15,552,000 seconds. One hour
  // short of 90 days is green, 90 days to the second is already yellow, and 180 days to the second
  // is already red.
  EXPECT_EQ(drilled(90 * 86400 - 3600).drill_freshness, records::DrillFreshness::Green);
  EXPECT_EQ(drilled(90 * 86400).drill_freshness, records::DrillFreshness::Yellow);
  const TrustRootVerdict red = drilled(180 * 86400);
  EXPECT_EQ(red.drill_freshness, records::DrillFreshness::Red);
  // Red freshness is reported beside the verdict and does not lower it: a root with an overdue
  // drill stays valid.
  EXPECT_TRUE(red.valid);
  // The drill is dated 60 seconds after now, so its age is negative. It counts as fresh, which
  // keeps an unsigned age from wrapping round to a huge value and turning red.
  EXPECT_EQ(drilled(-60).drill_freshness, records::DrillFreshness::Green);
}

TEST_F(TrustRoot, DirectoryErrorsPassUpAndAreNeverReadAsNotRooted) {
  valid_key_root();
  // The grant gives the conferral walk something to follow. Without a row about other-key it could
  // end early and never reach the later reads in the list.
  dir_.add_row(testing::row(root_, "grant", "delegates_to", "other-key",
                            R"({"dimension":"trust:confers:v1","scope":"slash"})"));
  for (const char* read : {"lookup_family", "list_attestations_by", "list_attestations_for",
                           "list_attestations_referencing", "lookup_public_key",
                           "get_active_halt"}) {
    SCOPED_TRACE(read);
    // One named read fails at a time while the others work, so each pass shows that this read is
    // really made and that its error reaches the caller of both procedures. Reading a failure as
    // an empty result would turn an outage into a statement that the key is not rooted.
    dir_.failing_read = read;
    EXPECT_EQ(error_of([&] { (void)verdict(); }).kind_token(), "federation_backend");
    EXPECT_EQ(error_of([&] {
                (void)resolve_conferral_against_root(dir_, "user-key", "other-key", "slash", {},
                                                     fixed());
              }).kind_token(),
              "federation_backend");
  }
  dir_.failing_read = "trust_direction_held_among";
  // The question of held directions concerns unlabelled rows, so one is added before that read is
  // made to fail. It stays in the directory for the rest of the test.
  dir_.add_row(testing::row(user_, "unlabelled", "delegates_to", "root-key", R"({"n":1})"));
  EXPECT_EQ(error_of([&] { (void)verdict(); }).kind_token(), "federation_backend");
  EXPECT_EQ(error_of([&] { (void)trusted_roots_of(dir_, "user-key", kNow); }).kind_token(),
            "federation_backend");

  // Only the capsule proxy's "not carried" is softened, and only where the rule says so.
  dir_.failing_read = "get_active_halt";
  // The failure changes from a broken store to an operation that the proxy does not carry. The
  // halt is then unknown, and the verdict stays valid with an empty halt field, so a caller who
  // needs certainty must look at that field.
  dir_.failure = records::FederationError::unsupported("get_active_halt");
  const TrustRootVerdict unknown_halt = verdict();
  EXPECT_EQ(unknown_halt.halt_latched, std::nullopt);
  EXPECT_TRUE(unknown_halt.valid);
  dir_.failing_read = "list_attestations_by";
  dir_.failure = records::FederationError::unsupported("list_attestations_by");
  // The same unsupported read has two outcomes: the list of trusted roots becomes empty, while the
  // verdict passes the error up under its own kind. A change that shares code between the two has
  // to keep this difference.
  EXPECT_THAT(trusted_roots_of(dir_, "user-key", kNow), IsEmpty());
  EXPECT_EQ(error_of([&] { (void)verdict(); }).kind_token(), "federation_ops_proxy_unsupported");
}

TEST_F(TrustRoot, ARestatedEdgeIsJudgedByItsChain) {
  // D, S1 naming D, S2 naming S1, all by the user: only S2 stands.
  dir_.add_row(testing::row(user_, "d", "delegates_to", "root-key", testing::accepts(),
                            at("2026-03-01T00:00:00Z")));
  // A supersedes row is not itself a delegation. It counts as an edge because following its
  // references leads back to one, here d, and the root it names is its own subject, other-key, and
  // not the root-key of the row it replaced.
  dir_.add_row(testing::row(user_, "s1", "supersedes", "other-key",
                            R"({"references_attestation_id":"d"})", at("2026-03-02T00:00:00Z")));
  dir_.add_row(testing::row(user_, "s2", "supersedes", "other-key",
                            R"({"references_attestation_id":"s1"})", at("2026-03-03T00:00:00Z")));
  EXPECT_THAT(trusted_roots_of(dir_, "user-key", kNow), ElementsAre("other-key"));

  // A chain reaching its delegation on the 64th lookup stands; on the 65th it does not.
  for (int length : {64, 65}) {
    SCOPED_TRACE(length);
    TrustDirectory dir;
    std::vector<Attestation> chain;
    chain.push_back(testing::row(user_, "c0", "delegates_to", "r", "{}"));
    for (int i = 1; i < length; ++i) {
      chain.push_back(testing::row(
          user_, "c" + std::to_string(i), "supersedes", "r",
          R"({"references_attestation_id":"c)" + std::to_string(i - 1) + "\"}"));
    }
    // With length 64 the head names c63 and c0 is the 64th lookup, so the delegation is found.
    // With length 65 it names c64, c0 would be the 65th, and the walk gives up first.
    chain.push_back(testing::row(user_, "head", "supersedes", "r",
                                 R"({"references_attestation_id":"c)" +
                                     std::to_string(length - 1) + "\"}"));
    for (const Attestation& r : chain) dir.add_row(r);
    EXPECT_EQ(restates_delegation(dir, chain.back()), length == 64);
  }
}

TEST(FamilyQuorumThreshold, FollowsTheProtocolWithAMajorityFloor) {
  struct Case {
    const char* protocol;
    std::uint64_t n, required;
  };
  // The floor is n/2 rounded down plus one, so quorum:1/4 over 4 members needs 3, not 1. Forms
  // that cannot be read, such as quorum:2, quorum:2/0 and quorum:-1/3, need all 4 and do not fall
  // back to 3. The last row shows that the numerator is a head count: 2/3 over no members still
  // needs 2, where a share of zero would be zero.
  for (const Case& c : std::vector<Case>{{"majority", 4, 3},
                                         {"quorum:1/4", 4, 3},
                                         {"quorum:4/4", 4, 4},
                                         {"quorum:+4/4", 4, 4},
                                         {"unanimous", 4, 4},
                                         {"founder_only", 4, 3},
                                         {"Majority", 4, 4},
                                         {"weighted:x", 4, 4},
                                         {"quorum:4/3", 4, 4},
                                         {"quorum:2/0", 4, 4},
                                         {"quorum:2", 4, 4},
                                         {"quorum: 2/3", 4, 4},
                                         {"quorum:-1/3", 4, 4},
                                         {"majority", 1, 1},
                                         {"unanimous", 0, 1},
                                         {"quorum:2/3", 0, 2}}) {
    SCOPED_TRACE(std::string(c.protocol) + " n=" + std::to_string(c.n));
    records::Family family;
    family.consensus_protocol = c.protocol;
    EXPECT_EQ(family_quorum_threshold(family, c.n), c.required);
  }
}

// Adds a family of three active members under the majority protocol to the key fixture, so two
// signatures are required: 3/2 rounded down, plus one. The user has no edge to the family until a
// test adds one.
class FamilyRoot : public TrustRoot {
 protected:
  FamilyRoot() : a_("member-a", 11), b_("member-b", 12), c_("member-c", 13) {
    // Members have hardware evidence because those who sign a charter become the root's holders,
    // and each holder must be attested for the family to be valid.
    for (const Signer* s : {&a_, &b_, &c_}) dir_.add_key(evidenced(*s));
    records::Family family;
    family.family_key_id = "fam-key";
    family.consensus_protocol = "majority";
    for (const Signer* s : {&a_, &b_, &c_})
      family.members.push_back({s->key_id(), at("2026-01-01T00:00:00Z"), std::nullopt});
    // A copy is kept so that a test can change the charter digest. The change has no effect on the
    // directory until add_family is called again with the altered copy.
    family_ = family;
    dir_.add_family(family);
  }
  // Static because it uses no member of the fixture, and the signer's record is copied before the
  // evidence is added, so the signer itself is unchanged.
  static records::KeyRecord evidenced(const Signer& s) {
    records::KeyRecord record = s.record();
    record.attestation_evidence = testing::tpm_evidence();
    return record;
  }
  // A charter about the family, scrubbed by a and co-signed by `cosigners`.
  Attestation family_charter(std::string id, std::vector<const Signer*> cosigners,
                             bool corrupt_first = false) {
    Attestation r = testing::row(a_, std::move(id), "delegates_to", "fam-key", testing::charter());
    // Puts b's classical signature where a's belongs while the scrub key remains a. It is a real
    // signature over the right envelope by the wrong key, so it can fail in no other way than by
    // being checked against the named key.
    if (corrupt_first) r.scrub_signature_classical = b_.sign(r.attestation_envelope).classical;
    for (const Signer* s : cosigners) {
      // Each co-signer signs the envelope alone. The list of additional scrubs lies outside it, so
      // appending one signature does not invalidate those added before.
      const auto sig = s->sign(r.attestation_envelope);
      r.additional_scrubs.push_back({s->key_id(), sig.classical, sig.pqc, std::nullopt});
    }
    return r;
  }

  Signer a_, b_, c_;
  records::Family family_;
};

TEST_F(FamilyRoot, CountsDistinctActiveMembersWithValidSignatures) {
  // a scrubs, b co-signs twice, the outsider and a bad signature of c do not count.
  Attestation r = family_charter("fc", {&b_, &b_, &other_});
  // c's signature is genuine but covers another document, so it does not verify over this charter.
  // Counting it would let any signature of a member be moved onto any row.
  const auto bad = c_.sign(base::json::parse(R"({"other":1})"));
  r.additional_scrubs.push_back({"member-c", bad.classical, bad.pqc, std::nullopt});
  const CharterQuorumSigners count = collect_family_signers(dir_, r, family_);
  // The three numbers are the distinct holders counted, the number required and the size of the
  // active roster. Five signatures were offered in all and two people count: a through the row's
  // own scrub and b once for two entries.
  EXPECT_EQ(count.quorum, (records::CharterQuorum{2, 2, 3}));
  EXPECT_THAT(count.signers, ElementsAre("member-a", "member-b"));

  // The scrub key counts, not the attester: a row whose first scrub is b's.
  const Attestation by_b = family_charter("fc2", {}, /*corrupt_first=*/true);
  // The signature is b's but the entry claims to be a's, so neither is counted. A signature is
  // credited to no one but the key its entry names.
  EXPECT_EQ(collect_family_signers(dir_, by_b, family_).quorum.distinct_holders, 0u);

  // A family the directory does not hold: the roster read's error.
  records::Family unknown = family_;
  unknown.family_key_id = "ghost";
  // An unknown family is an error and not a count of zero, since zero would say that its members
  // had been examined and had not signed.
  EXPECT_EQ(error_of([&] { (void)tally_family_signatures(dir_, r, unknown); }).kind_token(),
            "federation_invalid_argument");
  // A proxy that does not carry the roster: nothing counted, one required.
  dir_.failing_read = "active_family_members";
  dir_.failure = records::FederationError::unsupported("active_family_members");
  // An empty roster still needs one signature, because 0/2 plus one is 1. The count of 0 can
  // therefore never be mistaken for a quorum that was met.
  EXPECT_EQ(tally_family_signatures(dir_, r, family_), (records::CharterQuorum{0, 1, 0}));
}

TEST_F(FamilyRoot, EachSignerCountsOnceAndOnlyAsAMember) {
  // a's own scrub does not verify; a later entry of a's does, so a counts after all.
  Attestation r = family_charter("fc", {&b_}, /*corrupt_first=*/true);
  // A failed entry must not mark its key as already seen. If duplicates were removed before
  // verification, a's broken scrub would use up its place and the good signature that follows
  // would be lost.
  const auto again = a_.sign(r.attestation_envelope);
  r.additional_scrubs.push_back({"member-a", again.classical, again.pqc, std::nullopt});
  // c signs first in the list and is counted in byte order all the same.
  const auto by_c = c_.sign(r.attestation_envelope);
  r.additional_scrubs.insert(r.additional_scrubs.begin(),
                             {"member-c", by_c.classical, by_c.pqc, std::nullopt});
  const CharterQuorumSigners count = collect_family_signers(dir_, r, family_);
  EXPECT_EQ(count.quorum, (records::CharterQuorum{3, 2, 3}));
  // The signer order is fixed by key id and not by the order of the entries, which a submitter
  // could arrange at will. Lists of holders built from it are therefore stable.
  EXPECT_THAT(count.signers, ElementsAre("member-a", "member-b", "member-c"));

  // A non-member's valid signature is passed over before any key is read.
  const int lookups = dir_.reads_of["lookup_public_key"];
  const auto outsider = other_.sign(r.attestation_envelope);
  const CharterQuorumSigners alone =
      count_family_signers(dir_, r.attestation_envelope,
                           {{"other-key", outsider.classical, outsider.pqc, std::nullopt}}, family_);
  // Nobody counts, yet the requirement and the roster size are still filled in, so the caller can
  // see how far short the signatures fall.
  EXPECT_EQ(alone.quorum, (records::CharterQuorum{0, 2, 3}));
  EXPECT_EQ(dir_.reads_of["lookup_public_key"], lookups);
  // An empty signer list, and a family with no active members.
  EXPECT_EQ(count_family_signers(dir_, r.attestation_envelope, {}, family_).quorum,
            (records::CharterQuorum{0, 2, 3}));
  records::Family dissolved = family_;
  // A different id leaves the stored fam-key with its three members untouched.
  dissolved.family_key_id = "empty-fam";
  dissolved.members.clear();
  dir_.add_family(dissolved);
  // The majority floor keeps a family without members from approving anything: it needs one
  // signature and has nobody who could give it.
  EXPECT_EQ(tally_family_signatures(dir_, r, dissolved), (records::CharterQuorum{0, 1, 0}));
}

TEST_F(FamilyRoot, TheTolerantFamilyReadSoftensOnlyAnUnsupportedProxy) {
  // When the read works, the tolerant form gives the same result as the plain one, and an unknown
  // family is empty in both. The caller cannot tell that emptiness from an unsupported proxy.
  EXPECT_EQ(lookup_family_if_supported(dir_, "fam-key"), dir_.lookup_family("fam-key"));
  EXPECT_EQ(lookup_family_if_supported(dir_, "ghost"), std::nullopt);
  dir_.failing_read = "lookup_family";
  // The text is compared with the injected failure's own, so the original error must arrive
  // without being wrapped or reworded.
  EXPECT_EQ(error_of([&] { (void)lookup_family_if_supported(dir_, "fam-key"); }).what(),
            std::string(dir_.failure.what()));
  dir_.failure = records::FederationError::unsupported("lookup_family");
  EXPECT_EQ(lookup_family_if_supported(dir_, "fam-key"), std::nullopt);
}

TEST_F(FamilyRoot, AFamilyRootStandsOnACharterThatReachedQuorum) {
  dir_.add_row(testing::row(user_, "edge", "delegates_to", "fam-key", testing::accepts()));
  // This charter has a's signature alone, one of the two required. It is not even counted, because
  // the stored family pins no charter yet.
  dir_.add_row(family_charter("short", {}));
  TrustRootVerdict v = trust_root_valid(dir_, "user-key", "fam-key", fixed());
  EXPECT_EQ(v.root_kind, records::RootKind::Family);
  // The family's charter digest is empty: the pin is closed, no row is a candidate.
  EXPECT_EQ(v.charter_quorum, (records::CharterQuorum{0, 2, 3}));
  EXPECT_FALSE(v.root_self_declares);

  // The digest names one row by its hash, which in this directory is the row id with a prefix. The
  // family has to be added again for the pin to take effect, and the earlier row named short then
  // stays out because its hash differs.
  family_.charter_digest = "hash-met";
  dir_.add_family(family_);
  dir_.add_row(family_charter("met", {&b_}));
  v = trust_root_valid(dir_, "user-key", "fam-key", fixed());
  EXPECT_EQ(v.charter_quorum, (records::CharterQuorum{2, 2, 3}));
  EXPECT_TRUE(v.root_self_declares);
  // The holders are the members who signed the charter, not the whole roster. c is an active
  // member but did not sign, so its hardware is neither listed nor required.
  ASSERT_EQ(v.holders_hardware.size(), 2u);
  EXPECT_EQ(v.holders_hardware[0].key_id, "member-a");
  EXPECT_EQ(v.holders_hardware[1].key_id, "member-b");
  EXPECT_TRUE(v.valid);

  // No candidate at all: the protocol's requirement over the active roster.
  family_.charter_digest = "hash-nothing";
  // The pin now matches no stored row. The well-signed charter from before is still in the
  // directory but no longer counts, so moving the pin is enough to retire a charter.
  dir_.add_family(family_);
  v = trust_root_valid(dir_, "user-key", "fam-key", fixed());
  EXPECT_EQ(v.charter_quorum, (records::CharterQuorum{0, 2, 3}));
  EXPECT_FALSE(v.valid);
}

TEST_F(FamilyRoot, ConferralFindsTheFirstRootTheUserValidlyTrusts) {
  valid_key_root();
  // The scope may be a list of words or a single string; the family case further down uses the
  // string form. A word matches if it equals one whole entry.
  const std::string confers = R"({"dimension":"trust:confers:v1","scope":["x","slash"]})";
  dir_.add_row(testing::row(root_, "grant", "delegates_to", "other-key", confers));
  std::optional<records::TrustedGrant> grant =
      resolve_conferral_against_root(dir_, "user-key", "other-key", "slash", {}, fixed());
  ASSERT_TRUE(grant);
  // The result names both the root that makes the grant count and the row that states it, so a
  // caller can trace the authority back. The plane tells whether a single key or a family stood
  // behind it.
  EXPECT_EQ(grant->root_key_id, "root-key");
  EXPECT_EQ(grant->grant_attestation_id, "grant");
  EXPECT_EQ(grant->conferral_plane, records::ConferralPlane::Delegation);
  EXPECT_TRUE(grant->verdict.valid);
  // Words are whole: neither a prefix nor another case confers.
  for (const char* word : {"slas", "Slash", "slash:x"}) {
    // slas is a prefix of the granted word, Slash differs in case and slash:x extends it.
    // Accepting any of them would hand out authority that the root never wrote down.
    EXPECT_FALSE(resolve_conferral_against_root(dir_, "user-key", "other-key", word, {}, fixed()));
  }
  // The user's own statement never confers through the user: a key is not its own root.
  EXPECT_FALSE(resolve_conferral_against_root(dir_, "root-key", "other-key", "slash", {}, fixed()));

  // A family whose members signed the statement and which verifies as a root.
  TrustDirectory& dir = dir_;
  dir.add_row(testing::row(user_, "fam-edge", "delegates_to", "fam-key", testing::accepts()));
  family_.charter_digest = "hash-fc";
  dir.add_family(family_);
  dir.add_row(family_charter("fc", {&b_}));
  // The statement is made by member a, whom the user does not trust as a root. It confers only
  // because a and b together reach the family's quorum of two, and the root named in the result is
  // therefore fam-key and not member-a.
  Attestation by_member =
      testing::row(a_, "member-grant", "delegates_to", "other-key",
                   R"({"dimension":"trust:confers:v1","scope":"infra:serve"})");
  // b signs the very envelope that a signed. A co-signature over a separately built envelope would
  // not verify, and the count would stop at one.
  const auto sig = b_.sign(by_member.attestation_envelope);
  by_member.additional_scrubs.push_back({"member-b", sig.classical, sig.pqc, std::nullopt});
  dir.add_row(by_member);
  grant = resolve_conferral_against_root(dir, "user-key", "other-key", "infra:serve", {}, fixed());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->conferral_plane, records::ConferralPlane::FamilyQuorum);
  EXPECT_EQ(grant->root_key_id, "fam-key");
  EXPECT_EQ(grant->grant_attestation_id, "member-grant");

  // A walk error after a first root failed to verify is the answer, not "no grant".
  dir.failing_read = "get_active_halt";
  dir.fail_after = 1;
  EXPECT_EQ(error_of([&] {
              (void)resolve_conferral_against_root(dir, "user-key", "other-key", "infra:serve", {},
                                                   fixed());
            }).kind_token(),
            "federation_backend");
}

// The infra-conferral question as directory operations and admission rules ask it: the scope is
// a whole word, nothing is remembered between calls, and a read error is the answer.
TEST_F(TrustRoot, InfraConferralIsAskedAfreshWithTheScopeAsGiven) {
  valid_key_root();
  // A valid root is not enough: with no row about other-key there is nothing that confers the
  // scope, and the answer is an ordinary empty one without an error.
  EXPECT_FALSE(capability_roots_to_trusted_root(dir_, "user-key", "other-key", "infra:serve"));
  dir_.add_row(testing::row(root_, "grant", "delegates_to", "other-key",
                            R"({"dimension":"trust:confers:v1","scope":["infra:serve","slash"]})"));
  const std::optional<records::TrustedGrant> grant =
      capability_roots_to_trusted_root(dir_, "user-key", "other-key", "infra:serve");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->root_key_id, "root-key");
  EXPECT_EQ(grant->grant_attestation_id, "grant");
  EXPECT_EQ(grant->conferral_plane, records::ConferralPlane::Delegation);
  // One row with two scope words answers for each of them separately.
  EXPECT_TRUE(capability_roots_to_trusted_root(dir_, "user-key", "other-key", "slash"));
  // The scope is compared as given, with no trimming and no change of case: the list has a changed
  // letter, a trailing space, a prefix and a suffix of the granted word.
  for (const char* word : {"Infra:serve", "infra:serve ", "infra:", "serve"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(capability_roots_to_trusted_root(dir_, "user-key", "other-key", word));
  }

  // A withdrawal stored between two calls takes the grant out of the second.
  dir_.add_row(testing::row(root_, "withdraw", "withdraws", "other-key",
                            R"({"references_attestation_id":"grant"})",
                            at("2026-04-01T00:00:00Z")));
  // The same question succeeded a few lines above with the same arguments. A result kept from that
  // call would let a withdrawn grant live on.
  EXPECT_FALSE(capability_roots_to_trusted_root(dir_, "user-key", "other-key", "infra:serve"));

  // The grant is withdrawn by now, so swallowing the error would give the same empty answer as an
  // honest refusal. Comparing the error kind is what tells the two apart.
  dir_.failing_read = "list_attestations_for";
  EXPECT_EQ(error_of([&] {
              (void)capability_roots_to_trusted_root(dir_, "user-key", "other-key", "slash");
            }).kind_token(),
            "federation_backend");
}

// Without a configured node key there is no root to judge against, so the operation fails by name.
// An empty or default key in its place would produce verdicts about a user who does not exist.
TEST_F(TrustRoot, OperationsAgainstThisNodesRootNeedItsIdentity) {
  const records::FederationError error = error_of([&] {
    (void)node_key_for(dir_, "check_revocation_authority",
                       "resolving the revoker's slash conferral against this node's own trust "
                       "root");
  });
  EXPECT_EQ(error.kind_token(), "federation_node_identity_unset");
  EXPECT_THAT(error.what(), HasSubstr("check_revocation_authority must re-derive authority"));
  dir_.node_key = "user-key";
  // Once the key is set it is returned as stored, and the two texts have no influence on it. They
  // serve the error message.
  EXPECT_EQ(node_key_for(dir_, "x", "y"), "user-key");
}

// ---- Root charter admission --------------------------------------------------------------------

class RootCharter : public TrustRoot {
 protected:
  // The successors are registered without hardware evidence. Admission of a recovery charter looks
  // at their public keys, so the commitment can be worked out from the bare records.
  RootCharter() : s1_("succ-1", 21), s2_("succ-2", 22) {
    dir_.add_key(s1_.record());
    dir_.add_key(s2_.record());
  }
  std::string successors_commitment() const {
    // The keys are passed in reverse order on purpose. The digest sorts them, so it matches the
    // recovery envelope that lists succ-1 first.
    return key_commitment_digest({committed_key_of(s2_.record()), committed_key_of(s1_.record())});
  }
  // By default the attester is also the subject. A row is checked as a root charter when it is
  // self-issued and its scope has a word beginning with infra:, so a test that changes either id
  // leaves these rules.
  void check(const std::string& envelope, std::string attester = "succ-1",
             std::string attested = "succ-1") {
    check_root_charter(dir_, "delegates_to", attester, attested, base::json::parse(envelope),
                       fixed());
  }
  std::string recovery(std::string extra = "") const {
    // Two commitments are in play. The one written here is the new charter's own, for its next
    // rotation; the one that must match is in the predecessor's charter and is compared with the
    // digest of the keys listed under successor_keys.
    return R"({"scope":"infra:serve","pre_rotation_commitment":")" + testing::commitment_of('b') +
           R"(","recovers":"root-key","successor_keys":["succ-1","succ-2"])" + extra + "}";
  }
  Signer s1_, s2_;
};

TEST_F(RootCharter, RefusesWhatTheRulesRefuseInTheirOrder) {
  struct Case {
    const char* name;
    std::string envelope;
    const char* kind;
    const char* text;
  };
  // A fragment without braces, to be placed inside the envelopes below. With a well-formed
  // commitment in place, those cases get past the commitment rule and fail on the later rule they
  // are about.
  const std::string ok = R"("pre_rotation_commitment":")" + testing::commitment_of() + "\"";
  // Each envelope passes the rules before its own. The first also lacks a commitment and is still
  // refused for its quorum, which fixes the order of those two. The repeated successor is the one
  // case with another error kind, since it is caught while the key digest is built. The last is
  // well formed throughout and fails because root-key has no charter yet.
  const std::vector<Case> cases = {
      {"witness quorum 1 before a bad commitment", R"({"scope":"infra:x","witness_quorum":1})",
       "federation_charter_invalid",
       "root charter admission refused: charter_witness_quorum_below_majority"},
      {"upper-case commitment",
       R"({"scope":"infra:x","pre_rotation_commitment":")" + std::string(64, 'A') + "\"}",
       "federation_charter_invalid",
       "root charter admission refused: root charter must carry a well-formed"},
      {"commitment as a number", R"({"scope":["infra:x"],"pre_rotation_commitment":1})",
       "federation_charter_invalid", "root charter admission refused: root charter must carry"},
      {"only recovers", R"({"scope":"infra:x",)" + ok + R"(,"recovers":"root-key"})",
       "federation_charter_invalid",
       "root charter admission refused: recovery declaration must carry BOTH"},
      {"successor list with a number",
       R"({"scope":"infra:x",)" + ok + R"(,"recovers":"root-key","successor_keys":["succ-1",2]})",
       "federation_charter_invalid", "root charter admission refused: recovery declaration must carry BOTH"},
      {"empty successors", R"({"scope":"infra:x",)" + ok + R"(,"recovers":"root-key","successor_keys":[]})",
       "federation_charter_invalid",
       "root charter admission refused: recovery declaration must name a predecessor"},
      {"signer outside the successors",
       R"({"scope":"infra:x",)" + ok + R"(,"recovers":"root-key","successor_keys":["succ-2"]})",
       "federation_charter_invalid",
       "root charter admission refused: recovery charter attester succ-1 is not a member"},
      {"unregistered successor",
       R"({"scope":"infra:x",)" + ok + R"(,"recovers":"root-key","successor_keys":["succ-1","ghost"]})",
       "federation_charter_invalid",
       "root charter admission refused: recovery declaration names successor ghost"},
      {"repeated successor",
       R"({"scope":"infra:x",)" + ok + R"(,"recovers":"root-key","successor_keys":["succ-1","succ-1"]})",
       "federation_invalid_argument", "invalid argument: a key commitment names each key once"},
      {"no predecessor charter binds", recovery(), "federation_charter_invalid",
       "root charter admission refused: recovery declaration does not bind: no live charter of "
       "root-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::FederationError error = error_of([&] { check(c.envelope); });
    EXPECT_EQ(error.kind_token(), c.kind);
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix. The rest of the message may vary without breaking the case.
    EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
  }
  // Not root charters: no check at all, a malformed commitment included.
  for (const char* envelope : {R"({"scope":"infra","pre_rotation_commitment":"x"})",
                               R"({"scope":"xinfra:serve"})", R"({"scope":7})", R"({"n":1})",
                               R"({"scope":["a",7]})", R"({"scope":[]})"}) {
    SCOPED_TRACE(envelope);
    // infra lacks the colon, xinfra:serve has the word in the wrong place, and a number, a mixed
    // list, an empty list or no scope at all gives no charter scope. Such rows pass unchecked, so
    // the first one gets through with a commitment of a single letter.
    EXPECT_NO_THROW(check(envelope));
  }
  // The first refused case has the same content. Here the subject is another key, so the row is an
  // ordinary delegation and the quorum rule does not apply.
  EXPECT_NO_THROW(check(R"({"scope":"infra:x","witness_quorum":1})", "succ-1", "succ-2"));
  const int reads = dir_.reads;
  EXPECT_NO_THROW(check(R"({"scope":"infra:x",)" + ok + "}"));
  // Looking up a predecessor or successor is needed for a recovery alone. A plain charter is
  // judged from its envelope, so it can be admitted even while the directory cannot be read.
  EXPECT_EQ(dir_.reads, reads);  // a plain charter reads nothing
}

TEST_F(RootCharter, ARecoveryBindsOnlyToTheCommittedPublicKeys) {
  const std::string committed = successors_commitment();
  // A live charter of the same predecessor with an unrelated commitment. It neither binds the
  // recovery nor blocks it: one matching charter among several is enough.
  dir_.add_row(testing::row(root_, "other-commit", "delegates_to", "root-key",
                            testing::charter(testing::commitment_of('c'))));
  dir_.add_row(testing::row(root_, "pred", "delegates_to", "root-key", testing::charter(committed)));
  // The digest is worked out from the registered keys of succ-1 and succ-2 and equals the
  // commitment in pred, so the takeover was announced by root-key beforehand.
  EXPECT_NO_THROW(check(recovery()));

  // Expired exactly now, withdrawn, or local-tier: it no longer binds.
  dir_.add_row(testing::row(root_, "pred", "delegates_to", "root-key", testing::charter(committed),
                            at("2026-03-01T00:00:00Z"), kNow));
  // The row with the same id replaced the good one, and its expiry equals now. The other live
  // charter remains but commits to different keys, so nothing binds.
  EXPECT_EQ(error_of([&] { check(recovery()); }).kind_token(), "federation_charter_invalid");

  // A successor re-registered under its id with other keys yields another commitment.
  dir_.add_row(testing::row(root_, "pred", "delegates_to", "root-key", testing::charter(committed)));
  records::KeyRecord impostor = Signer("succ-2", 99).record();
  // The key record for succ-2 is replaced, while the recovery envelope and the predecessor's
  // charter stay as they were. The ids still match, so this fails only because the digest covers
  // the public keys themselves.
  dir_.add_key(impostor);
  EXPECT_THAT(error_of([&] { check(recovery()); }).what(),
              HasSubstr("a record under a committed id with other keys"));

  // The commitment covers both public keys of each successor. With the second one absent no digest
  // can be formed, and the message names the key at fault.
  records::KeyRecord half = s2_.record(/*with_mldsa=*/false);
  dir_.add_key(half);
  EXPECT_THAT(error_of([&] { check(recovery()); }).what(),
              HasSubstr("key succ-2 carries no ML-DSA-65 public key"));
  dir_.failing_read = "lookup_public_key";
  // A failed lookup stays a backend error. Reported as an invalid charter, it would tell the
  // submitter to change a charter that may be correct.
  EXPECT_EQ(error_of([&] { check(recovery()); }).kind_token(), "federation_backend");
}

TEST(KeyCommitment, IsTheHashOfTheCanonicalKeysInKeyOrder) {
  const CommittedKey a{"a", "AA==", "AQ=="}, b{"b", "Ag==", "Aw=="};
  const std::string canonical =
      R"([{"key_id":"a","pubkey_ed25519_base64":"AA==","pubkey_ml_dsa_65_base64":"AQ=="},)"
      R"({"key_id":"b","pubkey_ed25519_base64":"Ag==","pubkey_ml_dsa_65_base64":"Aw=="}])";
  // The expected value is hashed from a hand-written text: objects in key order, members in
  // alphabetical order, no spaces. A change in that form would alter each digest and cut existing
  // charters off from their successors, even if the code stayed consistent with itself.
  const std::string expected = base::hex_encode(crypto::sha256(crossing::testing::bytes_of(canonical)));
  EXPECT_EQ(key_commitment_digest({b, a}), expected);
  // Both orders give one digest, so whoever writes a successor list need not know the order used
  // when the commitment was made.
  EXPECT_EQ(key_commitment_digest({a, b}), expected);
  // An empty list is refused, because the hash of an empty array would be a constant that anyone
  // could commit to and match without holding a key.
  EXPECT_THAT(error_of([] { (void)key_commitment_digest({}); }).what(),
              HasSubstr("a key commitment needs at least one key"));
}

// ---- Trusted roots and transit ---------------------------------------------------------------

TEST_F(TrustRoot, TrustedRootsAreSortedOnceEachAndLabelled) {
  int n = 0;
  // The roots are inserted out of order and a appears twice under different row ids, so the test
  // sees both the sorting and the removal of duplicates by root.
  for (const char* root : {"c", "a", "b", "a"}) {
    dir_.add_row(testing::row(user_, "to-" + std::to_string(n++), "delegates_to", root,
                              testing::accepts()));
  }
  // A charter made by the user about another key does not have the accepting label, so d is not
  // listed.
  dir_.add_row(testing::row(user_, "charter-label", "delegates_to", "d", testing::charter()));
  Attestation local = testing::row(user_, "local", "delegates_to", "e", testing::accepts());
  // A row of the local tier is signed and labelled like the others but is not counted as an edge,
  // so e is missing from the result.
  local.tier = "local";
  dir_.add_row(local);
  dir_.add_row(testing::row(user_, "gone", "delegates_to", "f", testing::accepts()));
  dir_.add_row(testing::row(user_, "withdrawal", "withdraws", "f",
                            R"({"references_attestation_id":"gone"})"));
  EXPECT_THAT(trusted_roots_of(dir_, "user-key", kNow), ElementsAre("a", "b", "c"));
}

// This node trusts two valid roots, root-key and second-root, and the peer meets the conditions on
// its own record. The peer has no edge to any root, so each test decides which trust the two sides
// share.
class Transit : public TrustRoot {
 protected:
  Transit() : peer_("peer-key", 31), second_("second-root", 32) {
    records::KeyRecord peer = peer_.record();
    // The identity type is a comma-separated list, and the spaces around the comma are part of the
    // test: the word node has to be found after trimming.
    peer.identity_type = "agent , node";
    peer.roles = {"infra:transport"};
    dir_.add_key(peer);
    records::KeyRecord second = second_.record();
    second.attestation_evidence = testing::tpm_evidence();
    dir_.add_key(second);
    valid_key_root();
    // A second live charter for root-key, which must not disturb the walk over this node's roots.
    dir_.add_row(testing::row(root_, "charter-2", "delegates_to", "root-key", testing::charter()));
    dir_.add_row(testing::row(user_, "edge-2", "delegates_to", "second-root", testing::accepts(),
                              at("2026-02-01T00:00:00Z")));
    dir_.add_row(testing::row(second_, "second-charter", "delegates_to", "second-root",
                              testing::charter()));
  }
  // The question is asked from user-key's side, as the node that decides whether to carry traffic
  // for the peer. The order of the two ids matters, since the conditions on identity and role are
  // put to the second.
  records::TransitEligibility judge() {
    return resolve_transit_eligibility(dir_, "user-key", "peer-key", fixed());
  }
  Signer peer_, second_;
};

TEST_F(Transit, APeerQualifiesThroughASharedValidRoot) {
  EXPECT_FALSE(judge().eligible);  // the peer accepts no root yet
  dir_.add_row(testing::row(peer_, "peer-edge", "delegates_to", "second-root", testing::accepts(),
                            at("2026-03-01T00:00:00Z"), at("2026-09-01T00:00:00Z")));
  const records::TransitEligibility verdict = judge();
  EXPECT_TRUE(verdict.eligible);
  EXPECT_EQ(verdict.via_root, "second-root");
  // The peer's edge is the sole row on the walked path with an expiry, so it limits the verdict.
  // Any change that leaves the peer's side out of the bound would let the permission outlive the
  // trust behind it.
  EXPECT_EQ(verdict.valid_until, at("2026-09-01T00:00:00Z"));
  EXPECT_EQ(transit_eligibility_json(verdict),
            R"({"eligible":true,"valid_until":"2026-09-01T00:00:00Z","via_root":"second-root"})");
  // A key asked about itself is denied although peer-key has the role and a trusted root, in line
  // with the rule that no key is its own root.
  EXPECT_FALSE(resolve_transit_eligibility(dir_, "peer-key", "peer-key", fixed()).eligible);

  // A bound equal to now denies.
  EXPECT_FALSE(resolve_transit_eligibility(dir_, "user-key", "peer-key",
                                           fixed(at("2026-09-01T00:00:00Z")))
                   .eligible);
}

// Each condition on the peer denies by itself, quietly; with all of them met and nothing walked
// time-bounded the verdict holds until a withdrawal.
TEST_F(Transit, EachConditionOnThePeerDeniesAlone) {
  dir_.add_row(testing::row(peer_, "peer-edge", "delegates_to", "second-root", testing::accepts()));
  // Collects the log lines from here on, so the denials below can be shown to be silent. A peer
  // that lacks a condition is normal traffic and deserves no warning.
  base::log::Capture capture;
  const records::TransitEligibility open = judge();
  EXPECT_TRUE(open.eligible);
  EXPECT_EQ(open.valid_until, std::nullopt);
  // An open-ended verdict writes valid_until as null and does not leave the member out, so a
  // reader of the JSON can rely on all three members.
  EXPECT_EQ(transit_eligibility_json(open),
            R"({"eligible":true,"valid_until":null,"via_root":"second-root"})");

  // The node word and the transport role are both required and are matched whole and with case.
  // The spaced case has an empty role list and is still eligible, so the role may also stand among
  // the identity words.
  const struct {
    const char* name;
    const char* identity_type;
    std::vector<std::string> roles;
    bool eligible;
  } cases[] = {
      {"an agent only", "agent", {"infra:transport"}, false},
      {"a node in another case", "Node", {"infra:transport"}, false},
      {"a node without the role", "node", {"infra:serve"}, false},
      {"a node with a longer role", "node", {"infra:transports"}, false},
      {"the role as an identity word, spaced", " node ,infra:transport", {}, true},
      {"a plain node with the role", "node", {"infra:transport"}, true},
  };
  for (const auto& c : cases) {
    records::KeyRecord changed = peer_.record();
    changed.identity_type = c.identity_type;
    changed.roles = c.roles;
    // Adding the key again replaces the peer's record under the same id. Its edge to second-root
    // stays in place, so the outcome depends on the identity type and roles alone.
    dir_.add_key(changed);
    EXPECT_EQ(judge().eligible, c.eligible) << c.name;
  }
  EXPECT_TRUE(capture.lines().empty());
  // A key that the directory does not know is denied without an error, since an unknown peer is an
  // ordinary case at a transport gate.
  EXPECT_FALSE(resolve_transit_eligibility(dir_, "user-key", "nobody", fixed()).eligible);
}

TEST_F(Transit, APeerTrustingOnlyRootsThisNodeDoesNotIsDenied) {
  // A root the peer validly trusts, with its charter, that this node has no edge to.
  Signer own("peer-only-root", 33);
  records::KeyRecord own_record = own.record();
  own_record.attestation_evidence = testing::tpm_evidence();
  dir_.add_key(own_record);
  dir_.add_row(testing::row(own, "own-charter", "delegates_to", "peer-only-root",
                            testing::charter()));
  dir_.add_row(testing::row(peer_, "peer-edge", "delegates_to", "peer-only-root",
                            testing::accepts()));
  // Confirms that the peer's side is in order before the denial is checked. If this root were
  // invalid, the denial below could come from that and prove nothing about a missing shared root.
  ASSERT_TRUE(trust_root_valid(dir_, "peer-key", "peer-only-root", fixed()).valid);
  // Comparing with a default-made value checks that a denial leaves no trace: no root is named and
  // no time is given.
  EXPECT_EQ(judge(), records::TransitEligibility{});
  EXPECT_EQ(transit_eligibility_json(judge()),
            R"({"eligible":false,"valid_until":null,"via_root":null})");
}

TEST_F(Transit, AReadFailureDeniesWithItsWarning) {
  dir_.add_row(testing::row(peer_, "peer-edge", "delegates_to", "second-root", testing::accepts()));
  dir_.failing_read = "get_active_halt";
  dir_.fail_after = 1;
  base::log::Capture capture;
  // Unlike the verdict procedures, which throw, this one turns a failed read into a denial. The
  // caller is therefore told no, and the cause can be found only in the log.
  const records::TransitEligibility verdict = judge();
  EXPECT_EQ(verdict, records::TransitEligibility{});
  // Asserted and not merely expected, because the lines below read the first entry and would run
  // past the end of an empty list.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0],
              HasSubstr("resolve_transit_eligibility: read failed — DENYING (a transport gate "
                        "never fails open)"));
  EXPECT_THAT(capture.lines()[0], HasSubstr("peer_key_id=peer-key"));
  EXPECT_THAT(capture.lines()[0], HasSubstr("the store is gone"));
  EXPECT_EQ(transit_eligibility_json(verdict),
            R"({"eligible":false,"valid_until":null,"via_root":null})");
}

TEST(HolderMemo, IsEmptiedWholeAtItsBound) {
  // The memo belongs to the process and not to a fixture, so entries of earlier tests would upset
  // the counts. It is cleared again at the end for the tests that follow.
  holder_memo_clear();
  records::HolderHardware entry;
  for (std::size_t i = 0; i < kHolderMemoBound; ++i)
    holder_memo_insert("k" + std::to_string(i), HolderFingerprint{}, entry);
  EXPECT_EQ(holder_memo_size(), kHolderMemoBound);
  holder_memo_insert("next", HolderFingerprint{}, entry);
  // The insert at the full bound first empties the map and then stores its own entry, so the size
  // falls to 1. Dropping single entries would keep it at the bound.
  EXPECT_EQ(holder_memo_size(), 1u);
  holder_memo_clear();
}

// Verdicts on many threads share the one memo: every thread's finding equals the one-thread
// classification, each holder is classified into one entry, and an insert past the bound on
// another thread empties the map whole without losing a reader's answer.
TEST(HolderMemo, ThreadsShareOneMemoAndItsBound) {
  holder_memo_clear();
  std::vector<records::KeyRecord> holders;
  // The counter is one byte wide, but to_string promotes it to int, so the ids are holder-0 to
  // holder-15. The numbers from 40 give each holder its own keys.
  for (std::uint8_t i = 0; i < 16; ++i) {
    records::KeyRecord record = Signer("holder-" + std::to_string(i), 40 + i).record();
    record.attestation_evidence = testing::tpm_evidence();
    holders.push_back(std::move(record));
  }
  // A null pointer, so no policy is given. It is passed to both ways of classifying, which have to
  // agree under the same policy for the comparison to mean anything.
  const std::shared_ptr<const records::AttestationRoots> policy;
  // Computed before any thread starts and with the direct classification, so the threads can
  // compare against fixed values that nobody changes any more.
  std::vector<records::HolderHardware> expected;
  for (const records::KeyRecord& record : holders)
    expected.push_back(classify_holder_hardware(record, policy));

  // Eight threads may raise this at once, so it has to be atomic. They only count mismatches, and
  // the check is made after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference, which holds because the threads are joined before those objects go
    // out of scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The start is shifted by the thread number, so in any one round the threads ask for
        // different holders, yet over 200 rounds each thread asks for all 16. Thread 3 in round 14
        // gets holder 17 % 16 = 1.
        const std::size_t i = static_cast<std::size_t>(t + round) % holders.size();
        if (!(holder_hardware_of(holders[i], policy) == expected[i])) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Several threads can miss on the same holder at once, and the size must still be 16. Entries
  // are stored by key id, so a second insert does not add one.
  EXPECT_EQ(holder_memo_size(), holders.size());

  // Twice the bound in distinct ids is certain to pass the bound and empty the map while the main
  // thread is reading. The readers' entries vanish under them and have to be worked out again.
  std::thread filler([] {
    for (std::size_t i = 0; i < 2 * kHolderMemoBound; ++i)
      holder_memo_insert("filler-" + std::to_string(i), HolderFingerprint{}, records::HolderHardware{});
  });
  for (int round = 0; round < 2000; ++round) {
    const std::size_t i = static_cast<std::size_t>(round) % holders.size();
    // The answer must be a value of the caller's own and not a reference into the map, since the
    // filler may empty it at any moment.
    if (!(holder_hardware_of(holders[i], policy) == expected[i])) ++wrong;
  }
  filler.join();
  EXPECT_EQ(wrong.load(), 0);
  // The final size depends on how the two threads interleaved, so no exact number can be expected.
  // The upper limit holds in any order.
  EXPECT_LE(holder_memo_size(), kHolderMemoBound);
  holder_memo_clear();
}

}  // namespace
}  // namespace fenra::federation::trust_root
