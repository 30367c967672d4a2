// The quorum count over real Ed25519 + ML-DSA-65 shares, the pinned-roster resolution, and the
// envelope builder and checks the quorum-gated supersede relies on.

#include "fenra/federation/membership/quorum_signatures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::membership {
namespace {

namespace json = base::json;
using test::HybridMember;
using records::ThresholdMember;
using records::ThresholdSignature;

// Signed and counted as raw bytes and never parsed here, so a share verifies because signer and
// count take this same constant, not because of any canonical form.
const std::string kMessage = R"({"members":[],"n":1})";

// Shares three hybrid members across the suite's tests. Their methods used here are const and
// their keys come from fixed seeds, so no test can disturb another through them.
class QuorumCount : public ::testing::Test {
 protected:
  // Each seed must differ, or two members would hold the same keys. HybridMember fills byte i of a
  // key seed with seed * 31 + salt + i: for k-a the Ed25519 seed starts at 31 + 17 = 48 and the
  // ML-DSA-65 seed at 31 + 90 = 121.
  static void SetUpTestSuite() {
    a_ = new HybridMember("k-a", 1);
    b_ = new HybridMember("k-b", 2);
    c_ = new HybridMember("k-c", 3);
  }
  // Runs once after the suite's last test. The pointers keep their old values, which is harmless
  // because a repeated run assigns them again in SetUpTestSuite before a test reads them.
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
  }
  static std::vector<ThresholdMember> roster() {
    return {a_->pinned(), b_->pinned(), c_->pinned()};
  }
  // Lets the QuorumError of a refused count escape, so a test that calls this directly fails on a
  // shortfall instead of comparing a number.
  static std::size_t count(const std::vector<ThresholdMember>& members,
                           const std::vector<ThresholdSignature>& shares, std::size_t threshold) {
    return verify_quorum_signatures(HybridMember::bytes(kMessage), members, shares, threshold);
  }
  // Turns a refusal into its text so that a case is one string comparison. A count that succeeds
  // gives "counted", which matches no refusal text, and an exception of another type escapes and
  // fails the test.
  static std::string failure(const std::vector<ThresholdMember>& members,
                             const std::vector<ThresholdSignature>& shares, std::size_t threshold) {
    try {
      count(members, shares, threshold);
    } catch (const QuorumError& error) {
      return error.what();
    }
    return "counted";
  }

  static HybridMember* a_;
  static HybridMember* b_;
  static HybridMember* c_;
};
// The static members need these definitions outside the class. They stay null until SetUpTestSuite
// runs, so nothing may use roster() during static initialisation.
HybridMember* QuorumCount::a_ = nullptr;
HybridMember* QuorumCount::b_ = nullptr;
HybridMember* QuorumCount::c_ = nullptr;

TEST_F(QuorumCount, CountsDistinctValidHybridSigners) {
  const ThresholdSignature a = a_->share(kMessage);
  const ThresholdSignature b = b_->share(kMessage);
  const ThresholdSignature c = c_->share(kMessage);
  EXPECT_EQ(count(roster(), {a, b, c}, 2), 3u);  // no early stop at the threshold
  EXPECT_EQ(count(roster(), {a, a, b}, 2), 2u);  // a repeated signer counts once

  // A bad share does not mark its member: the member's later valid share still counts.
  ThresholdSignature tampered = a;
  // Signer b's half is well-formed base64 and a real signature over the same message, but it does
  // not verify under k-a's Ed25519 key, so the share fails on the signature and not on its format.
  tampered.ed25519_signature_base64 = b.ed25519_signature_base64;
  // The order matters: the bad share comes first. If it used up k-a's seat, the count would be 0,
  // below the threshold of 1, and this call would throw.
  EXPECT_EQ(count(roster(), {tampered, a}, 1), 1u);

  // Two seats of one id: only the first is tried, whatever its keys.
  std::vector<ThresholdMember> doubled = {b_->pinned(), a_->pinned()};
  // Both seats are now called k-b, the first with b's keys and the second with a's.
  doubled[1].member_id = "k-b";
  ThresholdSignature a_as_b = a;
  a_as_b.member_id = "k-b";
  // The relabelled share carries signatures that a's keys made, so it would verify against the
  // second seat. The count of 0 shows that the lookup stops at the first seat with that id.
  EXPECT_EQ(failure(doubled, {a_as_b}, 1), "insufficient distinct valid signatures: 0 < threshold 1");
}

