// One post-quantum sweep pass over a directory: each table is listed once, oldest first, and
// its rows are signed with the bound ML-DSA-65 half and attached; a failing row is logged,
// counted and left pending; a row another worker completed first is skipped without counting
// as a failure; a table that cannot be listed counts zero while the others go on.

#include "fenra/engine/pqc_sweep.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/cold_path_completion.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::engine {
namespace {

namespace json = base::json;

// The span points into the text and copies nothing, so it is good only while the text lives. Calls
// below pass a temporary string, which lasts until the enclosing hash or sign call has returned.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Times are small offsets from one fixed base, so a test sets the age order of its rows by number:
// second(0) is older than second(1).
base::Instant second(std::int64_t s) { return base::Instant{1767225600 + s, 0}; }

// The memory directory seen through the pending listings and attaches only, with a hook run
// after each listing (another worker acting between the listing and the attach) and tables
// whose listing fails.
class Probe final : public federation::NotCarriedDirectory {
 public:
  // Shares ownership of the real directory. The probe stores no rows itself, so what the sweep
  // attaches through it can be read back through the inner one.
  explicit Probe(std::shared_ptr<const federation::FederationDirectory> inner)
      : inner_(std::move(inner)) {}
  // Runs once the rows have been fetched, so a change it makes to the store does not show in the
  // list the sweep goes on to work through. Left empty, it is skipped.
  std::function<void(std::string_view table, const std::vector<records::HybridPendingRow>&)>
      after_list;
  // Table names as the listings below spell them: "keys", "attestations", "revocations". The
  // transparent comparator lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> failing_lists;
  // The limits asked for, in call order. Mutable because the listing methods that append to it are
  // const.
  mutable std::vector<std::int64_t> limits;

  // Returns the probe and not inner_, so code that goes through this view still meets the hook and
  // the failing listings.
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return inner_->attestation_roots();
  }
  std::optional<std::string> node_key_id() const override { return inner_->node_key_id(); }
  std::uint32_t withdraws_walk_depth() const override { return inner_->withdraws_walk_depth(); }
  records::StandingCache* standing_cache() const override { return inner_->standing_cache(); }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return inner_->peer_quota_observation();
  }
  std::vector<records::HybridPendingRow> list_hybrid_pending_keys(std::int64_t n) const override {
    // The argument is evaluated first, so checked() records the limit and may throw before the
    // store is read; listed() then runs the hook on the result. The other two listings follow the
    // same order.
    return listed("keys", inner_->list_hybrid_pending_keys(checked("keys", n)));
  }
  std::vector<records::HybridPendingRow> list_hybrid_pending_attestations(
      std::int64_t n) const override {
    return listed("attestations", inner_->list_hybrid_pending_attestations(
                                      checked("attestations", n)));
  }
  std::vector<records::HybridPendingRow> list_hybrid_pending_revocations(
      std::int64_t n) const override {
    return listed("revocations",
                  inner_->list_hybrid_pending_revocations(checked("revocations", n)));
  }
  void attach_key_pqc_signature(std::string_view id, std::string_view key,
                                std::string_view sig) const override {
    // Attaches pass straight through, so a refusal raised by the inner directory reaches the sweep
    // unchanged.
    inner_->attach_key_pqc_signature(id, key, sig);
  }
  void attach_attestation_pqc_signature(std::string_view id,
                                        std::string_view sig) const override {
    inner_->attach_attestation_pqc_signature(id, sig);
  }
  void attach_revocation_pqc_signature(std::string_view id, std::string_view sig) const override {
    inner_->attach_revocation_pqc_signature(id, sig);
  }

 private:
  std::int64_t checked(std::string_view table, std::int64_t n) const {
    // Recorded ahead of the failure test, so a listing that throws leaves its limit here too.
    limits.push_back(n);
    if (failing_lists.contains(table)) {
      // For "attestations" the text contains "list_hybrid_pending_attestations: database is
      // locked", and the failure test looks for its last part in the log.
      throw records::FederationError::backend("list_hybrid_pending_" + std::string(table) +
                                              ": database is locked");
    }
    return n;
  }
  std::vector<records::HybridPendingRow> listed(std::string_view table,
                                                std::vector<records::HybridPendingRow> rows) const {
    if (after_list) after_list(table, rows);
    return rows;
  }
  std::shared_ptr<const federation::FederationDirectory> inner_;
};

