// Admission of replicated accord evidence against a directory whose accord rows live in maps:
// the re-tally against this node's own seats, every refusal with its kind and text (and nothing
// written on refusal), the effect of a first admission and of a replay, and the withdrawal
// tombstones derived from an admitted decision. Votes carry real Ed25519 + ML-DSA-65 signatures.

#include "fenra/federation/accord/evidence_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/canonical_role.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::accord {
namespace {

using records::AccordParticipation;
using records::AccordProposal;
using records::AccordQuorumEvidence;
using records::AccordVote;
using records::FederationError;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The span points into the string's own buffer and copies nothing, so the string must outlive it.
// The signing methods therefore keep the text in a named local for the whole call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills all 32 bytes with one value, which makes each key pair the same on every run. Two holders
// need different bytes, or they would share their keys.
std::array<std::uint8_t, 32> seed(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

// One accord holder: its key record and its bound hybrid votes.
class Holder {
 public:
  // The two key pairs start from different seeds: the ML-DSA-65 byte is the given byte XOR 0x5a,
  // so seed byte 1 yields 0x01 for Ed25519 and 0x5b for ML-DSA-65. For the bytes used here (1, 2,
  // 3 and 9) the results 0x5b, 0x58, 0x59 and 0x53 collide with none of the Ed25519 bytes.
  Holder(std::string key_id, std::uint8_t seed_byte)
      : key_id_(std::move(key_id)),
        ed_(crypto::ed25519_keypair_from_seed(seed(seed_byte))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(seed_byte ^ 0x5a))) {}

  const std::string& key_id() const { return key_id_; }

  // Publishes both public halves, so a directory holding this record can check what sign() makes.
  // The identity type matters beyond the seats: it is the role that a withdraw_role:accord_holder
  // decision can take from the key. The fixture copies such a record and changes its id and type
  // to make keys that hold other roles.
  records::KeyRecord record() const {
    records::KeyRecord record;
    record.key_id = key_id_;
    record.pubkey_ed25519_base64 = base::base64_encode(ed_.public_key());
    record.pubkey_ml_dsa_65_base64 = base::base64_encode(ml_.verifying_key());
    record.algorithm = "hybrid";
    record.identity_type = "accord_holder";
    record.identity_ref = "ref-" + key_id_;
    record.valid_from = base::parse_rfc3339("2026-01-01T00:00:00Z");
    record.persist_row_hash = "hash-" + key_id_;
    return record;
  }

  // Takes the family, digest and voting window from the proposal and signs last, since the
  // signature covers the text of the filled-in participation. A field changed afterwards, such as
  // signed_at, leaves the signature stale until sign() runs again.
  AccordParticipation vote(const AccordProposal& proposal, AccordVote vote) const {
    AccordParticipation p;
    p.family_key_id = proposal.family_key_id;
    p.proposal_digest = compute_proposal_digest(proposal);
    p.member_id = key_id_;
    p.vote = vote;
    p.window_until = proposal.window_until;
    p.signed_at = "2026-06-01T10:00:00Z";
    sign(p);
    return p;
  }

  // ML-DSA-65 over the signing text alone, not bound to the Ed25519 half.
  void sign_unbound(AccordParticipation& p) const {
    // A full signing first gives a valid Ed25519 half and the right member id. Replacing just the
    // ML-DSA-65 half afterwards leaves the missing binding as the one thing that differs from a
    // good vote.
    sign(p);
    const std::string text = participation_signing_text(p);
    p.signature.mldsa65_signature_base64 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bytes_of(text)));
  }

  // Signs whatever the participation now says.
  void sign(AccordParticipation& p) const {
    // Ed25519 signs the text alone; ML-DSA-65 then signs the text followed by the 64-byte Ed25519
    // signature, so a 300-byte text makes a 364-byte second message. The classical half has to
    // exist first, and swapping it later breaks the other half too.
    const std::string text = participation_signing_text(p);
    const crypto::Ed25519Signature classical = ed_.sign(bytes_of(text));
    std::vector<std::uint8_t> bound(text.begin(), text.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    // Names the holder whose keys signed and leaves the participation's own member_id alone. When
    // one holder signs another's vote the two ids therefore disagree, which the refusal case for a
    // foreign seat's key depends on.
    p.signature.member_id = key_id_;
    p.signature.ed25519_signature_base64 = base::base64_encode(classical);
    p.signature.mldsa65_signature_base64 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound));
  }

 private:
  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
};

