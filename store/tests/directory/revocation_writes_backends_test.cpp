// Key revocations written through put_revocation on every backend: a self-revocation stored with
// this node's own row hash and served by the subject read and the signed feed, a replay settled,
// the admission's refusals as one table (nothing stored by any), and the per-subject
// anti-rollback latch with its strictly increasing serve positions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/fixed_scorer.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::FederationError;
using records::Revocation;
using records::SignedRevocation;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The digest is hex text, and its case matters: the same digest in upper case is refused in the
// table of refusals below.
std::string digest_of(const Signer& key) {
  return base::hex_encode(records::ed25519_pubkey_sha256(key.record().pubkey_ed25519_base64));
}

// An instant in the text the envelope binds: RFC 3339 with "+00:00".
std::string bound(std::string_view instant) {
  // The last character is dropped unchecked, so the instant must be non-empty and end in "Z":
  // "2026-05-01T00:00:00.000001Z" becomes "2026-05-01T00:00:00.000001+00:00", with the fraction
  // kept.
  std::string text(instant);
  text.pop_back();
  return text + "+00:00";
}

// A revocation of `subject` by `revoker`, its envelope carrying every typed column, signed by
// `signer` (the revoker unless given).
Revocation revocation(const std::string& id, const Signer& revoker, const std::string& subject,
                      std::string_view scrub = "2026-05-01T00:00:00Z",
                      const Signer* signer = nullptr) {
  // The typed columns and the JSON text below repeat the same values by hand. A column changed in
  // one place only makes the row unbound from its envelope, which the admission refuses.
  // revoked_key_id is left unset here to agree with the null in the envelope.
  Revocation r;
  r.revocation_id = id;
  r.revoked_key_sha256_ed25519_raw = subject;
  r.revoking_key_id = revoker.key_id();
  r.reason = "key compromised";
  r.revoked_at = at("2026-04-30T00:00:00Z");
  r.effective_at = at("2026-04-30T12:00:00Z");
  r.scrub_key_id = revoker.key_id();
  r.scrub_timestamp = at(scrub);
  // The JSON is joined from raw text without escaping, so the id, subject and key id must hold no
  // quotes or backslashes.
  r.revocation_envelope = base::json::parse(
      R"({"revocation_id":")" + id +
      R"(","revoked_key_id":null,"revoked_key_sha256_ed25519_raw":")" + subject +
      R"(","revoking_key_id":")" + revoker.key_id() +
      R"(","reason":"key compromised","revoked_at":")" + bound("2026-04-30T00:00:00Z") +
      R"(","effective_at":")" + bound("2026-04-30T12:00:00Z") + R"(","scrub_timestamp":")" +
      bound(scrub) + R"("})");
  r.original_content_hash = records::envelope_content_hash(r.revocation_envelope);
  // A deliberately wrong hash: a stored row equal to as_stored shows that the node computed its
  // own instead of keeping the sender's.
  r.persist_row_hash = "whatever the sender claimed";
  // Only the signing key changes with `signer`; scrub_key_id still names the revoker. Passing
  // another key therefore gives a row whose signature does not belong to the key it names.
  const auto signature = (signer ? *signer : revoker).sign(r.revocation_envelope);
  r.scrub_signature_classical = signature.classical;
  r.scrub_signature_pqc = signature.pqc;
  return r;
}

// Signs the envelope again after an edit of it.
void resign(Revocation& r, const Signer& signer) {
  // Both the content hash and the two signatures derive from the envelope, so they go stale
  // together after an edit. The typed columns are left as the caller set them, which lets a test
  // keep a mismatch under a valid signature.
  r.original_content_hash = records::envelope_content_hash(r.revocation_envelope);
  const auto signature = signer.sign(r.revocation_envelope);
  r.scrub_signature_classical = signature.classical;
  r.scrub_signature_pqc = signature.pqc;
}

Revocation as_stored(Revocation r) {
  // The expected row hash comes from the codec, so the comparison with a stored row covers each
  // column and the hash without a literal digest.
  r.persist_row_hash = codecs::revocation_row_hash(r);
  return r;
}

