// Role-withdrawal tombstones on SQLite: recorded once (a repeat is a no-op that keeps the first
// instant and row hash, any other content is refused and changes nothing), read back exactly,
// listed in key order, what a recording leaves on disk, the prefixes of failing statements and
// of rows that do not decode, and the replicated accord evidence re-tally writing its tombstone
// through a real store.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/withdrawal.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {
namespace {

using records::CanonicalWithdrawal;
using records::FederationError;
using records::RoleWithdrawal;

// The tests use one shared digest wherever a repeat must count as the same decision. It is stored
// and compared as plain text, so a call passing any other string for the same tombstone is a
// conflict and not a repeat.
constexpr std::string_view kDigest = "digest-of-decision-1";

// Turns a call's outcome into text that can be compared. Success gives "(no error)", so a refusal
// that never came shows up as a plain mismatch. Only FederationError is caught; any other
// exception leaves the helper and fails the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error.what();
  }
  return "(no error)";
}

// True when a is equal to or later than b. Seconds decide first and nanos only break a tie: {5,
// 200} against {5, 100} is true, while {4, 900} against {5, 0} is false.
bool not_before(const base::Instant& a, const base::Instant& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanos >= b.nanos);
}

// GoogleTest builds a new fixture for each test. backend_ must stay declared before directory_,
// because members initialise in that order and the directory is created from the backend. Sharing
// one backend lets raw SQL see the rows the directory wrote, and the other way round.
class WithdrawalsTest : public ::testing::Test {
 protected:
  std::shared_ptr<SqliteBackend> backend_ = key_test::memory_store();
  std::shared_ptr<SqliteDirectory> directory_ = SqliteDirectory::create(backend_);

  // Goes around the directory to plant rows it would not write itself or to drop its tables. The
  // lambda holds sql by reference.
  void exec(const std::string& sql) {
    backend_->run_writer_task([&](Connection& db) { db.prepare_uncached(sql).run(); });
  }
  // The table name is joined into the text because SQLite cannot bind an identifier as a
  // parameter; pass only fixed names. A count(*) query yields exactly one row even for an empty
  // table, so the result of step() needs no check.
  std::int64_t count(const std::string& table) {
    return backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached("SELECT count(*) FROM " + table);
      s.step();
      return s.column_int64(0);
    });
  }
};

TEST_F(WithdrawalsTest, CanonicalTombstoneReadsBackExactlyAndARepeatKeepsTheFirstRow) {
  // The caller passes no instant, so the test can only bracket it between two clock readings. This
  // also checks precision: an instant cut to whole seconds on its way to disk would usually fall
  // before the first reading.
  const base::Instant before = base::Instant::now();
  directory_->record_canonical_withdrawal("key-old", "key-new", kDigest);
  const base::Instant after = base::Instant::now();

  const std::optional<CanonicalWithdrawal> first =
      directory_->lookup_canonical_withdrawal("key-old");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->key_id, "key-old");
  EXPECT_EQ(first->authority_decision_digest, kDigest);
  EXPECT_EQ(first->superseded_by, std::optional<std::string>("key-new"));
  EXPECT_TRUE(not_before(first->withdrawn_at, before));
  EXPECT_TRUE(not_before(after, first->withdrawn_at));
  // The row hash is that of the record with its instant set, as stored.
  CanonicalWithdrawal unhashed = *first;
  // The expected hash is taken over the record with its own hash field empty, so that field must
  // be cleared on a copy first.
  unhashed.persist_row_hash.clear();
  EXPECT_EQ(first->persist_row_hash,
            records::compute_persist_row_hash(codecs::canonical_withdrawal_value(unhashed)));

  // A repeat that rewrote the row would bring a later instant and with it another row hash, so
  // equality with the first read shows that the row was kept. The one-element listing shows that
  // no second row was added.
  directory_->record_canonical_withdrawal("key-old", "key-new", kDigest);
  EXPECT_EQ(directory_->lookup_canonical_withdrawal("key-old"), first);
  EXPECT_EQ(directory_->list_canonical_withdrawals(), std::vector<CanonicalWithdrawal>{*first});
}