// Key records, accord rows, issued nonces and tombstones in maps, with the store's accord rules
// (a proposal needs its nonce issued; one vote per holder, an identical re-put accepted). Every
// write is logged; a write whose name is in `fail` throws a backend error.
class AccordDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // The std::less<> comparator lets the lookups below search with a string_view without building a
  // string first. Iteration follows key order, which fixes the order of both feeds.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::map<std::string, records::StoredAccordProposal, std::less<>> proposals;
  // Votes by proposal digest, each list in the order in which the votes were put. Tests compare a
  // list directly with the participations of a bundle, so that order matters.
  std::map<std::string, std::vector<AccordParticipation>, std::less<>> participations;
  std::set<std::pair<std::string, std::string>> nonces;
  std::map<std::string, records::CanonicalWithdrawal, std::less<>> canonical_withdrawals;
  std::map<std::pair<std::string, std::string>, records::RoleWithdrawal> role_withdrawals;
  // Holds names of write methods, while fail_lookup holds key ids whose read fails. Tests change
  // both sets between calls to make a step fail and then let it work again.
  std::set<std::string> fail;
  std::set<std::string> fail_lookup;
  // Mutable because the directory interface declares its writes const, and they still have to be
  // logged.
  mutable std::vector<std::string> writes;

  // The failure set is consulted before the map, so a key that was never stored can also fail to
  // read. That keeps an unreadable key apart from an absent one, which answers nullopt.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (fail_lookup.count(std::string(key_id)) > 0) {
      throw FederationError::backend("disk gone reading " + std::string(key_id));
    }
    const auto it = keys.find(key_id);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  // Ignores the feed position and the limit and returns the whole table on every call, in key id
  // order. A caller that pages must not expect a second call to continue where the first ended.
  std::vector<records::ServedKeyRecord> list_signed_key_records_since(
      const std::optional<records::FeedPosition>&, std::uint32_t) const override {
    std::vector<records::ServedKeyRecord> out;
    for (const auto& [id, record] : keys) out.push_back({record, base::Instant{}});
    return out;
  }
  // Every stored decision as the evidence feed serves it, in digest order.
  std::vector<AccordQuorumEvidence> list_signed_accord_quorum_evidence_since(
      const std::optional<records::FeedPosition>&, std::uint32_t) const override {
    std::vector<AccordQuorumEvidence> out;
    for (const auto& [digest, stored] : proposals) {
      // A proposal without stored votes is still served, with an empty participation list; find()
      // is used because at() would throw for such a digest.
      AccordQuorumEvidence evidence;
      evidence.proposal = stored.proposal;
      if (const auto votes = participations.find(digest); votes != participations.end())
        evidence.participations = votes->second;
      out.push_back(std::move(evidence));
    }
    return out;
  }
  std::optional<records::StoredAccordProposal> get_accord_proposal(
      std::string_view digest) const override {
    const auto it = proposals.find(digest);
    return it == proposals.end() ? std::nullopt : std::optional(it->second);
  }
  // An unknown digest gives an empty list, not an error, so a caller cannot tell from this alone
  // whether the proposal exists or merely has no votes yet.
  std::vector<records::StoredAccordParticipation> list_accord_participations(
      std::string_view digest) const override {
    std::vector<records::StoredAccordParticipation> out;
    const auto it = participations.find(digest);
    if (it == participations.end()) return out;
    for (const AccordParticipation& participation : it->second) {
      out.push_back({participation, participation.member_id, base::Instant{}, {}});
    }
    return out;
  }
  // The set ignores a pair it already holds, so issuing the same nonce again, as a replayed bundle
  // may do, succeeds and changes nothing.
  void issue_accord_nonce(std::string_view family, std::string_view nonce) const override {
    write("issue_accord_nonce");
    self().nonces.emplace(std::string(family), std::string(nonce));
  }
  // The nonce must have been issued for the same family beforehand, otherwise the put is a
  // conflict; storing a proposal does not use the nonce up. The attempt is logged ahead of that
  // check, so a refused put still shows in the log. As emplace keeps an existing row, putting a
  // known digest again leaves the first proposal and its authority signature in place.
  void put_accord_proposal(const AccordProposal& proposal,
                           const std::optional<base::json::Value>& signature) const override {
    write("put_accord_proposal");
    if (nonces.count({proposal.family_key_id, proposal.nonce}) == 0) {
      throw FederationError::conflict("nonce never issued");
    }
    records::StoredAccordProposal row;
    row.proposal = proposal;
    row.authority_signature = signature;
    self().proposals.emplace(compute_proposal_digest(proposal), row);
  }
  void put_accord_participation(
      const AccordParticipation& participation,
      const std::vector<records::ThresholdMember>& roster) const override {
    write("put_accord_participation");
    // Keeps the roster of the latest call so that a test can see what the votes were put against.
    // It is copied before the duplicate check, and the roster is not otherwise examined.
    last_roster = roster;
    auto& rows = self().participations[participation.proposal_digest];
    // One row per holder. An equal vote returns without a second row, while a vote by the same
    // holder that differs in any compared field is a conflict. A vote signed again still counts as
    // equal, because both signature schemes are used deterministically here.
    for (const AccordParticipation& row : rows) {
      if (row.member_id != participation.member_id) continue;
      if (row == participation) return;
      throw FederationError::conflict("holder already voted differently");
    }
    rows.push_back(participation);
  }
  void record_canonical_withdrawal(std::string_view key_id,
                                   std::optional<std::string_view> superseded_by,
                                   std::string_view digest) const override {
    // Logging, and the failure it may raise, come before the map is touched, so a failed write
    // leaves no tombstone. On success a later tombstone for the same key replaces the earlier one.
    write("record_canonical_withdrawal");
    std::optional<std::string> successor;
    // The successor arrives as a view, so it is copied into an owned string before it goes into a
    // row that outlives the call.
    if (superseded_by) successor.emplace(*superseded_by);
    self().canonical_withdrawals[std::string(key_id)] = {std::string(key_id), base::Instant{},
                                                         std::string(digest), successor, "h"};
  }
  // Stores the bare record and checks no signature. A refusal at key admission is acted out by
  // putting this method's name in the failure set.
  void put_public_key(const records::SignedKeyRecord& signed_record) const override {
    write("put_public_key");
    self().keys[signed_record.record.key_id] = signed_record.record;
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view key_id) const override {
    const auto it = canonical_withdrawals.find(key_id);
    return it == canonical_withdrawals.end() ? std::nullopt : std::optional(it->second);
  }
  // Keyed by role and key together, so one key can lose several roles separately. The successor
  // argument is dropped and the row is stored with none.
  void record_role_withdrawal(std::string_view role, std::string_view key_id,
                              std::optional<std::string_view>,
                              std::string_view digest) const override {
    write("record_role_withdrawal");
    self().role_withdrawals[{std::string(role), std::string(key_id)}] = {
        std::string(role),   std::string(key_id), base::Instant{},
        std::string(digest), std::nullopt,        "h"};
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key_id) const override {
    const auto it = role_withdrawals.find({std::string(role), std::string(key_id)});
    return it == role_withdrawals.end() ? std::nullopt : std::optional(it->second);
  }

  mutable std::vector<records::ThresholdMember> last_roster;

 private:
  // The interface's const methods must change the maps. Casting the const away is defined
  // behaviour as long as the directory object itself is not declared const, which holds for the
  // fixture's dir_ member.
  AccordDirectory& self() const { return const_cast<AccordDirectory&>(*this); }
  // Logs first and throws second, so the log lists attempted writes, including failed ones. An
  // empty log thus proves that no write was even tried.
  void write(const std::string& name) const {
    writes.push_back(name);
    if (fail.count(name) > 0) throw FederationError::backend(name + " failed");
  }
};

