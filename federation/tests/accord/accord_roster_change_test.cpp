// A change of the accord holders' seats: the seat change digest that binds a proposal to one
// change, the strict majority of a roster over a supersede proof, and the verification of an
// offered accord version, refusal by refusal. The holders' keys are made here from fixed seeds.

#include "fenra/federation/accord/accord_roster_change.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "federation/tests/roster/roster_head_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/accord/roster_majority.hpp"
#include "fenra/federation/accord/seat_change.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::accord {
namespace {

namespace json = base::json;
using crossing::testing::Signer;
using records::FederationError;
using roster::test::at;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kAccord = "duduzavo-dizivo";
// Fixed clock for the decision windows: a window is judged against this instant, never against the
// real time.
const base::Instant kNow = at("2026-03-01T00:00:00Z");

// Folds a call's outcome into one string, "kind token | message" or "no error", so a test can
// compare both parts at once. Other exception types pass through and fail the test.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "no error";
}

// Lets the digest tests state the exact canonical text they expect, instead of an opaque hash
// value.
std::string sha256_hex(std::string_view text) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// ---- Seat change digest ----------------------------------------------------------------------

TEST(SeatChangeDigest, HashesTheSortedChangeOfOneFamily) {
  // The initialiser lists removals first and additions second, while the canonical text has "add"
  // first, because canonical JSON sorts member names. A missing role is written as null, not left
  // out.
  const RosterChangeDecision worked{{"k2"}, {{"k1", std::nullopt}}};
  EXPECT_EQ(seat_change_digest(kAccord, worked),
            sha256_hex(R"({"add":[{"key_id":"k1","role":null}],"family_key_id":"duduzavo-dizivo",)"
                       R"("remove":["k2"]})"));
  // An empty change still has a digest, with both lists written as `[]`.
  EXPECT_EQ(seat_change_digest(kAccord, {}),
            sha256_hex(R"({"add":[],"family_key_id":"duduzavo-dizivo","remove":[]})"));
  // Removals are sorted but not deduplicated: b, a, a becomes a, a, b, so naming a key twice gives
  // a different digest than naming it once.
  EXPECT_EQ(seat_change_digest(kAccord, {{"b", "a", "a"}, {}}),
            sha256_hex(R"({"add":[],"family_key_id":"duduzavo-dizivo","remove":["a","a","b"]})"));

  // `ab` and `ba` hold the same additions in another order and must agree; `ab_member` differs
  // only in the role of "b" and must not.
  const RosterChangeDecision ab{{}, {{"a", "holder"}, {"b", std::nullopt}}};
  const RosterChangeDecision ba{{}, {{"b", std::nullopt}, {"a", "holder"}}};
  const RosterChangeDecision ab_member{{}, {{"a", "holder"}, {"b", "member"}}};
  EXPECT_EQ(seat_change_digest(kAccord, ab), seat_change_digest(kAccord, ba));
  EXPECT_NE(seat_change_digest(kAccord, ab), seat_change_digest(kAccord, ab_member));
  // The family is part of the hashed text, so a decision for one family cannot cover the same
  // seats in another.
  EXPECT_NE(seat_change_digest(kAccord, ab), seat_change_digest("other", ab));
  EXPECT_THAT(seat_change_digest(kAccord, ab), ::testing::MatchesRegex("[0-9a-f]{64}"));

  // The byte 0xff never occurs in UTF-8, so the key has no canonical JSON form. The `rfind(..., 0)
  // == 0` test checks only the start of the message, leaving the canonicalizer's own wording free.
  const RosterChangeDecision bad{{std::string("\xff")}, {}};
  EXPECT_EQ(
      error_text([&] { seat_change_digest(kAccord, bad); })
          .rfind("federation_invalid_argument | invalid argument: seat change canonicalize: jcs "
                 "(rfc 8785): ",
                 0),
      0u);
}