// Starts each case from a share and a member that count when left alone, then spoils one of them.
// The count passes over such a share without an error of its own, so the refusal that comes back
// is the ordinary shortfall.
TEST_F(QuorumCount, SharesThatCountForNothing) {
  const ThresholdSignature good = b_->share(kMessage);
  struct Case {
    const char* name;
    // Takes both by reference, so a case can damage the share, the pinned member or, as with the
    // swapped keys, replace the member outright.
    std::function<void(ThresholdSignature&, ThresholdMember&)> spoil;
  };
  const Case cases[] = {
      {"undecodable ed25519", [](auto& s, auto&) { s.ed25519_signature_base64 = "not base64!"; }},
      {"unpadded base64",
       [](auto& s, auto&) {
         while (s.ed25519_signature_base64.ends_with('=')) s.ed25519_signature_base64.pop_back();
       }},
      {"no post-quantum half", [](auto& s, auto&) { s.mldsa65_signature_base64.reset(); }},
      {"member without ML-DSA-65 key", [](auto&, auto& m) { m.mldsa65_public_key_base64.reset(); }},
      {"ML-DSA-65 over the message alone",
       [&](auto& s, auto&) {
         // A valid ML-DSA-65 signature, but not bound to the Ed25519 half.
         const HybridMember again("k-b", 2);
         // Seed 2 rebuilds k-b's own key pairs, so this half is genuine under the pinned key. The
         // bytes it covers are the longer text followed by the Ed25519 signature over that text,
         // not the ones this share is checked against.
         s.mldsa65_signature_base64 = again.share(kMessage + "x").mldsa65_signature_base64;
       }},
      {"non-member", [](auto& s, auto&) { s.member_id = "k-z"; }},
      {"another member's keys", [&](auto&, auto& m) { m = a_->pinned(); m.member_id = "k-b"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case; spoiling the originals would carry one case's damage into the
    // next and hide what the later one tests.
    ThresholdSignature share = good;
    ThresholdMember member = b_->pinned();
    c.spoil(share, member);
    // One member and a threshold of 1 clear the limits on the threshold itself, so this text can
    // come only from the count of signatures.
    EXPECT_EQ(failure({member}, {share}, 1),
              "insufficient distinct valid signatures: 0 < threshold 1");
  }
}

TEST_F(QuorumCount, ThresholdRefusals) {
  const ThresholdSignature a = a_->share(kMessage);
  EXPECT_EQ(failure(roster(), {a}, 0), "threshold of 0 is never accepted");
  // One share is also short of 4, yet the text names the roster size: a threshold that can never
  // be met is refused ahead of the shortfall.
  EXPECT_EQ(failure(roster(), {a}, 4), "threshold 4 exceeds the trusted-member-set size 3");
  EXPECT_EQ(failure(roster(), {a}, 2), "insufficient distinct valid signatures: 1 < threshold 2");
}

// A policy stands when 2M > N. So 2 of 3 stands (4 > 3) and 2 of 4 does not (4 is not more than
// 4), since two halves of the group could then each reach the quorum.
TEST(QuorumPolicy, MOfNStandsOnlyOnAStrictMajority) {
  const struct {
    std::uint64_t m, n;
    std::string diagnostic;  // "" stands
    std::string text;
  } cases[] = {
      {0, 0, "ZeroThreshold", "threshold of 0 is never accepted"},
      {0, 5, "ZeroThreshold", "threshold of 0 is never accepted"},
      {3, 2, "ThresholdExceedsMembers { threshold: 3, members: 2 }",
       "threshold 3 exceeds the trusted-member-set size 2"},
      {1, 2, "DeadlockPolicy { m: 1, n: 2 }",
       "deadlock quorum policy 1/2: not a strict majority (2\u00b71 \u2264 2); rejected, no action"},
      {2, 4, "DeadlockPolicy { m: 2, n: 4 }",
       "deadlock quorum policy 2/4: not a strict majority (2\u00b72 \u2264 4); rejected, no action"},
      // 2m does not fit 64 bits here; it is still more than n, so the policy stands.
      {std::uint64_t{1} << 63, ~std::uint64_t{0},
       "", ""},
      {1, 1, "", ""},
      {2, 3, "", ""},
      {3, 4, "", ""},
  };
  for (const auto& c : cases) {
    // An empty optional means that the policy stands; the table writes that as two empty strings,
    // one for the structure form and one for the text.
    const std::optional<QuorumError> error = check_quorum_policy(c.m, c.n);
    EXPECT_EQ(error ? error->diagnostic() : "", c.diagnostic) << c.m << "/" << c.n;
    EXPECT_EQ(error ? std::string(error->what()) : "", c.text) << c.m << "/" << c.n;
  }
  // The neighbour of the 2^63 row. Twice 2^62 is 2^63, which fits 64 bits and is below N = 2^64 -
  // 1, so this policy is refused. The arrow needs an error to be there: on an empty optional it is
  // undefined behaviour.
  EXPECT_EQ(check_quorum_policy(std::uint64_t{1} << 62, ~std::uint64_t{0})->diagnostic(),
            "DeadlockPolicy { m: 4611686018427387904, n: 18446744073709551615 }");
  // Every kind's structure form lists its counts in the order of its text.
  EXPECT_EQ(QuorumError::insufficient(1, 2).diagnostic(), "Insufficient { valid: 1, threshold: 2 }");
  // Declared comes before actual, both in the arguments and in the text: 5 is the policy's N and 4
  // the size of the roster.
  EXPECT_EQ(QuorumError::roster_mismatch(5, 4).diagnostic(),
            "RosterMismatch { declared: 5, actual: 4 }");
  EXPECT_STREQ(QuorumError::roster_mismatch(5, 4).what(),
               "quorum policy declares N=5 but the founder roster has 4 members");
}

TEST_F(QuorumCount, SharesReadAndWriteTheirJsonForm) {
  ThresholdSignature classical_only = a_->share(kMessage);
  // An empty optional stands for a share without its post-quantum half. Such a share can be
  // written and read, though SharesThatCountForNothing shows that it never adds to a count.
  classical_only.mldsa65_signature_base64.reset();
  // The record's text lists its fields in declaration order and leaves the absent half out.
  EXPECT_EQ(codecs::write_threshold_signature(classical_only),
            R"({"member_id":"k-a","ed25519_signature_base64":")" +
                classical_only.ed25519_signature_base64 + R"("})");
  const ThresholdSignature hybrid = a_->share(kMessage);
  const json::Value written = threshold_signatures_value({classical_only, hybrid});
  // An assertion and not an expectation, because the lines below index both elements and must not
  // run on a shorter array.
  ASSERT_EQ(written.as_array().size(), 2u);
  // The absent half leaves no key at all, rather than a key with a null value, and reading it back
  // gives the empty optional again.
  EXPECT_EQ(written.as_array()[0].find("mldsa65_signature_base64"), nullptr);
  EXPECT_EQ(codecs::read_threshold_signature(written.as_array()[0]), classical_only);
  EXPECT_EQ(codecs::read_threshold_signature(written.as_array()[1]), hybrid);
}