// A withdrawal proposal of the accord family for `role` on `target`.
AccordProposal withdrawal_proposal(std::string_view action, std::string_view target,
                                   std::optional<std::string_view> successor = std::nullopt) {
  AccordProposal proposal;
  proposal.family_key_id = std::string(kHumanityAccordFamily);
  proposal.action = records::AccordAction::fire;
  proposal.nonce = "nonce-1";
  proposal.window_until = "2026-06-08T00:00:00Z";
  proposal.prior_family_digest = std::string(64, '0');
  // The payload commits to action, target and successor together, and this is what ties a decision
  // to one operation. Every proposal made here shares one nonce and window, so two of them get
  // different digests just because their payloads differ.
  proposal.payload_sha256 = canonical_withdrawal_payload(action, target, successor);
  return proposal;
}

// Holds one directory, three declared seats and a default proposal that withdraws infra:attest
// from build-key. GoogleTest builds a fresh fixture for each test, so tests may change any member
// freely.
class EvidenceAdmissionTest : public ::testing::Test {
 public:
  EvidenceAdmissionTest() {
    // The three seat holders get key records; stranger_ deliberately gets none, so holder-x is an
    // id this directory cannot resolve.
    for (const Holder* h : {&a_, &b_, &c_}) dir_.keys[h->key_id()] = h->record();
    // build-key reuses the second holder's key material under another id and identity type. It is
    // held here and can lose its role, but it is not a seat and does not count towards the quorum.
    records::KeyRecord build = b_.record();
    build.key_id = "build-key";
    build.identity_type = "infra:attest";
    dir_.keys[build.key_id] = build;
  }

  // Signs each vote against the current proposal_, in the order given. A test that assigns a new
  // proposal_ gets matching bundles from here, but digest_ keeps the value computed at
  // construction.
  AccordQuorumEvidence bundle(std::vector<std::pair<const Holder*, AccordVote>> votes) const {
    AccordQuorumEvidence evidence;
    evidence.proposal = proposal_;
    // An arbitrary JSON value: the tests ask just that it reach the stored proposal unchanged.
    evidence.authority_signature = base::json::parse(R"({"by":"origin"})");
    for (const auto& [holder, vote] : votes) {
      evidence.participations.push_back(holder->vote(proposal_, vote));
    }
    return evidence;
  }

  // Passes the declared seats explicitly, so a test can change seats_ and the next call sees it
  // without any process-wide setting.
  records::AccordEvidenceAdmission admit(const AccordQuorumEvidence& evidence) const {
    return admit_replicated_accord_evidence(dir_, seats_, evidence);
  }

  Holder a_{"holder-a", 1}, b_{"holder-b", 2}, c_{"holder-c", 3}, stranger_{"holder-x", 9};
  // The order counts: the roster handed to the vote writes follows it, and a read failure on a
  // later seat is met after the first seat has been found.
  std::vector<std::string> seats_{"holder-a", "holder-b", "holder-c"};
  AccordProposal proposal_ = withdrawal_proposal("withdraw_infra_attest", "build-key");
  // Must stay below proposal_, since members are initialised in declaration order and this reads
  // it.
  std::string digest_ = compute_proposal_digest(proposal_);
  AccordDirectory dir_;
};

// With three resolved seats a strict majority is 3 / 2 + 1 = 2, which the two YES votes meet. The
// NO vote adds nothing to the tally, yet it is stored and counted as new.
TEST_F(EvidenceAdmissionTest, AdmitsAMajorityOnceAndReportsAReplayAsDuplicate) {
  const AccordQuorumEvidence evidence =
      bundle({{&a_, AccordVote::yes}, {&b_, AccordVote::no}, {&c_, AccordVote::yes}});

  const records::AccordEvidenceAdmission first = admit(evidence);
  EXPECT_EQ(first.proposal_digest, digest_);
  EXPECT_EQ(first.yes, 2U);
  EXPECT_EQ(first.threshold, 2U);
  EXPECT_EQ(first.roster_size, 3U);
  // The flag says that the proposal itself was new here, and the number counts the votes added:
  // three, with the NO included.
  EXPECT_EQ(first.effect, records::AccordAdmissionEffect(records::AccordEffectSupplied{true, 3}));
  EXPECT_EQ(first.withdrawals_projected, (Pairs{{"infra:attest", "build-key"}}));

  // What the store now holds: the nonce, the proposal with its authority signature as carried,
  // every vote, the tombstone naming this decision; votes were put against the resolved roster.
  EXPECT_EQ(dir_.nonces.count({std::string(kHumanityAccordFamily), "nonce-1"}), 1U);
  ASSERT_TRUE(dir_.proposals.count(digest_));
  EXPECT_EQ(dir_.proposals.at(digest_).authority_signature, evidence.authority_signature);
  EXPECT_EQ(dir_.participations.at(digest_), evidence.participations);
  ASSERT_EQ(dir_.role_withdrawals.size(), 1U);
  EXPECT_EQ(dir_.role_withdrawals.begin()->second.authority_decision_digest, digest_);
  ASSERT_EQ(dir_.last_roster.size(), 3U);
  // Roster entries carry the public keys from this node's own key records, in seat order, so index
  // 1 is the second declared seat.
  EXPECT_EQ(dir_.last_roster[1].member_id, "holder-b");
  EXPECT_EQ(dir_.last_roster[1].ed25519_public_key_base64, b_.record().pubkey_ed25519_base64);

  // The replay tallies again and reports the same pairs, but the proposal and its votes are
  // already stored, so the effect is a duplicate and no row is doubled.
  const records::AccordEvidenceAdmission replay = admit(evidence);
  EXPECT_EQ(replay.effect, records::AccordAdmissionEffect(records::AccordEffectDuplicate{}));
  EXPECT_EQ(replay.withdrawals_projected, first.withdrawals_projected);
  EXPECT_EQ(replay.yes, 2U);
  EXPECT_EQ(dir_.participations.at(digest_).size(), 3U);
  EXPECT_EQ(dir_.role_withdrawals.size(), 1U);
}