// Unknown members, `decision` among them, are ignored, and an absent list reads as empty. In the
// array form the position decides: removals first, then additions, and trailing elements may be
// left out.
TEST(RosterChangeDecisionDecode, ReadsObjectAndArrayForms) {
  struct Case {
    const char* input;
    RosterChangeDecision want;
  };
  // A null role and an absent role both decode to nullopt, as the "n" and "m" entries show.
  const Case cases[] = {
      {R"({"decision":"d","x":1})", {}},
      {R"({"add":[]})", {}},
      {R"({"remove":["k"],"decision":"d"})", {{"k"}, {}}},
      {R"({"add":[{"key_id":"n","role":null},{"key_id":"m"},{"key_id":"h","role":"holder"}],)"
       R"("remove":["r"]})",
       {{"r"}, {{"n", std::nullopt}, {"m", std::nullopt}, {"h", "holder"}}}},
      {"[]", {}},
      {R"([["r"]])", {{"r"}, {}}},
      {R"([[],[["h","holder"]]])", {{}, {{"h", "holder"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_roster_change_decision(json::parse(c.input)), c.want);
  }
}

// A parsed text keeps one member per name; a value built member by member may repeat one.
json::Value repeating(std::string_view name, std::string_view other) {
  // push_back appends without looking for an existing name, which is what leaves two members
  // called `name` in the object.
  json::Object object;
  object.push_back(std::string(name), json::Value(json::Array{}));
  object.push_back(std::string(other), json::Value("d"));
  object.push_back(std::string(name), json::Value(json::Array{}));
  return json::Value(std::move(object));
}

// Feeds every bad input to both decoders: the plain one throws ValueReadError with the bare text,
// and decode_seat_change must give the same text inside an invalid argument error.
TEST(RosterChangeDecisionDecode, RefusesWithTheReadersTextAndTheRuleWrapsIt) {
  struct Case {
    json::Value input;
    const char* error;
  };
  const Case cases[] = {
      {json::parse(R"({"remove":"k"})"), R"(invalid type: string "k", expected a sequence)"},
      {repeating("remove", "decision"), "duplicate field `remove`"},
      {repeating("add", "x"), "duplicate field `add`"},
      {json::parse(R"([[],[],[]])"), "invalid length 3, expected fewer elements in array"},
      {json::parse(R"("d")"), R"(invalid type: string "d", expected struct SeatChange)"},
      {json::parse("null"), "invalid type: null, expected struct SeatChange"},
      {json::parse(R"({"remove":null})"), "invalid type: null, expected a sequence"},
      {json::parse(R"({"remove":[1]})"), "invalid type: integer `1`, expected a string"},
      {json::parse(R"({"add":{}})"), "invalid type: map, expected a sequence"},
      {json::parse(R"({"add":[{"role":"x"}]})"), "missing field `key_id`"},
      {json::parse(R"({"add":[{"key_id":"n","role":2}]})"),
       "invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      decode_roster_change_decision(c.input);
      // Reached only if the decoder accepted the input, which must fail the case rather than pass
      // silently.
      ADD_FAILURE() << "read";
    } catch (const codecs::ValueReadError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
    EXPECT_EQ(
        error_text([&] { decode_seat_change(c.input); }),
        std::string("federation_invalid_argument | invalid argument: roster change: ") + c.error);
  }
}

// A key counts as a holder through a word in the comma-separated `identity_type` or through an
// entry in `roles`. Words are compared whole, so "accord_holders" does not count.
TEST(AccordHolderKey, AsksTheRecordsRoleSurfaces) {
  roster::test::HeadDirectory dir;
  records::KeyRecord both;
  both.identity_type = "steward,accord_holder";
  dir.keys["both"] = both;
  records::KeyRecord listed;
  listed.roles = {"accord_holder"};
  dir.keys["listed"] = listed;
  records::KeyRecord near;
  near.identity_type = "accord_holders";
  dir.keys["near"] = near;
  EXPECT_TRUE(is_accord_holder_key(dir, "both"));
  EXPECT_TRUE(is_accord_holder_key(dir, "listed"));
  EXPECT_FALSE(is_accord_holder_key(dir, "near"));
  // A key without a record is an ordinary "no", whereas the failed read below must surface as an
  // error and not be taken for one.
  EXPECT_FALSE(is_accord_holder_key(dir, "unknown"));
  dir.fail = {"lookup_public_key"};
  EXPECT_NE(error_text([&] { is_accord_holder_key(dir, "both"); }), "no error");
}

// ---- Strict majority of a roster ----------------------------------------------------------

class RosterMajority : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these five keys have records; the table's X and Y stay unknown to the directory on
    // purpose.
    for (const Signer* s : {&a_, &b_, &c_, &d_, &e_}) dir_.keys[s->key_id()] = s->record();
  }
  // Signs with both halves over the given envelope, which need not be the one in the proof; the
  // forged share below relies on that.
  records::ThresholdSignature share(const Signer& s, const json::Value& envelope) const {
    const auto sig = s.sign(envelope);
    return {s.key_id(), sig.classical, sig.pqc};
  }
  // Shares are added in the order given, repeats included, so a case can let one member sign
  // twice.
  bool majority(std::vector<std::string> roster, std::vector<const Signer*> signing) {
    records::GroupSupersedeProof proof{"prior", envelope_, {}};
    for (const Signer* s : signing) proof.quorum_signatures.push_back(share(*s, envelope_));
    return verify_roster_majority(dir_, roster, proof);
  }

  json::Value envelope_ = json::parse(R"({"kind":"change","n":1})");
  // Each signer has its own seed, so the keys differ from one another and stay the same from run
  // to run.
  Signer a_{"A", 11}, b_{"B", 12}, c_{"C", 13}, d_{"D", 14}, e_{"E", 15};
  roster::test::HeadDirectory dir_;
};

// The bar is more than half of the roster's length, repeats included, while signers count once. "A
// A B" has length 3 and needs 2, which A and B supply; "A A B C" has length 4 and needs 3, so the
// same two fall short.
TEST_F(RosterMajority, CountsDistinctRosterMembersWithAVerifyingShare) {
  struct Case {
    std::vector<std::string> roster;
    std::vector<const Signer*> signing;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, {&a_}, false},
      {{"A"}, {&a_}, true},
      {{"A", "B"}, {&a_}, false},
      {{"A", "B"}, {&a_, &b_}, true},
      {{"A", "B", "C", "D"}, {&a_, &b_}, false},
      {{"A", "B", "C", "D"}, {&a_, &b_, &c_}, true},
      {{"A", "B", "C", "D", "E"}, {&a_, &b_, &c_}, true},
      {{"A", "A", "B"}, {&a_, &b_}, true},
      {{"A", "A", "B", "C"}, {&a_, &b_}, false},
      {{"A", "A", "B", "C"}, {&a_, &a_, &b_}, false},  // a member counts once
      {{"A", "B", "X"}, {&a_, &b_}, true},             // X has no record but counts below
      {{"A", "B", "X", "Y"}, {&a_, &b_, &c_}, false},  // C is outside the roster
  };
  for (const Case& k : cases) {
    EXPECT_EQ(majority(k.roster, k.signing), k.expected)
        << ::testing::PrintToString(k.roster) << " with " << k.signing.size() << " shares";
  }
  // X is looked up although no share comes from it and A with B already suffice for that roster.
  EXPECT_THAT(dir_.reads, ::testing::Contains("lookup_public_key X"));
}

TEST_F(RosterMajority, AShareCountsOnlyWithBothHalvesOverTheCanonicalBytes) {
  records::GroupSupersedeProof proof{"prior", envelope_, {}};
  // A genuine signature by A, but over another envelope, so it must not verify here. Placed first,
  // it shows that a failed share does not use up the member's chance to count.
  records::ThresholdSignature forged = share(a_, json::parse(R"({"other":true})"));
  proof.quorum_signatures = {forged, share(a_, envelope_)};  // a bad share, then a good one
  EXPECT_TRUE(verify_roster_majority(dir_, std::vector<std::string>{"A"}, proof));

  // First the share lacks its ML-DSA half, then the key record lacks its ML-DSA key. Either gap
  // leaves A uncounted, even though the classical half is good.
  records::ThresholdSignature classical_only = share(a_, envelope_);
  classical_only.mldsa65_signature_base64.reset();
  proof.quorum_signatures = {classical_only};
  EXPECT_FALSE(verify_roster_majority(dir_, std::vector<std::string>{"A"}, proof));
  dir_.keys["A"] = a_.record(/*with_mldsa=*/false);
  proof.quorum_signatures = {share(a_, envelope_)};
  EXPECT_FALSE(verify_roster_majority(dir_, std::vector<std::string>{"A"}, proof));

  // No canonical bytes: nobody counts and nothing is read.
  dir_.reads.clear();
  // 1e400 is beyond the range of a double, whose largest value is about 1.8e308, and canonical
  // JSON numbers must be finite doubles.
  proof.change_envelope = json::parse(R"({"n":1e400})");
  EXPECT_FALSE(verify_roster_majority(dir_, std::vector<std::string>{"A"}, proof));
  EXPECT_THAT(dir_.reads, IsEmpty());

  // A failed read at the last key is the answer, even past a majority.
  dir_.keys["A"] = a_.record();
  // Record and envelope are put back first, so that the failing read is the only thing wrong. A
  // and B make 2 of 3, already a majority, when C cannot be read.
  proof.change_envelope = envelope_;
  proof.quorum_signatures = {share(a_, envelope_), share(b_, envelope_)};
  dir_.fail = {"lookup_public_key C"};
  EXPECT_NE(error_text([&] {
              verify_roster_majority(dir_, std::vector<std::string>{"A", "B", "C"}, proof);
            }),
            "no error");
}

// ---- Verification of an offered accord version ---------------------------------------------

// A held accord of four seats (A1 B1 C1 D1); the offered version removes D1 and seats E1, under
// one decision, cosigned over its envelope by A1 B1 C1 and signed by E1.
struct AccordChange {
  // Builds a change that passes, for each test to disturb in one place. Order matters: the held
  // row must have its hash before decide(), which copies that hash into the proposal, and the
  // offered row starts as a copy of the held one.
  void init() {
    for (const Signer* s : {&a_, &b_, &c_, &d_, &e_}) {
      records::KeyRecord record = s->record();
      // Overrides the signer's default identity, since every seated key must be a holder key.
      record.identity_type = "accord_holder";
      dir_.keys[s->key_id()] = record;
    }
    held_.family_key_id = kAccord;
    held_.family_name = "accord";
    for (const char* k : {"A1", "B1", "C1", "D1"}) {
      held_.members.push_back({k, at("2026-01-01T00:00:00Z"), "holder"});
    }
    held_.founded_at = at("2026-01-01T00:00:00Z");
    held_.consensus_protocol = "quorum:3/4";
    held_.persist_row_hash = "held-head-hash";
    dir_.families[kAccord] = held_;

    // The empty `decision` is filled in by decide() on the next step.
    change_ =
        json::parse(R"({"decision":"","remove":["D1"],"add":[{"key_id":"E1","role":"holder"}]})");
    decide(change_);
    signing_ = {&a_, &b_, &c_};
    offered_.family = held_;
    offered_.family.members = {held_.members[0],
                               held_.members[1],
                               held_.members[2],
                               {"E1", at("2026-02-01T00:00:00Z"), "holder"}};
    // Links the offered version to the held head; a different digest here is refused as unbound.
    offered_.family.prev_head_digest = held_.persist_row_hash;
    offered_.family.persist_row_hash = "";
    offered_.authority_key_id = "A1";
    // E1's consent stands on the row itself, apart from the quorum's shares, which are signed in
    // offered().
    offered_.cosignatures = {{"E1", "sig", std::nullopt}};
  }

  // Stores an authorized, closed decision binding `change` and names it in the change.
  records::AccordProposal decide(json::Value& change) {
    // The nonce is taken from the number of stored decisions, nonce-0 and then nonce-1, so
    // deciding the same seats again gives a new digest. The window ends one day before kNow and is
    // therefore closed.
    records::AccordProposal p{kAccord,
                              records::AccordAction::roster_change,
                              "nonce-" + std::to_string(dir_.decisions.size()),
                              "2026-02-28T00:00:00Z",
                              held_.persist_row_hash,
                              seat_change_digest(kAccord, decode_seat_change(change))};
    // No circle arises from writing the digest back into `change`: the seat digest covers only
    // `add` and `remove`, so filling in `decision` leaves it as it was.
    const std::string digest = compute_proposal_digest(p);
    change.as_object().set("decision", json::Value(digest));
    dir_.decisions[digest] = records::AccordDecision{p, {}, 3, 0, 0, true};
    return p;
  }

  // The offered row with its envelope (over `changes`) and the quorum's shares, as last set.
  records::SignedFamily offered() {
    // Built afresh on every call from the current fields, so a test may alter `offered_`,
    // `change_` or `signing_` until run() is called.
    records::SignedFamily row = offered_;
    json::Object envelope;
    envelope.push_back("kind", json::Value(kAccordRosterChangeKind));
    envelope.push_back("family_key_id", json::Value(kAccord));
    envelope.push_back("prior_persist_row_hash", json::Value(held_.persist_row_hash));
    // Computed from the row as offered, so a test that edits members or the charter still gets a
    // matching envelope.
    envelope.push_back("next_persist_row_hash", json::Value(codecs::family_row_hash(row.family)));
    json::Array changes;
    // `changes_` stands in for the usual single entry when a test needs several. The loop runs
    // over a temporary copy, which lives until the loop ends.
    for (const json::Value& c : changes_ ? *changes_ : json::Array{change_}) changes.push_back(c);
    envelope.push_back("changes", json::Value(std::move(changes)));
    records::GroupSupersedeProof proof{
        held_.persist_row_hash, json::Value(std::move(envelope)), {}};
    // Applied before signing, so the shares still verify over the altered envelope and the refusal
    // comes from the rule under test, not from a short quorum.
    if (edit_envelope_) edit_envelope_(proof.change_envelope);
    for (const Signer* s : signing_) {
      const auto sig = s->sign(proof.change_envelope);
      proof.quorum_signatures.push_back({s->key_id(), sig.classical, sig.pqc});
    }
    row.supersede_proof = std::move(proof);
    // Applied after signing, for edits outside the envelope or ones that must be noticed before
    // any share is checked.
    if (edit_row_) edit_row_(row);
    return row;
  }

  // Gives the three outcomes as text: the added keys, "not applicable" when the verifier returns
  // nullopt, or the refusal.
  std::string run() {
    std::string outcome;
    // Built outside the try block, so an error in preparing the row is not mistaken for a refusal.
    const records::SignedFamily row = offered();
    try {
      const auto added = verify_accord_roster_change(dir_, row, kNow);
      outcome = added ? "added " + ::testing::PrintToString(*added) : "not applicable";
    } catch (const FederationError& error) {
      outcome = std::string(error.kind_token()) + " | " + error.what();
    }
    return outcome;
  }

  Signer a_{"A1", 21}, b_{"B1", 22}, c_{"C1", 23}, d_{"D1", 24}, e_{"E1", 25};
  roster::test::HeadDirectory dir_;
  records::Family held_;
  json::Value change_;
  // Unset means that the envelope carries `change_` alone.
  std::optional<json::Array> changes_;
  records::SignedFamily offered_;
  std::vector<const Signer*> signing_;
  std::function<void(json::Value&)> edit_envelope_;
  std::function<void(records::SignedFamily&)> edit_row_;
};

// The state lives in a plain struct, so the table test can create a fresh one for each case, which
// a fixture could not do.
class AccordRosterChange : public ::testing::Test, public AccordChange {
 protected:
  void SetUp() override { init(); }
};

TEST_F(AccordRosterChange, ADecidedBoundMajorityChangeSeatsItsConsentingHolders) {
  offered_.family.charter_digest = "a new charter";  // the seats and the charter may change
  EXPECT_EQ(run(), R"(added { "E1" })");
  // The held family is read first, then every seat of the held roster, D1 included although it is
  // leaving and has not signed, and last the newcomer E1. The majority is thus taken of the old
  // roster, not the offered one.
  EXPECT_THAT(dir_.reads, ElementsAre("lookup_family duduzavo-dizivo", "lookup_public_key A1",
                                      "lookup_public_key B1", "lookup_public_key C1",
                                      "lookup_public_key D1", "lookup_public_key E1"));

  // The adds listed in another order than at proposal time are still covered.
  change_ = json::parse(R"({"decision":"","add":[{"key_id":"E1","role":"holder"},)"
                        R"({"key_id":"F1","role":null}]})");
  decide(change_);
  // Swaps the entries after the decision was made and leaves F1's role out instead of null. Both
  // forms decode alike and the digest sorts, so the decision still binds.
  change_.as_object().set("add",
                          json::parse(R"([{"key_id":"F1"},{"key_id":"E1","role":"holder"}])"));
  // No removal this time: the four held seats stay and two are added, making six. The three shares
  // are still measured against the held four.
  offered_.family.members = held_.members;
  offered_.family.members.push_back({"E1", kNow, "holder"});
  offered_.family.members.push_back({"F1", kNow, std::nullopt});
  offered_.cosignatures = {{"E1", "s", std::nullopt}, {"F1", "s", std::nullopt}};
  records::KeyRecord f1;
  f1.roles = {"accord_holder"};
  dir_.keys["F1"] = f1;
  // The answer does not follow the order of `add`, which now lists F1 first.
  EXPECT_EQ(run(), R"(added { "E1", "F1" })");
}

// Removals take effect before additions; otherwise C1 would still be seated when its new role is
// applied. C1 held a seat before, so it is not reported as added and needs no cosignature on the
// row.
TEST_F(AccordRosterChange, RemovingSeatsOnlyOrReseatingWithAnotherRoleAddsNobody) {
  change_ =
      json::parse(R"({"decision":"","remove":["D1","C1"],"add":[{"key_id":"C1","role":"chair"}]})");
  decide(change_);
  offered_.family.members = {held_.members[0], held_.members[1], {"C1", kNow, "chair"}};
  EXPECT_EQ(run(), "added {}");
}

// A row that is not an accord roster change is told apart from a refused one: the verifier returns
// nullopt instead of throwing.
TEST_F(AccordRosterChange, OtherRowsAreNotApplicableAndReadNothing) {
  const std::vector<std::function<void(records::SignedFamily&)>> edits = {
      [](records::SignedFamily& r) { r.family.family_key_id = "another"; },
      [](records::SignedFamily& r) { r.supersede_proof.reset(); },
      [](records::SignedFamily& r) {
        r.supersede_proof->change_envelope.as_object().set("kind", json::Value("other"));
      },
      [](records::SignedFamily& r) {
        r.supersede_proof->change_envelope.as_object().erase("kind");
      },
      [](records::SignedFamily& r) { r.supersede_proof->change_envelope = json::parse("[1]"); },
      [](records::SignedFamily& r) { r.supersede_proof->change_envelope = json::parse("{}"); },
  };
  for (const auto& edit : edits) {
    edit_row_ = edit;
    EXPECT_EQ(run(), "not applicable");
  }
  // The six runs share one directory, so the empty lists prove that none of them read anything.
  EXPECT_THAT(dir_.reads, IsEmpty());
  EXPECT_THAT(dir_.head_reads, IsEmpty());
}

// Each case takes the passing change of init() and breaks one rule, so the code in the message
// shows which check answered. Where several parts must agree, a case changes them together to
// reach the check it is after.
TEST_F(AccordRosterChange, EachRuleRefusesWithItsCode) {
  const std::string uncovered =
      "federation_charter_invalid | root charter admission refused: "
      "accord_roster_change_uncovered: ";
  const std::string bound_text =
      "federation_charter_invalid | root charter admission refused: accord_roster_change_unbound: "
      "the envelope must name the accord, the held head it succeeds and this version";
  const std::string not_seats =
      "federation_charter_invalid | root charter admission refused: "
      "accord_roster_change_not_seats: a roster change changes the seats (and the charter it "
      "names), nothing else";
  struct Case {
    const char* name;
    std::function<void(AccordChange&)> arrange;
    // The word "decision" stands for the long message that contains the decision's digest; it is
    // matched by its start and end in the loop below.
    std::string expected;
  };
  const auto envelope_edit = [](std::function<void(json::Object&)> f) {
    return [f](AccordChange& t) { t.edit_envelope_ = [f](json::Value& e) { f(e.as_object()); }; };
  };
  const auto row_edit = [](std::function<void(records::SignedFamily&)> f) {
    return [f](AccordChange& t) { t.edit_row_ = f; };
  };
  // Alters a stored decision in place under its existing name. Only the "unauthorized" case leaves
  // the proposal as it was, so there the flag alone causes the refusal.
  const auto redecide =
      [](std::function<void(records::AccordProposal&, records::AccordDecision&)> f) {
        return [f](AccordChange& t) {
          const std::string name = t.change_.find("decision")->as_string();
          records::AccordDecision d = t.dir_.decisions.at(name);
          f(d.proposal, d);
          t.dir_.decisions[name] = d;  // stored under the old name: the proposal no longer binds
        };
      };
  const std::vector<Case> cases = {
      {"no held accord", [](AccordChange& t) { t.dir_.families.clear(); },
       "federation_charter_invalid | root charter admission refused: "
       "accord_roster_change_no_held_accord: duduzavo-dizivo"},
      {"envelope names another family",
       envelope_edit([](json::Object& e) { e.set("family_key_id", json::Value("x")); }),
       bound_text},
      {"envelope names another prior",
       envelope_edit([](json::Object& e) { e.set("prior_persist_row_hash", json::Value("x")); }),
       bound_text},
      {"proof names another prior",
       row_edit([](records::SignedFamily& r) { r.supersede_proof->prior_persist_row_hash = "x"; }),
       bound_text},
      {"version follows another head",
       [](AccordChange& t) { t.offered_.family.prev_head_digest = "x"; }, bound_text},
      {"next hash is the stale stored field",
       [](AccordChange& t) {
         // Envelope and stored field agree on "stale", yet the row is refused: the hash is
         // recomputed from the row and the field is not believed.
         t.offered_.family.persist_row_hash = "stale";
         t.edit_envelope_ = [](json::Value& e) {
           e.as_object().set("next_persist_row_hash", json::Value("stale"));
         };
       },
       bound_text},
      {"renamed", [](AccordChange& t) { t.offered_.family.family_name = "new"; }, not_seats},
      {"protocol", [](AccordChange& t) { t.offered_.family.consensus_protocol = "majority"; },
       not_seats},
      {"entrenched",
       [](AccordChange& t) { t.offered_.family.consensus_protocol_entrenched = true; }, not_seats},
      {"dissolved", [](AccordChange& t) { t.offered_.family.dissolved_at = kNow; }, not_seats},
      {"no changes", envelope_edit([](json::Object& e) { e.erase("changes"); }),
       uncovered + "no decision is named"},
      {"changes not an array",
       envelope_edit([](json::Object& e) { e.set("changes", json::parse("{}")); }),
       uncovered + "no decision is named"},
      {"empty changes", envelope_edit([](json::Object& e) { e.set("changes", json::parse("[]")); }),
       uncovered + "no decision is named"},
      {"a decision named twice",
       [](AccordChange& t) {
         t.changes_ = json::Array{t.change_, t.change_};
       },
       uncovered + "a decision is named twice"},
      {"no decision under the name",
       [](AccordChange& t) { t.change_.as_object().erase("decision"); },
       uncovered + "no decision "},
      {"window closes a second after now",
       redecide([](records::AccordProposal& p, auto&) { p.window_until = "2026-03-01T00:00:01Z"; }),
       "decision"},
      {"window unreadable",
       redecide([](records::AccordProposal& p, auto&) { p.window_until = "soon"; }), "decision"},
      {"unauthorized", redecide([](auto&, records::AccordDecision& d) { d.authorized = false; }),
       "decision"},
      {"a fire proposal",
       redecide([](records::AccordProposal& p, auto&) { p.action = records::AccordAction::fire; }),
       "decision"},
      {"an older head",
       redecide([](records::AccordProposal& p, auto&) { p.prior_family_digest = "older"; }),
       "decision"},
      {"another role than proposed",
       [](AccordChange& t) {
         // The offered roster is changed along with the entry, so the two agree and only the
         // proposal's seat digest differs.
         t.change_.as_object().set("add", json::parse(R"([{"key_id":"E1","role":"member"}])"));
         t.offered_.family.members[3].role = "member";
       },
       "decision"},
      {"removing an unseated key",
       [](AccordChange& t) {
         // Decided afresh, so the decision check passes and the refusal comes from applying the
         // removal to the roster.
         t.change_ = json::parse(R"({"decision":"","remove":["Q1"]})");
         t.decide(t.change_);
       },
       uncovered + "Q1 holds no seat"},
      {"seating a seated key",
       [](AccordChange& t) {
         // A1 is not removed in the same entry, which is what separates this case from the allowed
         // reseating of C1.
         t.change_ = json::parse(R"({"decision":"","add":[{"key_id":"A1","role":"holder"}]})");
         t.decide(t.change_);
       },
       uncovered + "A1 already holds a seat"},
      {"a resume proposal", redecide([](records::AccordProposal& p, auto&) {
         p.action = records::AccordAction::resume;
       }),
       "decision"},
      {"another family's proposal",
       redecide([](records::AccordProposal& p, auto&) { p.family_key_id = "another"; }),
       "decision"},
      {"one key seated twice by one entry",
       [](AccordChange& t) {
         // Additions are applied one at a time: the first E1 takes the seat and the second finds
         // it taken.
         t.change_ =
             json::parse(R"({"decision":"","remove":["D1"],"add":[)"
                         R"({"key_id":"E1","role":"holder"},{"key_id":"E1","role":"holder"}]})");
         t.decide(t.change_);
       },
       uncovered + "E1 already holds a seat"},
      {"one key unseated twice by one entry",
       [](AccordChange& t) {
         // The first removal empties the seat, so the second finds no D1, although the held roster
         // had one.
         t.change_ = json::parse(R"({"decision":"","remove":["D1","D1"]})");
         t.decide(t.change_);
       },
       uncovered + "D1 holds no seat"},
      {"offered roster differs", [](AccordChange& t) { t.offered_.family.members.pop_back(); },
       uncovered + "the offered roster is not the held roster with the decided changes applied"},
      {"a seat without a role offered as member",
       [](AccordChange& t) {
         // No role is a value of its own and not a default for "member", so the offered seat
         // differs from the decided one.
         t.change_ = json::parse(R"({"decision":"","remove":["D1"],"add":[{"key_id":"E1"}]})");
         t.decide(t.change_);
         t.offered_.family.members[3].role = "member";
       },
       uncovered + "the offered roster is not the held roster with the decided changes applied"},
      {"two shares of one member count once",
       [](AccordChange& t) {
         // Three shares but two distinct signers, A1 and B1, against a bar of 4 / 2 + 1 = 3.
         t.signing_ = {&t.a_, &t.a_, &t.b_};
       },
       "federation_charter_invalid | root charter admission refused: accord_roster_change_short: "
       "yes-cosigns from fewer than a strict majority of the standing roster (3 of 4)"},
      {"an empty standing roster",
       [](AccordChange& t) {
         t.held_.members.clear();
         // The directory keeps its own copy of the family, so the emptied roster must be stored
         // again.
         t.dir_.families[kAccord] = t.held_;
         // With nobody seated, removing D1 would be refused first, so the change only adds. The
         // bar is then 0 / 2 + 1 = 1, which no signer can meet, since shares from outside the
         // roster do not count.
         t.change_ = json::parse(R"({"decision":"","add":[{"key_id":"E1","role":"holder"}]})");
         t.decide(t.change_);
         t.offered_.family.members = {{"E1", kNow, "holder"}};
       },
       "federation_charter_invalid | root charter admission refused: accord_roster_change_short: "
       "yes-cosigns from fewer than a strict majority of the standing roster (1 of 0)"},
      {"two cosigns of four",
       [](AccordChange& t) {
         t.signing_ = {&t.a_, &t.b_};
       },
       "federation_charter_invalid | root charter admission refused: accord_roster_change_short: "
       "yes-cosigns from fewer than a strict majority of the standing roster (3 of 4)"},
      {"seated holder signed only the quorum",
       [](AccordChange& t) {
         // A1, B1 and C1 still reach 3 of 4, so the quorum holds. E1's share in the proof is not
         // taken as consent to the seat.
         t.offered_.cosignatures.clear();
         t.signing_ = {&t.a_, &t.b_, &t.c_, &t.e_};
       },
       "federation_charter_invalid | root charter admission refused: "
       "accord_roster_change_unconsented: added holder E1 did not sign the version that seats "
       "them"},
      {"seated holder is no holder key",
       [](AccordChange& t) { t.dir_.keys["E1"].identity_type = "node"; },
       "federation_charter_invalid | root charter admission refused: "
       "accord_roster_change_not_a_holder_key: E1 is not an accord_holder key record (VR 4.2.6)"},
  };
  for (const Case& k : cases) {
    // A fresh state for each case keeps one case's edits, stored decisions and hooks from reaching
    // the next.
    AccordChange t;
    t.init();
    k.arrange(t);
    const std::string outcome = t.run();
    if (k.expected == "decision") {
      EXPECT_THAT(outcome, ::testing::StartsWith(uncovered + "decision "));
      EXPECT_THAT(outcome, ::testing::EndsWith(" is not an authorized roster change of the held "
                                               "head, closed, binding exactly this seat change"))
          << k.name;
    } else {
      EXPECT_EQ(outcome, k.expected) << k.name;
    }
  }
}

TEST_F(AccordRosterChange, ADecisionNamedTwiceIsRefusedBeforeItIsReadAgain) {
  changes_ = json::Array{change_, change_};
  EXPECT_EQ(run(),
            "federation_charter_invalid | root charter admission refused: "
            "accord_roster_change_uncovered: a decision is named twice");
  // One read, for the first entry; the second is refused by its name alone.
  EXPECT_EQ(dir_.count("get_accord_decision"), 1u);
}

TEST_F(AccordRosterChange, AnOfferedMemberListedTwiceCountsOnce) {
  // A1 now stands twice in the offered row. The envelope's next hash is computed over this row, so
  // it stays bound, and the roster comparison ignores the repeat.
  offered_.family.members.push_back(held_.members[0]);
  EXPECT_EQ(run(), R"(added { "E1" })");
}

// Marks the edge of the window: an end equal to kNow is closed, while the table's case one second
// later is refused.
TEST_F(AccordRosterChange, AWindowEndingExactlyNowIsClosedAndStoreFailuresPassThrough) {
  const std::string name = change_.find("decision")->as_string();
  records::AccordDecision& d = dir_.decisions.at(name);
  // Changing the window changes the proposal's digest, so the decision has to be stored again
  // under its new name and the change pointed at it; otherwise it would be refused as not binding.
  d.proposal.window_until = "2026-03-01T00:00:00Z";
  d.proposal.payload_sha256 = seat_change_digest(kAccord, decode_seat_change(change_));
  const std::string renamed = compute_proposal_digest(d.proposal);
  dir_.decisions[renamed] = d;
  change_.as_object().set("decision", json::Value(renamed));
  EXPECT_EQ(run(), R"(added { "E1" })");

  // Each assignment replaces the previous failure, so only one read fails at a time. A store
  // failure keeps its backend error and is not turned into a charter refusal.
  dir_.fail = {"get_accord_decision"};
  EXPECT_EQ(run(), "federation_backend | backend: get_accord_decision " + renamed + " failed");
  dir_.fail = {"lookup_family"};
  EXPECT_EQ(run(), "federation_backend | backend: lookup_family failed");
  // Names one key, so the reads of the standing roster succeed and only the later check of the
  // newcomer fails.
  dir_.fail = {"lookup_public_key E1"};
  EXPECT_EQ(run(), "federation_backend | backend: lookup_public_key failed");
}

}  // namespace
}  // namespace fenra::federation::accord