TEST_F(WithdrawalsTest, RoleTombstoneReadsBackExactlyAndARepeatKeepsTheFirstRow) {
  directory_->record_role_withdrawal("infra:attest", "build-key", std::nullopt, kDigest);
  const std::optional<RoleWithdrawal> first =
      directory_->lookup_role_withdrawal("infra:attest", "build-key");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->role, "infra:attest");
  EXPECT_EQ(first->key_id, "build-key");
  EXPECT_EQ(first->authority_decision_digest, kDigest);
  // Comparing with nullopt also tells an absent successor from one stored as an empty string.
  EXPECT_EQ(first->superseded_by, std::nullopt);
  RoleWithdrawal unhashed = *first;
  unhashed.persist_row_hash.clear();
  EXPECT_EQ(first->persist_row_hash,
            records::compute_persist_row_hash(codecs::role_withdrawal_value(unhashed)));

  directory_->record_role_withdrawal("infra:attest", "build-key", std::nullopt, kDigest);
  EXPECT_EQ(directory_->lookup_role_withdrawal("infra:attest", "build-key"), first);
  // Counted in SQL because a lookup returns a single tombstone and would not reveal an extra row.
  EXPECT_EQ(count("federation_role_withdrawals"), 1);
}

// What a recording leaves on disk: the instant in the stored "+00:00" form, NULL for no
// successor, text for a successor.
TEST_F(WithdrawalsTest, StoresTheInstantAsOffsetTextAndAnAbsentSuccessorAsNull) {
  directory_->record_canonical_withdrawal("k-plain", std::nullopt, kDigest);
  directory_->record_role_withdrawal("withdraw_role:x", "k-plain", "k-next", kDigest);
  // Reads the columns raw, before the directory decodes them. The canonical query runs first, so
  // disk[0] is the canonical row and disk[1] the role row; the successor checks below depend on
  // that order.
  const auto disk = backend_->run_writer_task([](Connection& db) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* sql :
         {"SELECT withdrawn_at, typeof(superseded_by) FROM canonical_role_withdrawal",
          "SELECT withdrawn_at, typeof(superseded_by) FROM federation_role_withdrawals"}) {
      Statement s = db.prepare_uncached(sql);
      while (s.step()) rows.emplace_back(s.column_text(0), s.column_text(1));
    }
    return rows;
  });
  // Fatal on a mismatch, because the indexing below needs both rows.
  ASSERT_EQ(disk.size(), 2U);
  for (const auto& [instant, successor_type] : disk) {
    EXPECT_TRUE(instant.ends_with("+00:00")) << instant;
    // Index 10 is the character right after a ten-character date such as 2026-06-01, where
    // SQLite's own datetime() text would have a space.
    EXPECT_EQ(instant[10], 'T') << instant;
  }
  EXPECT_EQ(disk[0].second, "null");
  EXPECT_EQ(disk[1].second, "text");
}

// One stored tombstone and one differing offer. The stored digest is kDigest in every case, so
// only the offered one is a field. The name becomes part of the test name and must be unique and
// made of letters and digits.
struct ConflictCase {
  const char* name;
  std::optional<std::string> stored_successor;
  std::optional<std::string> offered_successor;
  std::string offered_digest;
};

class WithdrawalConflictTest : public WithdrawalsTest,
                               public ::testing::WithParamInterface<ConflictCase> {};

// Any other authority or successor for a stored tombstone is refused with the conflict text and
// the stored row stays as it was, on both tables.
TEST_P(WithdrawalConflictTest, RefusesOtherContentAndChangesNothing) {
  const ConflictCase& c = GetParam();
  // Turns an owned optional string into the optional view passed to the directory. The view points
  // into the argument, so it must be given a string that outlives the call, as the parameter's
  // fields do; a temporary would leave it dangling.
  const auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  directory_->record_canonical_withdrawal("key-a", opt(c.stored_successor), kDigest);
  directory_->record_role_withdrawal("infra:attest", "key-a", opt(c.stored_successor), kDigest);
  // Snapshots taken before the refused calls, so that the later comparison covers the stored
  // instant and row hash as well as the offered fields.
  const auto canonical = directory_->lookup_canonical_withdrawal("key-a");
  const auto role = directory_->lookup_role_withdrawal("infra:attest", "key-a");

  EXPECT_EQ(message_of([&] {
              directory_->record_canonical_withdrawal("key-a", opt(c.offered_successor),
                                                      c.offered_digest);
            }),
            "conflicts with existing row: canonical_role_withdrawal for key-a already exists "
            "with different content");
  // A role tombstone is identified by role and key together, so its conflict text names the pair
  // where the canonical text names the key alone.
  EXPECT_EQ(message_of([&] {
              directory_->record_role_withdrawal("infra:attest", "key-a", opt(c.offered_successor),
                                                 c.offered_digest);
            }),
            "conflicts with existing row: role_withdrawal (infra:attest, key-a) already exists "
            "with different content");

  EXPECT_EQ(directory_->lookup_canonical_withdrawal("key-a"), canonical);
  EXPECT_EQ(directory_->lookup_role_withdrawal("infra:attest", "key-a"), role);
  EXPECT_EQ(count("canonical_role_withdrawal"), 1);
  EXPECT_EQ(count("federation_role_withdrawals"), 1);
}