TEST_F(EvidenceAdmissionTest, ANewVoteOnAStoredProposalIsSuppliedAsOneNovelParticipation) {
  // The first two votes are signed afresh in the second bundle and must compare equal to the
  // stored ones. That leaves the abstention as the one new row, and since the proposal was known
  // the flag is false.
  admit(bundle({{&a_, AccordVote::yes}, {&c_, AccordVote::yes}}));
  const records::AccordEvidenceAdmission more =
      admit(bundle({{&a_, AccordVote::yes}, {&b_, AccordVote::abstain}, {&c_, AccordVote::yes}}));
  EXPECT_EQ(more.effect, records::AccordAdmissionEffect(records::AccordEffectSupplied{false, 1}));
  EXPECT_EQ(dir_.participations.at(digest_).size(), 3U);
}

// The threshold is a strict majority of the seats that resolve here, not of the declared seats.
TEST_F(EvidenceAdmissionTest, ThresholdCountsOnlyResolvedSeats) {
  // Two seats remain, and a strict majority of two is 2 / 2 + 1 = 2, so one YES is refused and two
  // pass. The threshold would be 2 for three seats as well; roster_size is what shows that the
  // unresolved seat was left out.
  dir_.keys.erase("holder-c");
  EXPECT_THROW(admit(bundle({{&a_, AccordVote::yes}})), FederationError);
  const auto admitted = admit(bundle({{&a_, AccordVote::yes}, {&b_, AccordVote::yes}}));
  EXPECT_EQ(admitted.roster_size, 2U);
  EXPECT_EQ(admitted.threshold, 2U);
  EXPECT_EQ(admitted.yes, 2U);
}

// A case begins from a valid two-YES bundle, and mutate changes the bundle, the seats or the
// directory. Kind and reason together pin down which check refused it.
struct RefusalCase {
  const char* name;
  std::function<void(EvidenceAdmissionTest&, AccordQuorumEvidence&)> mutate;
  const char* kind;
  std::string reason;  // "{D}" stands for the bundle's digest; empty: not an accord refusal
  std::uint64_t participations = 0, seats = 0;  // the counts a malformed refusal carries
};

class EvidenceRefusalTest : public EvidenceAdmissionTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// Reach into the fixture from the case table.
struct RefusalAccess {
  // Positions 0 to 2 are the seated holders and 3 is the stranger without a key record; other
  // values are out of range. For example {3, yes} yields a properly signed vote by holder-x.
  static AccordQuorumEvidence votes(EvidenceAdmissionTest& t,
                                    std::vector<std::pair<int, AccordVote>> votes) {
    const Holder* holders[] = {&t.a_, &t.b_, &t.c_, &t.stranger_};
    std::vector<std::pair<const Holder*, AccordVote>> list;
    for (const auto& [i, v] : votes) list.emplace_back(holders[i], v);
    return t.bundle(list);
  }
  static AccordDirectory& dir(EvidenceAdmissionTest& t) { return t.dir_; }
  static const Holder& holder(EvidenceAdmissionTest& t, int i) {
    const Holder* holders[] = {&t.a_, &t.b_, &t.c_, &t.stranger_};
    return *holders[i];
  }
  static std::vector<std::string>& seats(EvidenceAdmissionTest& t) { return t.seats_; }
};