// The helpers write rows straight into the memory state and leave the post-quantum fields unset,
// which makes the rows pending. The sweep runs through probe_, while the checks read through
// inner_ or the state, so that they add no limits and fire no hook.
class PqcSweepPass : public ::testing::Test {
 protected:
  // Members are built in declaration order: inner_ needs backend_, and probe_ needs inner_.
  // Reordering the fields would pass an empty pointer along.
  PqcSweepPass()
      : backend_(std::make_shared<store::memory::MemoryBackend>()),
        inner_(store::memory::MemoryDirectory::create(backend_)),
        probe_(inner_),
        node_(test::make_identity("node", 5)) {}

  // An attestation or revocation of the node stored with its real Ed25519 half only.
  void attestation(const std::string& id, std::int64_t at, std::optional<std::string> classical =
                                                               std::nullopt) {
    // Passing `classical` stores that text in place of a real signature, which is how the failure
    // test plants rows whose signature cannot be decoded.
    records::Attestation row;
    row.attestation_id = id;
    row.attesting_key_id = "node";
    row.attested_key_id = "k-b";
    row.attestation_type = "scores";
    row.asserted_at = second(at);
    // The id is pasted into the JSON text, so it must hold no character that needs escaping.
    row.attestation_envelope = json::parse(R"({"attestation_id":")" + id + R"(","d":"x"})");
    // The signature covers the envelope, so the envelope has to be set before this line.
    row.scrub_signature_classical = classical.value_or(classical_of(row.attestation_envelope));
    row.scrub_key_id = "node";
    row.scrub_timestamp = row.asserted_at;
    backend_->with_state(
        [&](store::memory::MemoryState& state) { state.attestations.push_back(std::move(row)); });
  }
  void revocation(const std::string& id, std::int64_t at) {
    records::Revocation row;
    row.revocation_id = id;
    row.revoked_key_id = "k-b";
    // Filler with the length of a SHA-256 in hex; it is not computed from a key.
    row.revoked_key_sha256_ed25519_raw = std::string(64, 'c');
    row.revoking_key_id = "node";
    row.revoked_at = second(at);
    row.effective_at = row.revoked_at;
    row.revocation_envelope = json::parse(R"({"revocation_id":")" + id + R"("})");
    row.scrub_signature_classical = classical_of(row.revocation_envelope);
    row.scrub_key_id = "node";
    row.scrub_timestamp = row.revoked_at;
    backend_->with_state(
        [&](store::memory::MemoryState& state) { state.revocations.push_back(std::move(row)); });
  }
  // A key record of the node whose envelope binds the node's own ML-DSA-65 key.
  void key(const std::string& id, std::int64_t at) {
    // Several ids can share the node's one key pair: each call gives a new record with the same
    // public keys and its own envelope and signature.
    records::KeyRecord row;
    row.key_id = id;
    row.pubkey_ed25519_base64 = base::base64_encode(node_.local->public_key());
    row.algorithm = "hybrid";
    row.identity_type = "agent";
    row.identity_ref = "ref-" + id;
    row.valid_from = second(at);
    // The ML-DSA-65 key goes into the signed envelope but not into the row's own field for it.
    // That field stays empty until the sweep attaches the signature, which the first test checks.
    json::Object envelope;
    envelope.set("identity_type", json::Value(row.identity_type));
    envelope.set("key_id", json::Value(id));
    envelope.set("pubkey_ed25519_base64", json::Value(row.pubkey_ed25519_base64));
    envelope.set("pubkey_ml_dsa_65_base64", json::Value(*node_.local->local_pqc_public_key_b64()));
    row.registration_envelope = json::Value(std::move(envelope));
    row.scrub_signature_classical = classical_of(row.registration_envelope);
    // The hash is taken over the same canonical bytes that were signed above, so a change to the
    // envelope must come before both steps.
    row.original_content_hash = base::hex_encode(
        crypto::sha256(bytes_of(json::jcs_canonical_bytes(row.registration_envelope))));
    // A key record names itself as its signer, unlike the attestations and revocations, which name
    // "node".
    row.scrub_key_id = id;
    row.scrub_timestamp = row.valid_from;
    // Keyed by id, so a second call with the same id replaces the record, where the other two
    // helpers append.
    backend_->with_state(
        [&](store::memory::MemoryState& state) { state.key_records[id] = std::move(row); });
  }
  // Signs the canonical JSON, not the text the envelope was parsed from, so member order and
  // spacing in the source do not affect the signature.
  std::string classical_of(const json::Value& envelope) const {
    return base::base64_encode(
        node_.local->sign_classical(bytes_of(json::jcs_canonical_bytes(envelope))));
  }
  // The stored ML-DSA-65 half verifies, with the node's key, over the envelope's canonical
  // bytes followed by the raw classical signature.
  bool bound_half_verifies(const json::Value& envelope, const std::string& classical,
                           const std::string& pqc) const {
    std::string message = json::jcs_canonical_bytes(envelope);
    // The raw signature bytes are appended, not their base64 text. As the post-quantum half covers
    // them, replacing the classical signature would make this check fail.
    const std::vector<std::uint8_t> raw = base::base64_decode(classical);
    message.append(raw.begin(), raw.end());
    const std::vector<std::uint8_t> key = base::base64_decode(*node_.local->local_pqc_public_key_b64());
    const std::vector<std::uint8_t> sig = base::base64_decode(pqc);
    // The size is tested first because building a fixed-size span from a vector of another length
    // is undefined behaviour; && stops before that happens.
    return key.size() == crypto::kMlDsa65VerifyingKeyBytes &&
           crypto::mldsa65_verify(
               std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(),
                                                                                key.size()),
               bytes_of(message), sig);
  }
  std::vector<std::string> pending(std::string_view table) const {
    // A name other than "keys" or "attestations" falls through to revocations. The limit of 100 is
    // far above the number of rows a test here creates.
    std::vector<records::HybridPendingRow> rows =
        table == "keys"           ? inner_->list_hybrid_pending_keys(100)
        : table == "attestations" ? inner_->list_hybrid_pending_attestations(100)
                                  : inner_->list_hybrid_pending_revocations(100);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
  }

  std::shared_ptr<store::memory::MemoryBackend> backend_;
  std::shared_ptr<const federation::FederationDirectory> inner_;
  Probe probe_;
  test::Identity node_;
};