template <typename Store>
class RevocationWrites : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would go on to use a store that may not be ready.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // Both keys must be held: the subject so that its revocations can be admitted, the stranger so
    // that a row naming it fails on its digest and not as an unknown key.
    put(this->dir(), subject_.record());
    put(this->dir(), stranger_.record());
    this->store_.backend->set_node_key_id(std::string("node-self"));
  }

  // Reads by the subject's digest, not by its key id; the two differ, and revocations_for is the
  // read that takes the key id.
  std::vector<Revocation> held(const std::string& subject) const {
    return this->dir().revocations_for_subject(subject);
  }

  // The tests repeat these key ids as literals in envelopes and expected refusal texts, so a
  // renamed key has to be renamed there too.
  Signer subject_{"rev-subj", 41};
  Signer stranger_{"rev-stranger", 42};
};

TYPED_TEST_SUITE(RevocationWrites, AllBackends);

TYPED_TEST(RevocationWrites, SelfRevocationIsStoredServedAndSettledOnReplay) {
  const auto& dir = this->dir();
  const std::string subject = digest_of(this->subject_);
  Revocation named = revocation("rev-1", this->subject_, subject);
  // The second name of the subject, bound like every column.
  named.revoked_key_id = "rev-subj";
  // The lookup result is used unchecked; it is valid because revocation() wrote this member as
  // null. The typed column and the member have to change together, and the envelope then needs a
  // new hash and signature.
  named.revocation_envelope.as_object()
      .find("revoked_key_id")
      ->
      operator=(base::json::Value("rev-subj"));
  resign(named, this->subject_);
  dir.put_revocation(SignedRevocation{named});

  const std::vector<Revocation> stored = this->held(subject);
  ASSERT_THAT(stored, SizeIs(1));
  // Equality fails if the claimed row hash was kept, since as_stored replaces it with the computed
  // one.
  EXPECT_EQ(stored[0], as_stored(named));
  EXPECT_EQ(dir.revocations_for("rev-subj"), stored);
  EXPECT_THAT(this->held(digest_of(this->stranger_)), IsEmpty());

  // The row as this node serves it, offered again, is settled: nothing more is stored.
  const std::uint64_t held_before = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::Revocation);
  // This offers the row as read back, with the node's own hash, rather than `named` with the
  // sender's claim. The counter belongs to no single store, so it is compared with its earlier
  // value and not with 1.
  dir.put_revocation(SignedRevocation{stored[0]});
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::Revocation),
            held_before + 1);
  EXPECT_THAT(this->held(subject), SizeIs(1));
  const auto served = dir.list_signed_revocations_since(std::nullopt, 10);
  ASSERT_THAT(served, SizeIs(1));
  EXPECT_EQ(served[0].revocation, as_stored(named));
  // The cursor is the pair of serve position and id, and it is exclusive: starting from the only
  // row's own position gives an empty page.
  EXPECT_THAT(dir.list_signed_revocations_since(std::make_pair(served[0].admitted_at, "rev-1"), 10),
              IsEmpty());
}