TEST_P(EvidenceRefusalTest, RefusesWithKindAndTextAndWritesNothing) {
  const RefusalCase& c = GetParam();
  // Two YES votes of three would be admitted as they stand, so a refusal can come from nothing but
  // the mutation.
  AccordQuorumEvidence evidence =
      RefusalAccess::votes(*this, {{0, AccordVote::yes}, {1, AccordVote::yes}});
  c.mutate(*this, evidence);
  // Computed after the mutation, because a case may change the proposal and the refusal must name
  // the digest of what was actually submitted.
  const std::string digest = compute_proposal_digest(evidence.proposal);
  std::string reason = c.reason;
  for (std::size_t at; (at = reason.find("{D}")) != std::string::npos;) {
    reason.replace(at, 3, digest);
  }
  try {
    admit(evidence);
    // Records the failure without leaving the test, so the checks after the try block still report
    // whether anything was written.
    ADD_FAILURE() << c.name << ": admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), c.kind) << c.name;
    const std::string what = error.what();
    // Each typed lookup yields null when the error is of another kind. The cases about a missing
    // root or a failed read match neither branch and are judged by their kind token.
    if (const auto* v = error.get<records::federation_error::AccordEvidenceUnverified>()) {
      EXPECT_EQ(v->proposal_digest, digest) << c.name;
      EXPECT_EQ(v->reason, reason) << c.name;
    } else if (const auto* m =
                   error.get<records::federation_error::AccordEvidenceCarrierMalformed>()) {
      EXPECT_EQ(m->proposal_digest, digest) << c.name;
      EXPECT_EQ(m->reason, reason) << c.name;
      EXPECT_EQ(m->participations, c.participations) << c.name;
      EXPECT_EQ(m->roster_seats, c.seats) << c.name;
      EXPECT_NE(what.find("(" + std::to_string(c.participations) + " participation(s) against " +
                          std::to_string(c.seats) + " declared accord seat(s))"),
                std::string::npos)
          << what;
    }
    if (!reason.empty()) {
      EXPECT_NE(what.find(digest), std::string::npos) << what;
      // Compares the tail of the message with the reason. The min() keeps the start position from
      // wrapping below zero: a 10-character message against a 40-character reason is compared
      // whole and fails the test, where substr would otherwise throw.
      EXPECT_EQ(what.substr(what.size() - std::min(what.size(), reason.size())), reason) << what;
    }
  }
  // Checked beside the maps because a write that was tried and failed would show here and nowhere
  // else.
  EXPECT_TRUE(dir_.writes.empty()) << c.name;
  EXPECT_TRUE(dir_.proposals.empty() && dir_.participations.empty() && dir_.nonces.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvidenceRefusalTest,
    ::testing::Values(
        RefusalCase{"foreign family, checked before the seat limit",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // Four votes against three seats would also break the seat limit, so getting
                      // the family refusal proves which check runs first.
                      e = RefusalAccess::votes(t, {{0, AccordVote::yes},
                                                   {1, AccordVote::yes},
                                                   {2, AccordVote::yes},
                                                   {3, AccordVote::yes}});
                      e.proposal.family_key_id = "other-family";
                    },
                    "accord_evidence_unverified",

                    "proposal family_key_id other-family is not the HUMANITY_ACCORD family "
                    "duduzavo-dizivo"},
        RefusalCase{"more participations than declared seats",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // The stranger supplies the fourth vote without repeating a member id, so
                      // the count is the first thing wrong: 4 participations exceed 3 seats.
                      e = RefusalAccess::votes(t, {{0, AccordVote::yes},
                                                   {1, AccordVote::yes},
                                                   {2, AccordVote::yes},
                                                   {3, AccordVote::yes}});
                    },
                    "accord_evidence_carrier_malformed",
                    "a bundle cannot carry more participations than the accord roster has "
                    "seats",
                    4, 3},
        RefusalCase{"a repeated member id, refused before its forged signature is looked at",
                    [](EvidenceAdmissionTest&, AccordQuorumEvidence& e) {
                      // The copy raises the count to 3, which three seats still allow, so the
                      // bundle passes the limit and reaches the duplicate check. The unusable
                      // signature would fail the tally, so the malformed kind shows that
                      // duplicates are refused earlier.
                      AccordParticipation again = e.participations[0];
                      again.signature.ed25519_signature_base64 = "not base64!";
                      e.participations.push_back(again);
                    },
                    "accord_evidence_carrier_malformed",
                    "duplicate participation for seat holder-a — a bundle carries at most "
                    "one entry per member_id",
                    3, 3},
        RefusalCase{"a vote from a seat this node cannot resolve, though the rest reach quorum",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // The stranger takes the third seat, so three votes still fit three seats.
                      // Holders a and b alone would be a majority, but one vote from an unresolved
                      // seat refuses the whole bundle instead of being skipped.
                      RefusalAccess::seats(t)[2] = "holder-x";  // declared, no key record here
                      e = RefusalAccess::votes(
                          t, {{0, AccordVote::yes}, {1, AccordVote::yes}, {3, AccordVote::yes}});
                    },
                    "accord_evidence_unverified",

                    "live-quorum tally failed (fail-closed): NotInStandingRoster { "
                    "member_id: \"holder-x\" }"},
        RefusalCase{"a vote altered after signing",
                    [](EvidenceAdmissionTest&, AccordQuorumEvidence& e) {
                      // One second's difference leaves the member and digest checks content, so
                      // the refusal comes from the signature, which covers signed_at.
                      e.participations[1].signed_at = "2026-06-01T10:00:01Z";
                    },
                    "accord_evidence_unverified",

                    "live-quorum tally failed (fail-closed): Signature(Insufficient { valid: "
                    "0, threshold: 1 })"},
        RefusalCase{"a vote signed with Ed25519 only",
                    [](EvidenceAdmissionTest&, AccordQuorumEvidence& e) {
                      // A vote needs both halves: with the ML-DSA-65 half absent, the valid
                      // Ed25519 half does not count and the tally reads 0 valid of 1.
                      e.participations[0].signature.mldsa65_signature_base64.reset();
                    },
                    "accord_evidence_unverified",

                    "live-quorum tally failed (fail-closed): Signature(Insufficient { valid: "
                    "0, threshold: 1 })"},
        RefusalCase{"a vote whose ML-DSA-65 half is not bound to its Ed25519 half",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // Both halves are genuine signatures by the right holder, but the second one
                      // covers the text without the Ed25519 signature appended, so it does not
                      // match the message the verifier rebuilds.
                      RefusalAccess::holder(t, 0).sign_unbound(e.participations[0]);
                    },
                    "accord_evidence_unverified",
                    "live-quorum tally failed (fail-closed): Signature(Insufficient { valid: "
                    "0, threshold: 1 })"},
        RefusalCase{"a vote signed by another seat's key",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // The signature now names holder-b inside a participation that still names
                      // holder-a, and the refusal reports that mismatch of ids, not a bad
                      // signature.
                      RefusalAccess::holder(t, 1).sign(e.participations[0]);
                    },
                    "accord_evidence_unverified",

                    "live-quorum tally failed (fail-closed): MemberMismatch { participation: "
                    "\"holder-a\", signature: \"holder-b\", pinned: \"holder-a\" }"},
        RefusalCase{"a vote for another proposal's digest",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // The vote is signed again after the change, so its signature is valid for
                      // the altered text and the wrong digest is the one thing left to refuse.
                      e.participations[1].proposal_digest = std::string(64, 'f');
                      RefusalAccess::holder(t, 1).sign(e.participations[1]);
                    },
                    "accord_evidence_unverified",
                    "live-quorum tally failed (fail-closed): ProposalMismatch { "
                    "expected: \"{D}\", got: \"" +
                        std::string(64, 'f') + "\" }"},
        RefusalCase{"one YES and two abstentions",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence& e) {
                      // Abstaining seats appear in the live set but do not count as YES, so all
                      // three seats took part and the tally is still 1 against a threshold of 2.
                      e = RefusalAccess::votes(t, {{0, AccordVote::yes},
                                                   {1, AccordVote::abstain},
                                                   {2, AccordVote::abstain}});
                    },
                    "accord_evidence_unverified",

                    "insufficient accord quorum on RE-TALLY: 1 YES vote(s) among the live "
                    "set [\"holder-a\", \"holder-b\", \"holder-c\"], but replicated accord "
                    "evidence is admitted only at a strict majority of the accord family (>= "
                    "2 of 3) — the sender's own verdict is not consulted"},
        RefusalCase{
            "no participations at all",
            [](EvidenceAdmissionTest&, AccordQuorumEvidence& e) { e.participations.clear(); },
            "accord_evidence_unverified",

            "insufficient accord quorum on RE-TALLY: 0 YES vote(s) among the live "
            "set [], but replicated accord evidence is admitted only at a strict "
            "majority of the accord family (>= 2 of 3) — the sender's own verdict is "
            "not consulted"},
        RefusalCase{"no declared seat resolves here",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence&) {
                      RefusalAccess::dir(t).keys.clear();
                    },
                    "federation_no_constitutional_root_yet", ""},
        RefusalCase{"no seats declared (the default setting)",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence&) {
                      // Two votes against zero seats would also exceed the seat limit; the root
                      // refusal shows that the guard comes before that count.
                      RefusalAccess::seats(t).clear();
                    },
                    "federation_no_constitutional_root_yet", ""},
        RefusalCase{"a seat lookup failing after the guard found a root",
                    [](EvidenceAdmissionTest& t, AccordQuorumEvidence&) {
                      RefusalAccess::dir(t).fail_lookup.insert("holder-c");
                    },
                    "federation_backend", ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      // GoogleTest accepts just letters, digits and underscores in a parameter name, so the
      // readable case names, with their spaces and commas, cannot serve; failure messages print
      // them instead.
      return "case" + std::to_string(info.index);
    });