// Each case changes one thing, so one comparison alone must cause the refusal. SuccessorAdded
// stores none and offers key-b under the same digest. SuccessorRemoved is the reverse: offering no
// successor does not mean keeping the stored one, it is different content.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithdrawalConflictTest,
    ::testing::Values(ConflictCase{"OtherAuthority", std::nullopt, std::nullopt,
                                   "digest-of-decision-2"},
                      ConflictCase{"SuccessorAdded", std::nullopt, "key-b", std::string(kDigest)},
                      ConflictCase{"SuccessorRemoved", "key-b", std::nullopt, std::string(kDigest)},
                      ConflictCase{"SuccessorChanged", "key-b", "key-c", std::string(kDigest)}),
    [](const auto& info) { return std::string(info.param.name); });

// Three tombstones for one key, each with its own digest, so an answer taken from the wrong table
// or the wrong role would show.
TEST_F(WithdrawalsTest, CanonicalAndRoleTombstonesOfOneKeyAreDistinct) {
  directory_->record_canonical_withdrawal("key-a", std::nullopt, "d-canonical");
  directory_->record_role_withdrawal("infra:attest", "key-a", std::nullopt, "d-attest");
  directory_->record_role_withdrawal("withdraw_role:ops", "key-a", "key-b", "d-ops");

  EXPECT_EQ(directory_->lookup_canonical_withdrawal("key-a")->authority_decision_digest,
            "d-canonical");
  EXPECT_EQ(directory_->lookup_role_withdrawal("infra:attest", "key-a")->authority_decision_digest,
            "d-attest");
  const auto ops = directory_->lookup_role_withdrawal("withdraw_role:ops", "key-a");
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(ops->authority_decision_digest, "d-ops");
  EXPECT_EQ(ops->superseded_by, std::optional<std::string>("key-b"));
  // Role tombstones stay out of the canonical listing; lookups of other pairs find nothing.
  EXPECT_EQ(directory_->list_canonical_withdrawals().size(), 1U);
  EXPECT_EQ(directory_->lookup_role_withdrawal("infra:attest", "key-b"), std::nullopt);
  // The role text "canonical" is no alias for the canonical tombstone, although key-a has one.
  EXPECT_EQ(directory_->lookup_role_withdrawal("canonical", "key-a"), std::nullopt);
}

// On a store without tombstones absence is an ordinary result, not an error: the lookups give
// nullopt and the listing is empty.
TEST_F(WithdrawalsTest, AbsentTombstonesReadAsNothing) {
  EXPECT_EQ(directory_->lookup_canonical_withdrawal("key-a"), std::nullopt);
  EXPECT_TRUE(directory_->list_canonical_withdrawals().empty());
  EXPECT_EQ(directory_->lookup_role_withdrawal("infra:attest", "key-a"), std::nullopt);
}