// The order is scanned, signed, failed. A row finished by another worker is in the first number
// alone, so scanned can exceed the sum of the other two, as in counts(2, 1, 0).
PqcSweepCounts counts(std::uint64_t scanned, std::uint64_t signed_, std::uint64_t failed) {
  return PqcSweepCounts{scanned, signed_, failed};
}

TEST_F(PqcSweepPass, CompletesEveryKindWithTheBoundHalfAndDrainsABacklogOneBatchAPass) {
  for (int i = 0; i < 5; ++i) key("k-" + std::to_string(i), 10 - i);  // k-4 is the oldest
  attestation("att-1", 1);
  revocation("rev-1", 1);

  // With a batch of 2 the pass takes k-4 (second 6) and k-3 (second 7). Together with one
  // attestation and one revocation that makes 4 rows scanned.
  PqcSweepReport first = pqc_sweep_pass(probe_, *node_.local, 2);
  EXPECT_EQ(first.keys, counts(2, 2, 0));
  EXPECT_EQ(first.attestations, counts(1, 1, 0));
  EXPECT_EQ(first.revocations, counts(1, 1, 0));
  EXPECT_EQ(first.scanned, 4u);
  EXPECT_EQ(first.signed_, 4u);
  EXPECT_EQ(first.failed, 0u);
  // One listing per table, each with the batch size; the oldest keys went first.
  EXPECT_EQ(probe_.limits, (std::vector<std::int64_t>{2, 2, 2}));
  EXPECT_EQ(pending("keys"), (std::vector<std::string>{"k-2", "k-1", "k-0"}));

  // The five keys drain as 2, 2, 1: this pass takes k-2 and k-1, the next takes k-0, and the
  // fourth finds nothing and returns an empty report.
  EXPECT_EQ(pqc_sweep_pass(probe_, *node_.local, 2).keys, counts(2, 2, 0));
  EXPECT_EQ(pqc_sweep_pass(probe_, *node_.local, 2).keys, counts(1, 1, 0));
  EXPECT_EQ(pqc_sweep_pass(probe_, *node_.local, 2), PqcSweepReport{});

  // k-0 is the newest key and so the last one signed; the first pass did not touch it.
  const records::KeyRecord stored = *inner_->lookup_public_key("k-0");
  EXPECT_EQ(stored.pubkey_ml_dsa_65_base64, node_.local->local_pqc_public_key_b64());
  // The optionals are dereferenced below, so the test must stop here if either is unset.
  ASSERT_TRUE(stored.scrub_signature_pqc && stored.pqc_completed_at);
  EXPECT_TRUE(bound_half_verifies(stored.registration_envelope, stored.scrub_signature_classical,
                                  *stored.scrub_signature_pqc));
  const records::Attestation att = *inner_->get_attestation("att-1");
  ASSERT_TRUE(att.scrub_signature_pqc && att.pqc_completed_at);
  EXPECT_TRUE(bound_half_verifies(att.attestation_envelope, att.scrub_signature_classical,
                                  *att.scrub_signature_pqc));
  // ASSERT_TRUE returns from the function it stands in, so this lambda must return void, and a
  // failed assertion leaves the lambda rather than the whole test.
  backend_->with_state([&](store::memory::MemoryState& state) {
    const records::Revocation& rev = state.revocations.at(0);
    ASSERT_TRUE(rev.scrub_signature_pqc && rev.pqc_completed_at);
    EXPECT_TRUE(bound_half_verifies(rev.revocation_envelope, rev.scrub_signature_classical,
                                    *rev.scrub_signature_pqc));
  });
}