// The guard reads holder-a first and succeeds, so only the roster step meets the failing
// lookup; its error must come back unchanged, not rewritten as an accord-evidence refusal.
TEST_F(EvidenceAdmissionTest, FailedSeatLookupIsReturnedUnchanged) {
  dir_.fail_lookup.insert("holder-c");
  try {
    admit(bundle({{&a_, AccordVote::yes}, {&b_, AccordVote::yes}}));
    FAIL() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_NE(std::string(error.what()).find("disk gone reading holder-c"), std::string::npos);
  }
}

// A write failing half way leaves the earlier rows; applying the same bundle again completes the
// admission and still reports what it added.
TEST_F(EvidenceAdmissionTest, AReplayCompletesAnAdmissionThatStoppedHalfWay) {
  const AccordQuorumEvidence evidence = bundle({{&a_, AccordVote::yes}, {&b_, AccordVote::yes}});
  // The tombstone is written after the proposal and the votes, so failing this one write leaves
  // those rows behind, as an interruption would.
  dir_.fail.insert("record_role_withdrawal");
  EXPECT_THROW(admit(evidence), FederationError);
  EXPECT_EQ(dir_.participations.at(digest_).size(), 2U);
  EXPECT_TRUE(dir_.role_withdrawals.empty());

  dir_.fail.clear();
  const auto replay = admit(evidence);
  // The effect describes the proposal and its votes, which the first attempt already stored, so it
  // says duplicate even though this call writes the missing tombstone.
  EXPECT_EQ(replay.effect, records::AccordAdmissionEffect(records::AccordEffectDuplicate{}));
  EXPECT_EQ(replay.withdrawals_projected, (Pairs{{"infra:attest", "build-key"}}));
  EXPECT_EQ(dir_.role_withdrawals.size(), 1U);
}

// A decision whose payload names no key held here, or names an action no held key can be
// withdrawn under, is admitted and derives nothing.
TEST_F(EvidenceAdmissionTest, DerivesOnlyThePairThePayloadNamesForAHeldKey) {
  struct Case {
    const char* action;
    const char* target;
    Pairs expected;
  };
  // canonical is derived for build-key although its record does not name that role, while an
  // ordinary role such as registry is derived just when the record names it. An unknown target
  // yields nothing, whatever the action.
  const std::vector<Case> cases = {
      {"withdraw_infra_attest", "unknown-key", {}},
      {"withdraw_canonical", "build-key", {{"canonical", "build-key"}}},
      {"withdraw_role:accord_holder", "holder-c", {{"accord_holder", "holder-c"}}},
      {"withdraw_role:registry", "holder-c", {}},
  };
  for (const Case& c : cases) {
    // bundle() signs whatever proposal_ holds, so each round submits a new decision. The directory
    // is shared between rounds, which is why the counts after the loop cover all four.
    proposal_ = withdrawal_proposal(c.action, c.target);
    const auto admitted = admit(bundle({{&a_, AccordVote::yes}, {&b_, AccordVote::yes}}));
    EXPECT_EQ(admitted.withdrawals_projected, c.expected) << c.action << " " << c.target;
  }
  // Canonical tombstones live in their own map, so the two successful rounds leave one row in
  // each.
  EXPECT_EQ(dir_.canonical_withdrawals.count("build-key"), 1U);
  EXPECT_EQ(dir_.role_withdrawals.count({"accord_holder", "holder-c"}), 1U);
  EXPECT_EQ(dir_.role_withdrawals.size(), 1U);
}