TYPED_TEST(RevocationWrites, RefusalsStoreNothing) {
  const auto& dir = this->dir();
  const Signer& subject_key = this->subject_;
  const std::string subject = digest_of(subject_key);
  // The edited cases start from this row, which is itself not offered. The cases can share the id
  // and mostly the scrub instant because none of them is stored; a stored one could make later
  // cases fail on the latch instead.
  const Revocation good = revocation("rev-1", subject_key, subject);
  // Signing again after the edit keeps hash and signature valid, so the refusal comes from the
  // edit itself. The malformed content hash passes false, because resign would overwrite "abc"
  // with a correct hash.
  auto edited = [&](std::function<void(Revocation&)> edit, bool resign_after = true) {
    Revocation r = good;
    edit(r);
    if (resign_after) resign(r, subject_key);
    return r;
  };
  // Replaces a member that already exists; the result of find is dereferenced unchecked, so a name
  // missing from the envelope would be undefined behaviour.
  auto set_member = [](Revocation& r, std::string_view name, base::json::Value value) {
    *r.revocation_envelope.as_object().find(name) = std::move(value);
  };
  // The same digest in different text: digits stay and a to f become A to F. The cast is needed
  // because toupper is undefined for negative char values.
  std::string upper = subject;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    Revocation offer;
    // The expected kind before refusal_kind adapts it to the store type under test.
    std::string kind;
    std::string text;  // a part of the display text
  };
  // Each row aims at one reason. The revoker without slash signs correctly with its own key, so
  // only its authority over the subject is lacking. The two unbound cases edit just one side, the
  // column or the envelope. The skew case matches only the end of the message, leaving the number
  // of seconds open.
  const std::vector<Case> cases = {
      {"signed by another key",
       revocation("rev-1", subject_key, subject, "2026-05-01T00:00:00Z", &this->stranger_),
       "federation_federation_tier_unverified", "(attesting_key_id=\"rev-subj\")"},
      {"a revoker without slash", revocation("rev-1", this->stranger_, subject),
       "federation_delegated_scope_unauthorized",
       "moderation emission by signer \"rev-stranger\" over target \"" + subject +
           "\" is not admitted"},
      {"the subject's key id is not held", edited([&](Revocation& r) {
         // Column and envelope get the same unknown id, so the binding holds and the refusal is
         // about resolving the subject.
         r.revoked_key_id = "never-seen";
         set_member(r, "revoked_key_id", base::json::Value("never-seen"));
       }),
       "federation_revocation_subject_refused",
       "revocation \"rev-1\": revocation_subject_unresolved \xE2\x80\x94 `revoked_key_id` "
       "never-seen is not held here"},
      {"the key id names another subject", edited([&](Revocation& r) {
         // This id is held, so it resolves; its digest is the stranger's while the row still names
         // the subject's.
         r.revoked_key_id = "rev-stranger";
         set_member(r, "revoked_key_id", base::json::Value("rev-stranger"));
       }),
       "federation_revocation_subject_refused",
       "revocation_subject_digest_mismatch \xE2\x80\x94 `revoked_key_id` rev-stranger digests to " +
           digest_of(this->stranger_) + ", the row names " + subject},
      {"an upper-case digest", edited([&](Revocation& r) {
         r.revoked_key_sha256_ed25519_raw = upper;
         set_member(r, "revoked_key_sha256_ed25519_raw", base::json::Value(upper));
       }),
       "federation_revocation_subject_refused",
       "revocation_subject_digest_malformed \xE2\x80\x94 " + upper +
           " is not a sha256_ed25519_raw"},
      {"a typed column the envelope does not say",
       edited([](Revocation& r) { r.reason = "another reason"; }),
       "federation_revocation_envelope_unbound",
       "typed column `reason` is not bound to the signed `revocation_envelope` \xE2\x80\x94 column "
       "is \"another reason\", the signed envelope says \"key compromised\""},
      {"a column missing from the envelope",
       edited([](Revocation& r) { r.revocation_envelope.as_object().erase("effective_at"); }),
       "federation_revocation_envelope_unbound", "signed envelope carries no `effective_at`"},
      {"a region outside the closed set", edited([](Revocation& r) { r.observed_region = "US"; }),
       "federation_region_rejected", "observed_region \"US\" is not in the closed set"},
      {"a content hash that is not hex",
       edited([](Revocation& r) { r.original_content_hash = "abc"; }, false),
       "federation_invalid_argument",
       "original_content_hash must be hex (the SQL backends bind it as bytes and cannot store "
       "abc): "
       "Odd number of digits"},
      {"a scrub instant far ahead of the clock",
       revocation("rev-1", subject_key, subject, "2099-01-01T00:00:00Z"),
       "federation_revocation_scrub_skew", "s tolerance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        refusal_of([&] { dir.put_revocation(SignedRevocation{c.offer}); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr(c.text));
  }
  EXPECT_THAT(this->held(subject), IsEmpty());
  // A row stored under the upper-case digest would not show in the read above. The feed read that
  // follows takes no subject, so it covers rows under other digests as well.
  EXPECT_THAT(this->held(upper), IsEmpty());
  EXPECT_THAT(dir.list_signed_revocations_since(std::nullopt, 10), IsEmpty());
}