// The keys go in unsorted, so insertion order cannot pass. By bytes, "B" (0x42) comes before "a"
// (0x61), a prefix comes before longer keys, and "a-10" precedes "a-2" because '1' is less than
// '2'. A case-insensitive or numeric ordering would fail.
TEST_F(WithdrawalsTest, ListsInAscendingByteOrderOfKeyId) {
  for (const char* key : {"b", "a-2", "B", "a", "a-10"}) {
    directory_->record_canonical_withdrawal(key, std::nullopt, kDigest);
  }
  std::vector<std::string> keys;
  for (const CanonicalWithdrawal& w : directory_->list_canonical_withdrawals()) {
    keys.push_back(w.key_id);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a-10", "a-2", "b"}));
}

// A stored instant that is not RFC 3339 fails its lookup and the whole listing, each with its
// operation's prefix; the good row beside it is not returned alone.
TEST_F(WithdrawalsTest, AnUnreadableInstantFailsTheLookupAndTheWholeListing) {
  directory_->record_canonical_withdrawal("good", std::nullopt, kDigest);
  exec(
      "INSERT INTO canonical_role_withdrawal (key_id, withdrawn_at, authority_decision_digest, "
      "superseded_by, persist_row_hash) VALUES ('bad', 'yesterday', 'd', NULL, 'h')");
  // This instant has the right shape but month 13, so the decoder has to check ranges and not just
  // the layout. The canonical row above covers text that is no timestamp at all.
  exec(
      "INSERT INTO federation_role_withdrawals (role, key_id, withdrawn_at, "
      "authority_decision_digest, superseded_by, persist_row_hash) VALUES ('infra:attest', "
      "'bad', '2026-13-01T00:00:00+00:00', 'd', NULL, 'h')");

  // The index in the message counts columns from zero: withdrawn_at follows key_id here, giving 1,
  // and follows role and key_id in the role lookup below, giving 2. Reordering the selected
  // columns would change these texts.
  const std::string lookup = message_of([&] { directory_->lookup_canonical_withdrawal("bad"); });
  EXPECT_TRUE(
      lookup.starts_with("backend: lookup_canonical_withdrawal: Conversion error from "
                         "type Text at index: 1"))
      << lookup;
  const std::string listing = message_of([&] { directory_->list_canonical_withdrawals(); });
  EXPECT_TRUE(listing.starts_with("backend: list_canonical_withdrawals: Conversion error"))
      << listing;
  const std::string role =
      message_of([&] { directory_->lookup_role_withdrawal("infra:attest", "bad"); });
  EXPECT_TRUE(
      role.starts_with("backend: lookup_role_withdrawal: Conversion error from type Text "
                       "at index: 2"))
      << role;
  // The damage stays with its row: a lookup of the good key still works although the listing that
  // includes both rows fails.
  EXPECT_TRUE(directory_->lookup_canonical_withdrawal("good").has_value());
}

// A statement that fails (here: its table is gone) is reported with the operation's name.
TEST_F(WithdrawalsTest, AFailingStatementCarriesItsOperationPrefix) {
  exec("DROP TABLE canonical_role_withdrawal");
  exec("DROP TABLE federation_role_withdrawals");
  // Pairs each operation with its expected prefix. The closing colon and space make the match
  // cover the whole operation name. A call that failed to throw would give "(no error)" and miss
  // the prefix.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"backend: record_canonical_withdrawal: ",
       [&] { directory_->record_canonical_withdrawal("k", std::nullopt, kDigest); }},
      {"backend: lookup_canonical_withdrawal: ",
       [&] { directory_->lookup_canonical_withdrawal("k"); }},
      {"backend: list_canonical_withdrawals: ", [&] { directory_->list_canonical_withdrawals(); }},
      {"backend: record_role_withdrawal: ",
       [&] { directory_->record_role_withdrawal("r", "k", std::nullopt, kDigest); }},
      {"backend: lookup_role_withdrawal: ", [&] { directory_->lookup_role_withdrawal("r", "k"); }},
  };
  for (const auto& [prefix, call] : cases) {
    const std::string message = message_of(call);
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    // SQLite's own reason must survive behind the prefix.
    EXPECT_NE(message.find("no such table"), std::string::npos) << message;
  }
}

// ---- The replicated accord evidence re-tally on a real store ----

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  // A view without a copy, so the string must outlive the span. Reading char data through an
  // unsigned byte type is allowed by the aliasing rules.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills all 32 bytes with one value, which gives repeatable key pairs; both key generators take a
// seed of this size.
std::array<std::uint8_t, 32> seed(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

// One accord holder: its key record and its bound hybrid votes.
class Holder {
 public:
  // Both key pairs follow from one byte, so the votes are repeatable. The XOR gives the second
  // algorithm a different seed: bytes 1, 2 and 3 become 0x5b, 0x58 and 0x59, which clash neither
  // with each other nor with the first seeds.
  Holder(std::string key_id, std::uint8_t seed_byte)
      : key_id_(std::move(key_id)),
        ed_(crypto::ed25519_keypair_from_seed(seed(seed_byte))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(seed_byte ^ 0x5a))) {}

  // Puts this holder's real public keys into a template row. They must belong to the same pairs
  // that vote() signs with, or the stored row could not verify the votes.
  records::KeyRecord record() const {
    records::KeyRecord record = key_test::key_record(key_id_, "accord_holder", "ref-" + key_id_);
    record.pubkey_ed25519_base64 = base::base64_encode(ed_.public_key());
    record.pubkey_ml_dsa_65_base64 = base::base64_encode(ml_.verifying_key());
    // The store keeps no accord holder without evidence of its attestation; its content plays
    // no part in the re-tally.
    record.attestation_evidence = base::json::parse(R"({"attested_by":"root"})");
    return record;
  }

  // Builds a yes vote tied to one exact proposal through its digest. The fields must be filled
  // before the signing text is computed; changing a signed field afterwards would invalidate both
  // signatures.
  records::AccordParticipation vote(const records::AccordProposal& proposal) const {
    records::AccordParticipation p;
    p.family_key_id = proposal.family_key_id;
    p.proposal_digest = federation::accord::compute_proposal_digest(proposal);
    p.member_id = key_id_;
    p.vote = records::AccordVote::yes;
    p.window_until = proposal.window_until;
    p.signed_at = "2026-06-01T10:00:00Z";
    const std::string text = federation::accord::participation_signing_text(p);
    const crypto::Ed25519Signature classical = ed_.sign(bytes_of(text));
    // The second signature covers the text followed by the 64-byte Ed25519 signature. This binds
    // the two halves: swapping the classical signature breaks the ML-DSA one. The order of signing
    // and appending is therefore fixed.
    std::vector<std::uint8_t> bound(text.begin(), text.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    p.signature.member_id = key_id_;
    p.signature.ed25519_signature_base64 = base::base64_encode(classical);
    p.signature.mldsa65_signature_base64 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound));
    return p;
  }

 private:
  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
};