// After the tombstones are lost (a purge, an older backup) the stored decisions rebuild them:
// only a majority decision on a held key projects, and a second run answers the same pairs
// without writing anything.
TEST_F(EvidenceAdmissionTest, RematerializingRebuildsTombstonesFromStoredDecisionsOnce) {
  // The rebuild takes no seat list as an argument, so the seats are supplied for this scope. The
  // object is named to stay alive until the test ends.
  const ScopedAccordSeed seats(seats_);
  int nonce = 0;
  const auto store = [&](AccordProposal proposal, std::vector<const Holder*> yes) {
    // The proposal is a by-value copy and gets its nonce before anything digests it, so the stored
    // row and the votes agree on one digest. The nonce goes straight into the map, without a
    // logged issue call.
    proposal.nonce = "nonce-" + std::to_string(++nonce);
    dir_.nonces.emplace(proposal.family_key_id, proposal.nonce);
    dir_.put_accord_proposal(proposal, std::nullopt);
    for (const Holder* h : yes) dir_.put_accord_participation(h->vote(proposal, AccordVote::yes), {});
  };
  store(withdrawal_proposal("withdraw_infra_attest", "build-key"), {&a_, &c_});
  store(withdrawal_proposal("withdraw_canonical", "holder-c"), {&a_, &b_, &c_});
  store(withdrawal_proposal("withdraw_role:accord_holder", "holder-b"), {&a_});  // short
  store(withdrawal_proposal("withdraw_infra_attest", "unknown-key"), {&a_, &b_});
  // This one has its majority too, but a supersede is not among the withdrawal actions the rebuild
  // looks for, so holder-a gets no pair and keeps its role.
  store(withdrawal_proposal("supersede_canonical", "holder-a", "holder-b"), {&a_, &b_});
  const Pairs expected = {{"canonical", "holder-c"}, {"infra:attest", "build-key"}};

  dir_.writes.clear();
  EXPECT_EQ(rematerialize_role_withdrawals(dir_), expected);
  // Sorted because the test fixes which tombstones are written, not the order in which they are.
  std::sort(dir_.writes.begin(), dir_.writes.end());
  EXPECT_EQ(dir_.writes,
            (std::vector<std::string>{"record_canonical_withdrawal", "record_role_withdrawal"}));
  ASSERT_EQ(dir_.canonical_withdrawals.count("holder-c"), 1U);
  ASSERT_EQ(dir_.role_withdrawals.size(), 1U);
  EXPECT_EQ(dir_.role_withdrawals.begin()->first,
            (std::pair<std::string, std::string>{"infra:attest", "build-key"}));

  dir_.writes.clear();
  EXPECT_EQ(rematerialize_role_withdrawals(dir_), expected);
  EXPECT_TRUE(dir_.writes.empty());

  // A failing write ends the rebuild with its error.
  dir_.canonical_withdrawals.clear();
  // The tombstone is cleared beforehand because a rebuild that finds it in place attempts no write
  // and would not meet this failure.
  dir_.fail.insert("record_canonical_withdrawal");
  EXPECT_THROW(rematerialize_role_withdrawals(dir_), FederationError);
}

// The identity type is split at commas and trimmed, then merged with the roles list, so canonical,
// named in both, appears once. infra:attest is offered although the record names it nowhere. These
// two have actions of their own; the rest take the withdraw_role: prefix.
TEST(WithdrawalCandidates, CoverBothRoleSurfacesOnceInByteOrder) {
  records::KeyRecord record;
  record.key_id = "k";
  record.identity_type = "node, canonical";
  record.roles = {"canonical", "verify"};
  EXPECT_EQ(withdrawal_candidates(record), (Pairs{{"withdraw_canonical", "canonical"},
                                                  {"withdraw_infra_attest", "infra:attest"},
                                                  {"withdraw_role:node", "node"},
                                                  {"withdraw_role:verify", "verify"}}));
}

// The stored-decision check: a decision short of a majority, or committing to another target,
// does not authorize; a majority does and answers the recomputed digest.
TEST_F(EvidenceAdmissionTest, StoredDecisionAuthorizesOnlyItsOwnOperationAtAMajority) {
  dir_.nonces.emplace(proposal_.family_key_id, proposal_.nonce);
  dir_.put_accord_proposal(proposal_, std::nullopt);
  dir_.put_accord_participation(a_.vote(proposal_, AccordVote::yes), {});
  // The digest and action stay fixed while the target varies, so the last check differs from the
  // passing one in that alone.
  const auto check = [&](std::string_view target) {
    return verify_canonical_withdraw_authority(dir_, digest_, "withdraw_infra_attest", target,
                                               std::nullopt, seats_);
  };
  try {
    check("build-key");
    FAIL() << "one YES of three authorized";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "canonical_withdrawal_authority_invalid");
    // At this point one YES is stored, and three resolved seats need two.
    EXPECT_NE(std::string(error.what()).find("(>= 2 of 3)"), std::string::npos) << error.what();
  }
  // The second YES comes from another seat and meets the threshold without holder-b having voted.
  dir_.put_accord_participation(c_.vote(proposal_, AccordVote::yes), {});
  EXPECT_EQ(check("build-key"), digest_);
  try {
    // The majority still stands, but the payload worked out for holder-a differs from the one the
    // proposal commits to, so enough votes alone do not authorize.
    check("holder-a");
    FAIL() << "authorized another target";
  } catch (const FederationError& error) {
    EXPECT_NE(std::string(error.what()).find("the quorum did not authorize THIS operation"),
              std::string::npos);
  }
}