TYPED_TEST(RevocationWrites, ScrubInstantsOfOneSubjectStrictlyIncrease) {
  const auto& dir = this->dir();
  const std::string subject = digest_of(this->subject_);
  // Uses the default scrub instant, 2026-05-01T00:00:00Z, which the next offer repeats under a new
  // id.
  dir.put_revocation(SignedRevocation{revocation("rev-1", this->subject_, subject)});
  // Another revocation signed at the same instant is a replay of the latch, whatever its id.
  const FederationError replay = refusal_of(
      [&] { dir.put_revocation(SignedRevocation{revocation("rev-2", this->subject_, subject)}); });
  EXPECT_EQ(replay.kind_token(), refusal_kind<TypeParam>("federation_revocation_rollback"));
  EXPECT_THAT(std::string(replay.what()), HasSubstr("is not strictly later than existing"));
  EXPECT_THAT(this->held(subject), SizeIs(1));

  // One microsecond later passes, and is served after the first.
  dir.put_revocation(SignedRevocation{
      revocation("rev-2", this->subject_, subject, "2026-05-01T00:00:00.000001Z")});
  // The instants are 00:00:00 and 00:00:00.000001. A store comparing them at coarser precision
  // would find them equal and refuse the second.
  EXPECT_THAT(this->held(subject), SizeIs(2));
  const auto served = dir.list_signed_revocations_since(std::nullopt, 10);
  ASSERT_THAT(served, SizeIs(2));
  EXPECT_EQ(served[0].revocation.revocation_id, "rev-1");
  EXPECT_EQ(served[1].revocation.revocation_id, "rev-2");
  // Strictly less, even if both writes fall on one clock reading; a tie would leave the feed order
  // to the id alone.
  EXPECT_LT(served[0].admitted_at, served[1].admitted_at);
  // A page of one, then the rest from its cursor.
  const auto first = dir.list_signed_revocations_since(std::nullopt, 1);
  ASSERT_THAT(first, SizeIs(1));
  // The cursor is taken from the last row of the previous page, so the two pages together give
  // both rows with no repeat and no gap.
  const auto rest = dir.list_signed_revocations_since(
      std::make_pair(first[0].admitted_at, first[0].revocation.revocation_id), 10);
  ASSERT_THAT(rest, SizeIs(1));
  EXPECT_EQ(rest[0].revocation.revocation_id, "rev-2");

  // A taken revocation_id is refused on every store, and the first row stays.
  const FederationError taken = refusal_of([&] {
    // The scrub instant is a day later than the first, so the latch lets it through and the reused
    // id is what causes the refusal.
    dir.put_revocation(
        SignedRevocation{revocation("rev-1", this->subject_, subject, "2026-05-02T00:00:00Z")});
  });
  EXPECT_EQ(taken.kind_token(), refusal_kind<TypeParam>("federation_backend"));
  EXPECT_THAT(std::string(taken.what()), HasSubstr("insert revocation: "));
  EXPECT_THAT(this->held(subject), SizeIs(2));
}

TYPED_TEST(RevocationWrites, ConcurrentRevocationsOfOneSubjectPassTheLatchOnce) {
  const auto& dir = this->dir();
  const std::string subject = digest_of(this->subject_);
  // Eight writers, one signing instant, eight ids: the latch read and the insert are one step
  // on every store, so one revocation is stored and the others meet it.
  std::vector<Revocation> offers;
  for (int i = 0; i < 8; ++i) {
    offers.push_back(revocation("rev-" + std::to_string(i), this->subject_, subject));
  }
  // Sized before the threads start: each writer assigns only its own element and the vector does
  // not grow, so no lock is needed.
  std::vector<std::string> outcomes(offers.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the writer runs; the
    // vectors are shared by reference and outlive the joins.
    writers.emplace_back([&, i] {
      try {
        dir.put_revocation(SignedRevocation{offers[i]});
        // Reached only if the write did not throw. An exception other than FederationError would
        // escape the thread and end the whole process.
        outcomes[i] = "stored";
      } catch (const FederationError& error) {
        outcomes[i] = std::string(error.kind_token());
      }
    });
  }
  // The outcomes may be read only after all writers are joined.
  for (std::thread& writer : writers) writer.join();
  EXPECT_THAT(this->held(subject), SizeIs(1));
  // One stored and seven rollbacks account for all eight, so a writer that failed for another
  // reason, such as a backend error, breaks the count.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "stored"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(),
                       refusal_kind<TypeParam>("federation_revocation_rollback")),
            7);
}

// The serve position of a new revocation is read past the greatest held one; when that read
// fails (here a held admitted_at with no instant on PostgreSQL, a column renamed away on SQLite,
// made by SQL) the write fails with the step's text and stores nothing.
template <typename Store>
class RevocationServePosition : public RevocationWrites<Store> {};
TYPED_TEST_SUITE(RevocationServePosition, RelationalBackends);

