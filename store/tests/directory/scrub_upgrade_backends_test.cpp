// The scrub upgrade on every backend: a self-signed node row becomes the authority-scrubbed
// record once (its own admission kept, its wire index entry following the new bytes), the same
// record again writes nothing, and every refusal leaves the row as it was. Concurrent adoptions
// of one record write it once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::AdoptScrubOutcome;

// Offers changed records of one key, k-1, to adopt_scrub_upgrade and compares the stored row
// before and after. SetUp registers k-1 as a self-signed node next to two keys that can act as its
// scrubber, and scrubbed_by builds the record to adopt. The first adoption moves the row out of
// its self-signed state, so the order of calls within a test decides which answer the later ones
// get. Tests read back through lookup_public_key, and index_serves_stored follows the second path,
// by content hash.
template <typename Store>
class ScrubUpgradeOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip in the base SetUp returns only from that call, so it is tested again before the
    // directory is touched.
    if (this->IsSkipped()) return;
    put(this->dir(), admissible("auth-1"));
    put(this->dir(), admissible("auth-2"));
    put(this->dir(), admissible("k-1", "node"));
  }
  // The record of k-1 scrubbed by `scrubber`, its ML-DSA-65 key completed.
  static records::KeyRecord scrubbed_by(std::string scrubber) {
    // Starts from the same record that SetUp registers, so the Ed25519 key, identity type and
    // algorithm agree with the stored row and the offer can be adopted. Tests that need a refusal
    // then spoil a single field of it.
    records::KeyRecord record = admissible("k-1", "node");
    record.scrub_key_id = std::move(scrubber);
    record.scrub_signature_classical = "anchor-sig";
    record.pubkey_ml_dsa_65_base64 = "mldsa-k-1";
    record.registration_envelope = base::json::parse(R"({"key_id":"k-1","n":2})");
    return record;
  }
  // Whether the content-hash read serves exactly the stored row's wire bytes.
  bool index_serves_stored(std::string_view key_id) const {
    // Works from the row as stored, not from the offered record, so the bytes hashed include
    // whatever the store kept or recomputed. A missing row counts as not served.
    const std::optional<records::KeyRecord> stored = this->dir().lookup_public_key(key_id);
    if (!stored) return false;
    const std::string wire = codecs::write_signed_key_record({*stored});
    const auto digest =
        crypto::sha256({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
    // The index is asked under the hash of the row's present bytes. An entry left under the hash
    // of the old bytes would be missed here.
    const auto held =
        this->dir().lookup_signed_record_by_content_hash("Key", base::hex_encode(digest));
    // Finding an entry is not enough; its bytes must equal the wire form.
    return held && std::string(held->begin(), held->end()) == wire;
  }
};
TYPED_TEST_SUITE(ScrubUpgradeOnEveryBackend, AllBackends);

TYPED_TEST(ScrubUpgradeOnEveryBackend, SelfSignedRowBecomesAnchoredOnce) {
  const auto& dir = this->dir();
  EXPECT_EQ(dir.adopt_scrub_upgrade(this->scrubbed_by("auth-1")), AdoptScrubOutcome::Upgraded);

  const std::optional<records::KeyRecord> stored = dir.lookup_public_key("k-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->scrub_key_id, "auth-1");
  EXPECT_EQ(stored->scrub_signature_classical, "anchor-sig");
  EXPECT_EQ(stored->pubkey_ml_dsa_65_base64, "mldsa-k-1");
  // The Ed25519 key is the identity of the row and stays the same through the upgrade.
  EXPECT_EQ(stored->pubkey_ed25519_base64, pubkey_of("k-1"));
  EXPECT_EQ(stored->registration_envelope, this->scrubbed_by("auth-1").registration_envelope);
  // The row hash must be that of the adopted record, so the store cannot carry over the one from
  // the self-signed row.
  EXPECT_EQ(stored->persist_row_hash, codecs::key_record_row_hash(this->scrubbed_by("auth-1")));
  EXPECT_TRUE(this->index_serves_stored("k-1"));

  // The same record again writes nothing; another anchor's record is refused.
  EXPECT_EQ(dir.adopt_scrub_upgrade(this->scrubbed_by("auth-1")),
            AdoptScrubOutcome::AlreadyAdopted);
  // Compares whole records, so a repeat that touched any compared field would show.
  EXPECT_EQ(dir.lookup_public_key("k-1"), stored);
  // This record differs from the adopted one in its scrub key alone, which is enough for a
  // refusal: once anchored, a row cannot move to another authority this way.
  const records::FederationError error =
      refusal_of([&] { (void)dir.adopt_scrub_upgrade(this->scrubbed_by("auth-2")); });
  EXPECT_STREQ(error.what(),
               "conflicts with existing row: adopt_scrub_upgrade k-1: already anchored to a "
               "different record (downgrade/replace refused)");
  EXPECT_EQ(dir.lookup_public_key("k-1"), stored);
}

TYPED_TEST(ScrubUpgradeOnEveryBackend, RefusalsLeaveTheRowAsItWas) {
  struct Case {
    const char* name;
    records::KeyRecord record;
    const char* kind;
    const char* text;
  };
  // Only the envelope is changed, so the scrub key is still k-1 itself and the record carries no
  // granting authority.
  records::KeyRecord self_signed = admissible("k-1", "node");
  self_signed.registration_envelope = base::json::parse(R"({"key_id":"k-1","n":2})");
  // This record and the three after it each start as an adoptable record with one field altered,
  // so each refusal can be traced to that field.
  records::KeyRecord absent = this->scrubbed_by("auth-1");
  absent.key_id = "k-none";
  records::KeyRecord swapped = this->scrubbed_by("auth-1");
  swapped.pubkey_ed25519_base64 = pubkey_of("k-other");
  records::KeyRecord demoted = this->scrubbed_by("auth-1");
  demoted.identity_type = "agent";
  records::KeyRecord wrong_algorithm = this->scrubbed_by("auth-1");
  wrong_algorithm.algorithm = "ed25519";
  // The kind matters as much as the text: a changed key is a conflict, a changed node type has a
  // kind of its own, and the remaining cases are invalid arguments.
  const Case cases[] = {
      {"self-signed", self_signed, "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade requires a granting-authority record "
       "(scrub_key_id != key_id)"},
      {"no row", absent, "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade: no existing row for k-none \u2014 use "
       "register_federation_key"},
      {"pubkey swap", swapped, "federation_conflict",
       "conflicts with existing row: adopt_scrub_upgrade k-1: pubkey change refused (different "
       "identity)"},
      {"node dropped", demoted, "federation_node_identity_immutable",
       "key \"k-1\": a rewrite may not move `node` in or out of identity_type (stored \"node\", "
       "offered \"agent\"); node is fixed at mint"},
      {"algorithm", wrong_algorithm, "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade algorithm must be 'hybrid' (got 'ed25519')"},
  };
  // One snapshot serves all the cases. None may change the row, so even a change left by an
  // earlier case would fail the comparison.
  const std::optional<records::KeyRecord> before = this->dir().lookup_public_key("k-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::FederationError error =
        refusal_of([&] { (void)this->dir().adopt_scrub_upgrade(c.record); });
    EXPECT_EQ(error.kind_token(), c.kind);
    EXPECT_STREQ(error.what(), c.text);
    EXPECT_EQ(this->dir().lookup_public_key("k-1"), before);
  }
  // The refused offer for an unknown key must not have created it.
  EXPECT_FALSE(this->dir().lookup_public_key("k-none"));
}

TYPED_TEST(ScrubUpgradeOnEveryBackend, ConcurrentAdoptionsWriteTheRecordOnce) {
  constexpr int kThreads = 6;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> answers(kThreads);
  // A start gate: each thread counts itself in and then spins until all six have arrived, which
  // makes the adoptions likely to overlap.
  std::atomic<int> ready{0};
  {
    // The inner block joins the threads when this vector is destroyed, so the answers are complete
    // before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        // An exception that escaped a thread would end the whole process, so a refusal is kept as
        // that thread's answer.
        try {
          answers[i] = this->dir().adopt_scrub_upgrade(this->scrubbed_by("auth-1")) ==
                               AdoptScrubOutcome::Upgraded
                           ? "upgraded"
                           : "already_adopted";
        } catch (const records::FederationError& error) {
          answers[i] = error.what();
        }
      });
    }
  }
  // A loser either saw the anchored row (already adopted) or lost the guarded update.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "upgraded"), 1);
  // Timing decides which of the two a loser gets, so both are allowed, but any other error fails
  // the test.
  for (const std::string& answer : answers) {
    EXPECT_THAT(answer, ::testing::AnyOf(
                            "upgraded", "already_adopted",
                            "conflicts with existing row: adopt_scrub_upgrade k-1: row changed "
                            "concurrently"));
  }
  // Whatever the losers were told, the row ends up anchored to auth-1.
  EXPECT_EQ(this->dir().lookup_public_key("k-1")->scrub_key_id, "auth-1");
}

}  // namespace
}  // namespace fenra::store::test