// The canonical role: held while the record names it and no tombstone stands; withdrawn or
// handed on only under a stored decision for exactly that act, the tombstone written last.
TEST_F(EvidenceAdmissionTest, TheCanonicalRoleMovesOnlyUnderItsOwnDecision) {
  const ScopedAccordSeed seats(seats_);
  // These keys share the first holder's public keys, which does no harm because they sign nothing
  // here; just the id and the identity type matter.
  const auto key = [&](const std::string& key_id, const std::string& identity_type) {
    records::KeyRecord record = a_.record();
    record.key_id = key_id;
    record.identity_type = identity_type;
    return record;
  };
  // The blanks around both names show that pieces are trimmed before they are compared with the
  // role.
  dir_.keys["canon"] = key("canon", " node , canonical ");
  dir_.keys["mirror"] = key("mirror", "canonical_mirror");
  EXPECT_TRUE(is_canonical(dir_, "canon"));
  EXPECT_FALSE(is_canonical(dir_, "mirror"));  // a longer piece is not the role
  EXPECT_FALSE(is_canonical(dir_, "ghost"));
  dir_.fail_lookup.insert("broken");
  // A failed read must surface as an error: answering false would make a live canonical key look
  // as if it had lost the role.
  EXPECT_THROW(is_canonical(dir_, "broken"), FederationError);

  // Decisions carried by two of the three seats.
  const auto decide = [&](const AccordProposal& proposal) {
    dir_.nonces.emplace(proposal.family_key_id, proposal.nonce);
    dir_.put_accord_proposal(proposal, std::nullopt);
    for (const Holder* h : {&a_, &c_}) {
      dir_.put_accord_participation(h->vote(proposal, AccordVote::yes), {});
    }
    return compute_proposal_digest(proposal);
  };
  // Both decisions use the same nonce and the same two voters. They stay separate rows because
  // their payloads, and so their digests, differ.
  const std::string to_successor =
      decide(withdrawal_proposal("supersede_canonical", "canon", "successor"));
  const std::string withdrawal = decide(withdrawal_proposal("withdraw_canonical", "canon"));
  const records::SignedKeyRecord successor{key("successor", "node, canonical")};
  const records::SignedKeyRecord stranger{key("stranger", "node, canonical")};

  const struct {
    const char* name;
    std::function<void()> act;
    const char* kind;
  } refused[] = {
      {"a digest no stored decision has",
       [&] { withdraw_canonical(dir_, "canon", std::string(64, 'f')); },
       "canonical_withdrawal_authority_invalid"},
      {"a supersede decision used for a withdraw",
       [&] { withdraw_canonical(dir_, "canon", to_successor); },
       "canonical_withdrawal_authority_invalid"},
      {"a withdraw decision used for a supersede",
       [&] { supersede_canonical(dir_, "canon", successor, withdrawal); },
       "canonical_withdrawal_authority_invalid"},
      {"a supersede to another successor",
       [&] { supersede_canonical(dir_, "canon", stranger, to_successor); },
       "canonical_withdrawal_authority_invalid"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    dir_.writes.clear();
    try {
      c.act();
      ADD_FAILURE() << "authorized";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    }
    // The supersede cases show no put_public_key either, so the decision is checked before the
    // successor's key is admitted.
    EXPECT_TRUE(dir_.writes.empty());
  }
  EXPECT_FALSE(dir_.keys.contains("stranger"));

  // The successor refused by key admission: no tombstone, the old key stays live.
  dir_.fail.insert("put_public_key");
  dir_.writes.clear();
  EXPECT_THROW(supersede_canonical(dir_, "canon", successor, to_successor), FederationError);
  // The failed put is logged and no tombstone attempt follows it, so the tombstone comes second.
  EXPECT_EQ(dir_.writes, std::vector<std::string>{"put_public_key"});
  EXPECT_TRUE(is_canonical(dir_, "canon"));
  dir_.fail.clear();

  dir_.writes.clear();
  supersede_canonical(dir_, "canon", successor, to_successor);
  // In the reverse order, a failure between the two writes would leave the old key withdrawn with
  // no successor stored.
  EXPECT_EQ(dir_.writes,
            (std::vector<std::string>{"put_public_key", "record_canonical_withdrawal"}));
  EXPECT_EQ(dir_.canonical_withdrawals.at("canon").superseded_by, "successor");
  EXPECT_EQ(dir_.canonical_withdrawals.at("canon").authority_decision_digest, to_successor);
  EXPECT_FALSE(is_canonical(dir_, "canon"));  // its record still names the role
  EXPECT_TRUE(is_canonical(dir_, "successor"));

  // A withdraw writes its tombstone with no successor.
  dir_.keys["other-canon"] = key("other-canon", "canonical");
  // The new target changes the payload, so this is a fresh decision with a digest of its own,
  // despite the repeated nonce.
  const std::string other = decide(withdrawal_proposal("withdraw_canonical", "other-canon"));
  withdraw_canonical(dir_, "other-canon", other);
  EXPECT_EQ(dir_.canonical_withdrawals.at("other-canon").superseded_by, std::nullopt);
  EXPECT_FALSE(is_canonical(dir_, "other-canon"));
}

}  // namespace
}  // namespace fenra::federation::accord

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