TYPED_TEST(RevocationServePosition, AFailingLastAdmittedAtReadFailsTheWrite) {
  const auto& dir = this->dir();
  const std::string subject = digest_of(this->subject_);
  // A held row is needed first, since the PostgreSQL update below has to have an admitted_at to
  // spoil.
  dir.put_revocation(SignedRevocation{revocation("rev-1", this->subject_, subject)});
  std::string cause;
  // The branch is chosen at compile time, so the members used for one store need not exist on the
  // other.
  if constexpr (TypeParam::kNeedsServer) {
    this->store_.scratch->connect().exec(
        "UPDATE fenralens.federation_revocations SET admitted_at = 'infinity'");
    cause = "an infinite timestamp has no instant";
  } else {
    this->store_.backend->run_writer_task([](sqlite::Connection& db) {
      db.execute_batch("ALTER TABLE federation_revocations RENAME COLUMN admitted_at TO parked");
    });
    cause = "no such column: admitted_at";
  }
  const FederationError error = refusal_of([&] {
    // New id and later scrub instant, so neither a taken id nor the latch can account for the
    // failure.
    dir.put_revocation(
        SignedRevocation{revocation("rev-2", this->subject_, subject, "2026-05-02T00:00:00Z")});
  });
  EXPECT_EQ(error.kind_token(), "federation_backend");
  EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("backend: last admitted_at: "));
  EXPECT_THAT(std::string(error.what()), HasSubstr(cause));
  // The damage stays in place here, so this check relies on the subject read working with the
  // admitted_at column spoiled or renamed.
  EXPECT_THAT(this->held(subject), SizeIs(1));
}

// The trust gate registered on a backend asks about the revoking key before anything is stored:
// a refusal or a failing scorer stores nothing, and the same revocation offered under no gate is
// stored.
template <typename Store>
class GatedRevocationWrites : public RevocationWrites<Store> {};
using GatedBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(GatedRevocationWrites, GatedBackends);

TYPED_TEST(GatedRevocationWrites, ARegisteredTrustGateDecidesEveryRevocation) {
  const auto& dir = this->dir();
  const std::string subject = digest_of(this->subject_);
  // Rows of all cases pile up under one subject, so the expected size is a running count and not
  // zero or one per case.
  std::size_t stored = 0;
  int n = 0;
  for (const TrustGateCase& c : trust_gate_cases(this->subject_.key_id())) {
    SCOPED_TRACE(c.name);
    // Later scrub instants, so that the anti-rollback latch never stands in the way.
    const std::string scrub = "2026-05-01T00:00:0" + std::to_string(n) + "Z";
    const Revocation offered =
        revocation("rev-gated-" + std::to_string(n++), this->subject_, subject, scrub);
    // A new scorer for each case, so asked() lists only the questions of this case.
    auto scorer = std::make_shared<FixedScorer>(c.answer);
    this->store_.backend->install_admission_gate(std::make_shared<federation::AdmissionGate>(
        federation::AdmissionGate{scorer, c.threshold}));
    if (c.refusal.empty()) {
      dir.put_revocation(SignedRevocation{offered});
      ++stored;
    } else {
      const FederationError error = federation::crossing::testing::error_of(
          [&] { dir.put_revocation(SignedRevocation{offered}); });
      EXPECT_THAT(error.what(), HasSubstr(c.refusal));
    }
    EXPECT_THAT(this->held(subject), SizeIs(stored));
    // The gate asks once about the revoking key or not at all, as the case says. This is checked
    // before the second offer below.
    EXPECT_EQ(scorer->asked(), c.asks ? std::vector<std::string>{this->subject_.key_id()}
                                      : std::vector<std::string>{});
    this->store_.backend->install_admission_gate(nullptr);
    if (!c.refusal.empty()) {
      // Same id and same scrub instant as the refused offer, so a row or latch left behind by the
      // refusal would make this one fail.
      dir.put_revocation(SignedRevocation{offered});
      EXPECT_THAT(this->held(subject), SizeIs(++stored));
    }
  }
}

}  // namespace
}  // namespace fenra::store::test