TEST_F(WithdrawalsTest, AccordEvidenceReTallyStoresItsTombstoneAndAReplayIsDuplicate) {
  const Holder a{"holder-a", 1}, b{"holder-b", 2}, c{"holder-c", 3};
  // The holders' rows and the key to be withdrawn go in before the evidence is admitted, so the
  // re-tally has stored public keys to check the votes against.
  backend_->run_writer_task([&](Connection& db) {
    for (const Holder* h : {&a, &b, &c}) key_test::insert_key_row(db, h->record());
    key_test::insert_key_row(db, key_test::key_record("build-key", "infra:attest", "ref-build"));
  });
  const std::vector<std::string> seats{"holder-a", "holder-b", "holder-c"};

  // Every field has to be set before the digest and the votes are made, since both are computed
  // from the proposal. A later change would leave votes for a different digest.
  records::AccordProposal proposal;
  proposal.family_key_id = std::string(federation::accord::kHumanityAccordFamily);
  proposal.action = records::AccordAction::fire;
  proposal.nonce = "nonce-1";
  proposal.window_until = "2026-06-08T00:00:00Z";
  proposal.prior_family_digest = std::string(64, '0');
  // Describes withdrawing the attest role from build-key with no successor. The admission below is
  // expected to turn this into the pair (infra:attest, build-key).
  proposal.payload_sha256 = federation::accord::canonical_withdrawal_payload(
      "withdraw_infra_attest", "build-key", std::nullopt);
  const std::string digest = federation::accord::compute_proposal_digest(proposal);

  records::AccordQuorumEvidence evidence;
  evidence.proposal = proposal;
  evidence.authority_signature = base::json::parse(R"({"by":"origin"})");
  // Two of the three seats vote and holder-b stays silent, so this evidence passes with 2 of 3 and
  // not only with a full set.
  evidence.participations = {a.vote(proposal), c.vote(proposal)};

  const records::AccordEvidenceAdmission first =
      federation::accord::admit_replicated_accord_evidence(*directory_, seats, evidence);
  EXPECT_EQ(first.proposal_digest, digest);
  EXPECT_EQ(first.withdrawals_projected,
            (std::vector<std::pair<std::string, std::string>>{{"infra:attest", "build-key"}}));
  const std::optional<RoleWithdrawal> tombstone =
      directory_->lookup_role_withdrawal("infra:attest", "build-key");
  ASSERT_TRUE(tombstone.has_value());
  // The tombstone names the proposal's digest as its authority, which links the withdrawal to the
  // decision that was voted on. The canonical lookup below shows that only the role table was
  // written.
  EXPECT_EQ(tombstone->authority_decision_digest, digest);
  EXPECT_EQ(tombstone->superseded_by, std::nullopt);
  EXPECT_EQ(directory_->lookup_canonical_withdrawal("build-key"), std::nullopt);

  // The same evidence again is reported as a duplicate but still lists the withdrawal it stands
  // for. The unchanged tombstone and the count of 1 show that the replay neither moved the first
  // instant nor added a row.
  const records::AccordEvidenceAdmission replay =
      federation::accord::admit_replicated_accord_evidence(*directory_, seats, evidence);
  EXPECT_EQ(replay.effect, records::AccordAdmissionEffect(records::AccordEffectDuplicate{}));
  EXPECT_EQ(replay.withdrawals_projected, first.withdrawals_projected);
  EXPECT_EQ(directory_->lookup_role_withdrawal("infra:attest", "build-key"), tombstone);
  EXPECT_EQ(count("federation_role_withdrawals"), 1);
}

}  // namespace
}  // namespace fenra::store::sqlite