TEST_F(PqcSweepPass, BatchSizesZeroAndNegative) {
  key("k-1", 0);
  attestation("att-1", 0);
  // A batch of zero scans nothing, and the key is still pending afterwards.
  EXPECT_EQ(pqc_sweep_pass(probe_, *node_.local, 0), PqcSweepReport{});
  EXPECT_EQ(pending("keys").size(), 1u);
  // A negative size reads as no limit on every backend.
  const PqcSweepReport all = pqc_sweep_pass(probe_, *node_.local, -1);
  EXPECT_EQ(all.signed_, 2u);
  // The last limit recorded belongs to the pass of size -1, so the sweep turns the negative size
  // into a positive limit before it reaches a listing.
  EXPECT_GT(probe_.limits.back(), 0);
}

TEST_F(PqcSweepPass, ARowTheColdPathCompletesFirstKeepsItsOneSignatureAndIsNoFailure) {
  attestation("att-1", 0);
  attestation("att-2", 1);
  std::optional<std::string> cold_signature;
  probe_.after_list = [&](std::string_view table, const std::vector<records::HybridPendingRow>&
                                                      rows) {
    // Acts on the attestation listing alone, and once: cold_signature is set at the end of the
    // first run.
    if (table != "attestations" || cold_signature) return;
    // The write's own completion lands between the sweep's listing and its attach.
    const records::HybridPendingRow& row = rows.at(0);
    // att-1 is the older row and so rows.at(0). Its completion is attached through inner_, while
    // the sweep still holds the row in its list as pending.
    cold_path_pqc_sign(ColdPathCompletion{PendingRecordKind::kAttestation, row.id, row.envelope,
                                          row.scrub_signature_classical, node_.local, inner_});
    cold_signature = inner_->get_attestation(row.id)->scrub_signature_pqc;
  };
  // The line expected below is logged at debug level. The level is put back before the first
  // assertion, so a failed one cannot leave it changed for later tests.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  const PqcSweepReport report = pqc_sweep_pass(probe_, *node_.local, 10);
  base::log::set_level(base::log::Level::kInfo);

  // Both rows were scanned and att-2 was signed; att-1 counts neither as signed nor as failed.
  EXPECT_EQ(report.attestations, counts(2, 1, 0));
  ASSERT_TRUE(cold_signature);
  EXPECT_EQ(inner_->get_attestation("att-1")->scrub_signature_pqc, cold_signature);
  std::vector<std::string> events;
  for (const base::log::Event& e : capture.events()) {
    if (e.target != "fenra_persist::engine") continue;
    events.push_back(std::string(base::log::level_name(e.level)) + " " + e.message + " " +
                     e.fields.at(0).name + "=" + e.fields.at(0).value.value_or(""));
  }
  // The whole list is compared, so a warning about att-1, or a second engine event of whatever
  // level, would fail the test.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "DEBUG sweep: row hybrid-completed by another worker attestation_id=att-1"}));
}