TEST(PinnedRoster, ResolvesInRosterOrderOrRefuses) {
  // The keys are plain labels, which shows that resolving compares key texts and does not need
  // real keys. Here k-c repeats k-a's Ed25519 key and k-d repeats k-b's ML-DSA-65 key, so each
  // half's reuse is tested on its own.
  const std::vector<ThresholdMember> directory = {
      {"k-a", std::nullopt, "ed-a", "pq-a"},
      {"k-b", std::nullopt, "ed-b", "pq-b"},
      {"k-c", std::nullopt, "ed-a", "pq-c"},
      {"k-d", std::nullopt, "ed-d", "pq-b"},
  };
  // The roster names k-b first while the directory holds it second, so the result has to follow
  // the roster. The repeated keys elsewhere in the directory do no harm, because reuse matters
  // only among the members chosen.
  const auto resolved = resolve_pinned_roster(
      json::parse(R"({"members":[{"key_id":"k-b","role":"x"},{"key_id":"k-a"}]})"), directory);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0], directory[1]);
  EXPECT_EQ(resolved[1], directory[0]);

  // A root that is not an object reads like one without `members`. Where two entries clash, the
  // text names the later one: with k-a and then k-c, it is k-c that reuses a key.
  const std::pair<const char*, const char*> refusals[] = {
      {R"([])", "malformed accord family envelope: missing or non-array `members`"},
      {R"({"members":{}})", "malformed accord family envelope: missing or non-array `members`"},
      {R"({"members":[{"key_id":1}]})",
       "malformed accord family envelope: a member has no string `key_id`"},
      {R"({"members":[]})", "malformed accord family envelope: group has no members"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-a"}]})",
       "roster lists key_id \"k-a\" more than once"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-x"}]})",
       "family member \"k-x\" has no pinned entry in the supplied directory"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-c"}]})",
       "founder \"k-c\" reuses another founder's public key (one key, multiple seats)"},
      {R"({"members":[{"key_id":"k-b"},{"key_id":"k-d"}]})",
       "founder \"k-d\" reuses another founder's public key (one key, multiple seats)"},
  };
  for (const auto& [roster, text] : refusals) {
    SCOPED_TRACE(roster);
    try {
      resolve_pinned_roster(json::parse(roster), directory);
      // Records the failure without throwing, so the catch below does not see it and the remaining
      // rosters still run.
      ADD_FAILURE() << "resolved";
    } catch (const AccordGenesisError& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

// The builder writes what it is given and refuses nothing here: a repeated member, an empty roster
// and an unreadable prior all yield an envelope. Refusing is left to
// check_entrenched_membership_change.
TEST(MembershipChange, BuildsTheEnvelopeOfTheProposedRoster) {
  const json::Value view = json::parse(
      R"({"consensus_protocol":"majority","consensus_protocol_entrenched":false,)"
      R"("family_key_id":"fam","family_name":"Stone","members":[{"key_id":"k-a","role":"founder"},)"
      R"({"key_id":"k-b","role":"member"}]})");
  // The repeated k-c keeps both seats, so three entries give quorum:2/3. Roles come from the first
  // flag and not from the prior, which is why k-b turns from member into founder; the second flag
  // sets the entrenchment. The prior ids and protocol move into `supersedes`.
  EXPECT_EQ(json::write_compact(build_membership_change(view, {"k-b", "k-c", "k-c"}, false, true,
                                                        std::nullopt)),
            R"({"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":true,)"
            R"("family_key_id":"fam","family_name":"Stone","members":[{"key_id":"k-b",)"
            R"("role":"founder"},{"key_id":"k-c","role":"founder"},{"key_id":"k-c",)"
            R"("role":"founder"}],"supersedes":{"prior_consensus_protocol":"majority",)"
            R"("prior_member_key_ids":["k-a","k-b"]}})");
  // Without a given protocol, M is N / 2 rounded down, plus 1: for 4 members 2 + 1 = 3, for 5 also
  // 3. An empty roster gives 1/0, which no set of signers can meet.
  const std::pair<std::size_t, const char*> majorities[] = {
      {0, "quorum:1/0"}, {1, "quorum:1/1"}, {2, "quorum:2/2"},
      {3, "quorum:2/3"}, {4, "quorum:3/4"}, {5, "quorum:3/5"}};
  for (const auto& [n, protocol] : majorities) {
    // The same id n times over is enough, since the protocol depends on the number of entries.
    const json::Value envelope = build_membership_change(
        view, std::vector<std::string>(n, "k"), true, false, std::nullopt);
    EXPECT_EQ(envelope.find("consensus_protocol")->as_string(), protocol);
    // With n = 0 the members array is empty and has no first element to look at.
    if (n > 0) EXPECT_EQ(envelope.find("members")->as_array()[0].find("role")->as_string(), "member");
  }
  // A prior that cannot be read binds nobody, under the accord family's defaults.
  EXPECT_EQ(json::write_compact(build_membership_change(json::parse("[]"), {}, true, false,
                                                        std::string_view("unanimous"))),
            R"({"consensus_protocol":"unanimous","consensus_protocol_entrenched":false,)"
            R"("family_key_id":"duduzavo-dizivo","family_name":"","members":[],)"
            R"("supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":[]}})");
}

// Each refused envelope meets the demands of the rows above it and fails at the next one, so the
// table fixes which text wins when several things are wrong. The quorum:1/2 envelope with one
// member has no strict majority either, yet the member count is reported.
TEST(MembershipChange, EntrenchedEnvelopeChecksInOrder) {
  const std::vector<ThresholdMember> directory = {{"k-a", std::nullopt, "ed-a", "pq-a"},
                                                  {"k-b", std::nullopt, "ed-b", "pq-b"},
                                                  {"k-c", std::nullopt, "ed-a", "pq-c"}};
  const json::Value view = json::parse(
      R"({"family_key_id":"fam","consensus_protocol_entrenched":true,)"
      R"("members":[{"key_id":"k-a"},{"key_id":"k-b"}]})");
  // The 7 among the prior ids is passed over: the remaining k-a and k-b still match the prior
  // group, and the envelope is accepted.
  const std::string good_rest =
      R"("family_key_id":"fam","consensus_protocol_entrenched":true,)"
      R"("supersedes":{"prior_member_key_ids":["k-a",7,"k-b"]})";
  // A null text marks an envelope that must be accepted. Near the end, the entrenched flag given
  // as the string "true" counts as lifting it, because only a JSON boolean keeps it.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-b"}],"consensus_protocol":"quorum:2/2",)" +
           good_rest + "}",
       nullptr},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-a"}]})",
       "roster lists key_id \"k-a\" more than once"},
      {R"({"members":[{"key_id":"k-a"}]})",
       "malformed accord family envelope: missing `consensus_protocol`"},
      {R"({"members":[{"key_id":"k-a"}],"consensus_protocol":"majority"})",
       "malformed accord family envelope: consensus_protocol majority is not quorum:M/N"},
      {R"({"members":[{"key_id":"k-a"}],"consensus_protocol":"quorum:1/2"})",
       "malformed accord family envelope: consensus_protocol N=2 != member count 1"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-b"}],"consensus_protocol":"quorum:1/2"})",
       "consensus_protocol quorum:1/2 is not a strict majority (need 2\u00b7M > N)"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-x"}],"consensus_protocol":"quorum:2/2"})",
       "family member \"k-x\" has no pinned entry in the supplied directory"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-c"}],"consensus_protocol":"quorum:2/2"})",
       "founder \"k-c\" reuses another founder's public key (one key, multiple seats)"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-b"}],"consensus_protocol":"quorum:2/2",)"
       R"("family_key_id":"other"})",
       "malformed accord family envelope: membership change must keep the same family_key_id"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-b"}],"consensus_protocol":"quorum:2/2",)"
       R"("family_key_id":"fam","consensus_protocol_entrenched":"true"})",
       "malformed accord family envelope: membership change must not lift "
       "consensus_protocol_entrenched"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-b"}],"consensus_protocol":"quorum:2/2",)"
       R"("family_key_id":"fam","consensus_protocol_entrenched":true})",
       "malformed accord family envelope: membership change missing `supersedes`"},
      {R"({"members":[{"key_id":"k-a"},{"key_id":"k-b"}],"consensus_protocol":"quorum:2/2",)"
       R"("family_key_id":"fam","consensus_protocol_entrenched":true,"supersedes":{}})",
       "malformed accord family envelope: supersedes.prior_member_key_ids does not match the "
       "prior group"},
  };
  for (const auto& [envelope, text] : cases) {
    SCOPED_TRACE(envelope);
    try {
      check_entrenched_membership_change(view, json::parse(envelope), directory);
      EXPECT_EQ(text, nullptr);
    } catch (const AccordGenesisError& error) {
      // Must stop the test here: comparing a std::string with a null pointer, as the next line
      // would for an envelope expected to pass, is undefined behaviour.
      ASSERT_NE(text, nullptr) << error.what();
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

// Joins the error's kind token to its text, so a case fixes both at once. Errors outside
// FederationError escape and fail the test.
std::string refusal_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const records::FederationError& error) {
    return std::string(error.kind_token()) + ": " + error.what();
  }
  return "passed";
}

TEST(MembershipChange, EnvelopeBindsTheSupersedingRow) {
  const std::set<std::string> roster = {"k-a", "k-b"};
  const auto bind = [&](const char* envelope) {
    return refusal_text([&] {
      check_supersede_change_envelope("fam", roster, "majority", json::parse(envelope));
    });
  };
  // Members are compared as a set of ids: the order, the second k-a, the role and the stray 7 make
  // no difference, and {k-a, k-b} remains.
  EXPECT_EQ(bind(R"({"family_key_id":"fam","consensus_protocol":"majority",)"
                 R"("members":[{"key_id":"k-b"},{"key_id":"k-a","role":"x"},{"key_id":"k-a"},7]})"),
            "passed");
  // A family_key_id that is not a string reads as empty. The envelope lacks the protocol and the
  // members too, so this also shows that the family id is checked first.
  EXPECT_EQ(bind(R"({"family_key_id":1})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "family_key_id \"\" != group \"fam\"");
  EXPECT_EQ(bind(R"({"family_key_id":"fam","consensus_protocol":"unanimous"})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "consensus_protocol \"unanimous\" != superseding row \"majority\"");
  EXPECT_EQ(bind(R"({"family_key_id":"fam","consensus_protocol":"majority","members":[]})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope roster "
            "does not match the superseding roster");

  // The arguments are the flag on the held family, the flag on the superseding row and the
  // envelope, which has to agree with the row.
  const auto entrench = [](bool held, bool next, const char* envelope) {
    return refusal_text(
        [&] { check_entrenchment_change_envelope(held, next, json::parse(envelope)); });
  };
  EXPECT_EQ(entrench(true, true, R"({"consensus_protocol_entrenched":true})"), "passed");
  EXPECT_EQ(entrench(false, true, R"({"consensus_protocol_entrenched":true})"), "passed");
  // Entrenchment goes one way: it can be switched on, as above, but not off. This refusal speaks
  // of the held family and not of the envelope's value.
  EXPECT_EQ(entrench(true, false, R"({})"),
            "federation_invalid_argument: invalid argument: supersede: an entrenched family "
            "refuses an amendment that lifts consensus_protocol_entrenched");
  // The string "true" is not the boolean and reads as false, which then differs from the row.
  EXPECT_EQ(entrench(false, true, R"({"consensus_protocol_entrenched":"true"})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "consensus_protocol_entrenched false != superseding row true");
}

// Fixes the id, the name, the founding instant and the protocol, so two families built here differ
// only in their members unless a test changes more.
records::Family family_of(std::vector<records::FamilyMember> members) {
  records::Family f;
  f.family_key_id = "fam";
  f.family_name = "Stone";
  f.members = std::move(members);
  f.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  f.consensus_protocol = "majority";
  return f;
}

// Every member gets the same instant, so it cannot make two rosters differ. Passing nullopt gives
// a member without a role, which is not the same as leaving the argument out.
records::FamilyMember m(std::string key, std::optional<std::string> role = "founder") {
  return {std::move(key), base::parse_rfc3339("2026-01-02T00:00:00Z"), std::move(role)};
}

TEST(FamilyDissolution, DissolutionIsTerminalAndNamedByTheEnvelope) {
  const records::Family held = family_of({m("k-a"), m("k-b")});
  records::Family dissolving = held;
  dissolving.dissolved_at = base::parse_rfc3339("2026-03-01T12:00:00Z");
  EXPECT_EQ(refusal_text([&] { check_dissolution_terminal(held, dissolving); }), "passed");
  // Each change is made on top of a valid dissolution. Swapping two members or dropping a role is
  // refused too, so the rosters are compared entry by entry and not as a set of ids.
  const std::function<void(records::Family&)> changes[] = {
      [](records::Family& f) { f.family_name = "Renamed"; },
      [](records::Family& f) { f.consensus_protocol = "unanimous"; },
      [](records::Family& f) { f.consensus_protocol_entrenched = true; },
      [](records::Family& f) { f.members.pop_back(); },
      [](records::Family& f) { std::swap(f.members[0], f.members[1]); },
      [](records::Family& f) { f.members[0].role.reset(); },
  };
  for (const auto& change : changes) {
    records::Family next = dissolving;
    change(next);
    EXPECT_EQ(refusal_text([&] { check_dissolution_terminal(held, next); }),
              "federation_invalid_argument: invalid argument: family fam: a dissolution is "
              "terminal and changes nothing but dissolved_at (FenraPersist#956)");
    // The case that drops the last member has exactly one member gone, but the row is also being
    // dissolved, so it cannot pass as a member leaving.
    EXPECT_EQ(detect_self_leave(held, next), std::nullopt);
  }

  EXPECT_EQ(refusal_text([&] { ensure_family_not_dissolved(dissolving); }),
            "federation_group_dissolved: family \"fam\" was dissolved at 2026-03-01 12:00:00 UTC "
            "(FenraPersist#956): a dissolved group admits no further change and no row placed "
            "at it");

  const auto named = [&](const records::Family& row, const char* envelope) {
    return refusal_text([&] { check_dissolution_change_envelope(row, json::parse(envelope)); });
  };
  // The envelope and the row are compared as instants and not as text: 13:00 at +01:00 is 12:00
  // UTC, the instant the row holds.
  EXPECT_EQ(named(dissolving, R"({"dissolved_at":"2026-03-01T13:00:00+01:00"})"), "passed");
  // Null, and below it a root that is not an object, both read as no dissolution, which agrees
  // with a row that has none. A value that is present but no instant is refused instead.
  EXPECT_EQ(named(held, R"({"dissolved_at":null})"), "passed");
  EXPECT_EQ(named(held, R"([1])"), "passed");
  EXPECT_EQ(named(held, R"({"dissolved_at":17})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "dissolved_at 17 is not an RFC 3339 instant");
  EXPECT_EQ(named(held, R"({"dissolved_at":"yesterday"})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "dissolved_at \"yesterday\" is not an RFC 3339 instant");
  EXPECT_EQ(named(dissolving, R"({})"),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "dissolved_at None != superseding row Some(2026-03-01T12:00:00Z) \u2014 the "
            "dissolution the quorum signed is the one stored (FenraPersist#956)");
}

TEST(FamilyDissolution, SelfLeaveIsOneMemberGoneAndNothingElse) {
  const records::Family held = family_of({m("k-a"), m("k-b"), m("k-c", std::nullopt)});
  // The result is the id of the member who left. The other two must keep their order and their
  // roles, including k-c's missing one.
  EXPECT_EQ(detect_self_leave(held, family_of({m("k-a"), m("k-c", std::nullopt)})), "k-b");
  const std::vector<records::Family> not_leaves = {
      family_of({m("k-a")}),                                  // two gone
      family_of({m("k-c", std::nullopt), m("k-a")}),          // the others reordered
      family_of({m("k-a"), m("k-c")}),                        // another member's role changed
      family_of({m("k-a"), m("k-b"), m("k-c", std::nullopt)}),  // nobody gone
  };
  for (const records::Family& next : not_leaves) EXPECT_EQ(detect_self_leave(held, next), std::nullopt);
  // This roster is the one accepted as k-b leaving above, so the changed name alone makes the
  // result empty.
  records::Family renamed = family_of({m("k-a"), m("k-c", std::nullopt)});
  renamed.family_name = "Renamed";
  EXPECT_EQ(detect_self_leave(held, renamed), std::nullopt);
}

}  // namespace
}  // namespace fenra::federation::membership