TEST_F(PqcSweepPass, FailuresAreLoggedCountedAndLeftPendingWhileOtherTablesGoOn) {
  // Two attestations whose classical half does not decode are older than the good one.
  attestation("att-bad-1", 0, "not base64!");
  attestation("att-bad-2", 1, "@@@@");
  attestation("att-good", 2);
  key("k-1", 0);
  revocation("rev-1", 0);

  {
    // The block ends this capture before the second pass starts its own, so the two sets of events
    // stay apart.
    base::log::Capture capture;
    // As many failing rows as the batch: the pass never reaches the newer pending row.
    const PqcSweepReport report = pqc_sweep_pass(probe_, *node_.local, 2);
    // The batch of 2 is used up by the two bad rows, which are the oldest, so att-good is not
    // scanned and is still pending below.
    EXPECT_EQ(report.attestations, counts(2, 0, 2));
    EXPECT_EQ(report.keys, counts(1, 1, 0));
    EXPECT_EQ(report.failed, 2u);
    std::vector<std::string> lines;
    for (const base::log::Event& e : capture.events()) {
      if (e.message != "sweep: cold_path_pqc_sign failed") continue;
      EXPECT_EQ(e.level, base::log::Level::kWarn);
      lines.push_back(e.fields.at(0).name + "=" + e.fields.at(0).value.value_or("") + " " +
                      e.fields.at(1).name + "=" + e.fields.at(1).value.value_or(""));
    }
    ASSERT_EQ(lines.size(), 2u);
    // Only the start of the text is compared; the decoder's own words after the colon are left
    // open.
    EXPECT_TRUE(lines[0].starts_with("attestation_id=att-bad-1 error=classical_sig base64 decode: "))
        << lines[0];
  }
  EXPECT_EQ(pending("attestations"),
            (std::vector<std::string>{"att-bad-1", "att-bad-2", "att-good"}));

  // The attestation listing fails: keys and revocations are still worked through.
  key("k-2", 1);
  // k-1 was signed in the first pass, which leaves k-2 as the one pending key for this pass.
  probe_.failing_lists = {"attestations"};
  base::log::Capture capture;
  const PqcSweepReport report = pqc_sweep_pass(probe_, *node_.local, 10);
  // Three attestations are still pending, yet the counts are zero: a failed listing yields no
  // rows, so none is scanned or failed. The warning checked below is what shows the fault.
  EXPECT_EQ(report.attestations, PqcSweepCounts{});
  EXPECT_EQ(report.keys, counts(1, 1, 0));
  EXPECT_EQ(report.revocations, PqcSweepCounts{});  // completed by the first pass
  bool logged = false;
  for (const base::log::Event& e : capture.events()) {
    if (e.message == "sweep_attestations: list failed") {
      logged = e.level == base::log::Level::kWarn && e.fields.at(0).name == "error" &&
               e.fields.at(0).value.value_or("").find("database is locked") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(PqcSweepPass, ASignerWithoutAnMlDsaKeyFailsEveryRowAndSignsNothing) {
  attestation("att-1", 0);
  key("k-1", 0);
  // The last argument leaves out the ML-DSA-65 half, so this signer can make the classical
  // signature but not the one the sweep needs.
  const test::Identity classical_only = test::make_identity("node", 5, false);
  base::log::Capture capture;
  const PqcSweepReport report = pqc_sweep_pass(probe_, *classical_only.local, 1000);
  // One attestation and one key make 2; the revocation table is empty and adds nothing.
  EXPECT_EQ(report.scanned, 2u);
  EXPECT_EQ(report.failed, 2u);
  EXPECT_EQ(report.signed_, 0u);
  EXPECT_FALSE(inner_->get_attestation("att-1")->scrub_signature_pqc);
}

}  // namespace
}  // namespace fenra::engine
