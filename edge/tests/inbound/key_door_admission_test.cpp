// The registration Key door and the first-contact lookup over real directories: what a record
// must prove before anything is written, what the directory's apply or the introduction bridge
// then decides, and the texts each refusal logs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/cells.hpp"
#include "fenra/edge/first_contact.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
namespace log = base::log;
using records::KeyRecord;

// The first field of that name wins. A missing field and a field without a value both give
// nullopt, so callers cannot tell the two apart.
std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// Re-proves `record` under `signer`: an envelope naming the record's subject, its content hash,
// and the signature pair over it (the ML-DSA-65 half only when `with_pqc`).
void prove(KeyRecord& record, const records::LocalSigner& signer, bool with_pqc = true) {
  // The envelope copies its values from the record, so any change to the key id or the public keys
  // must be made before this call. The signer's id (scrub_key_id) is not part of the envelope and
  // has to be set by the caller as well.
  json::Object envelope;
  envelope.set("identity_type", json::Value(record.identity_type));
  envelope.set("key_id", json::Value(record.key_id));
  envelope.set("pubkey_ed25519_base64", json::Value(record.pubkey_ed25519_base64));
  // A record without an ML-DSA-65 key leaves the member out altogether instead of writing null,
  // which changes the bytes that are hashed and signed.
  if (record.pubkey_ml_dsa_65_base64) {
    envelope.set("pubkey_ml_dsa_65_base64", json::Value(*record.pubkey_ml_dsa_65_base64));
  }
  record.registration_envelope = json::Value(std::move(envelope));
  // The hash and both signatures start from these canonical bytes. Canonical JSON sorts its
  // members, so the order of the set calls above has no effect.
  const std::string canonical = json::jcs_canonical_bytes(record.registration_envelope);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                            canonical.size());
  record.original_content_hash = base::hex_encode(crypto::sha256(bytes));
  const crypto::Ed25519Signature classical = signer.sign_classical(bytes);
  record.scrub_signature_classical = base::base64_encode(classical);
  // Records here are usually copies of proven ones. Without the reset, with_pqc = false would
  // leave the copied signature in place.
  record.scrub_signature_pqc.reset();
  if (with_pqc) {
    // The ML-DSA-65 half signs the canonical bytes followed by the Ed25519 signature. This ties
    // the halves together: replacing the classical signature also invalidates the other one.
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    record.scrub_signature_pqc = base::base64_encode(signer.sign_pqc(bound));
  }
}

// A directory whose key reads fail, as an unreachable store's do.
class UnreadableDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  UnreadableDirectory() : NullAccessorsDirectory(8) {}
  // Throws where an empty directory would return nullopt, so the callers have to treat "cannot be
  // read" differently from "not held".
  std::optional<KeyRecord> lookup_public_key(std::string_view) const override {
    throw records::FederationError::backend("lookup_public_key: connection refused");
  }
};

// A bridge that answers from a script and keeps what it was handed.
class ScriptedBridge final : public IntroductionBridge {
 public:
  Answer answer;
  std::vector<std::pair<std::uint8_t, std::string>> calls;
  Answer apply_introduced_record(std::uint8_t kind, std::string_view json_text) override {
    // Copies the text, because the view is only known to be valid during the call.
    calls.emplace_back(kind, std::string(json_text));
    return answer;
  }
};

class KeyDoor : public ::testing::TestWithParam<testing::Backend> {
 protected:
  // The local capture ends with this method, so setup lines cannot show up in the captures of
  // door(). Both nodes are made in the home store, which leaves the store under test without
  // either key.
  void SetUp() override {
    log::Capture quiet;
    home_ = testing::open_store(testing::Backend::Memory);
    store_ = testing::open_store(GetParam());
    a_ = testing::make_node(41, *home_->directory);
    c_ = testing::make_node(43, *home_->directory);
  }
  // Without a bridge the door applies a proven record to the directory itself; with one, the write
  // is handed to the bridge.
  FirstContactContext context(std::shared_ptr<IntroductionBridge> bridge = nullptr) {
    return {store_->directory, std::move(bridge)};
  }
  // The door's answer and the `error` (or `outcome`) field of the one WARN it logged.
  std::pair<FirstContactAnswer, std::optional<std::string>> door(const KeyRecord& record,
                                                                 const FirstContactContext& ctx) {
    // A fresh capture for each call limits the events to this one record, so several calls in a
    // test do not add up.
    log::Capture capture;
    const FirstContactAnswer answer = first_contact_key_door(ctx, record);
    const auto events = capture.events();
    // No event at all is what an accepted record gives, so nullopt here stands for silence.
    if (events.empty()) return {answer, std::nullopt};
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "fenra_edge::first_contact");
    // A refused proof logs its text under "error", while a refusal by the directory's apply logs
    // under "outcome". The first is preferred and the second is the fallback.
    const auto error = field(events[0], "error");
    return {answer, error ? error : field(events[0], "outcome")};
  }

  std::unique_ptr<testing::Store> home_;
  std::unique_ptr<testing::Store> store_;
  testing::Node a_, c_;
};

// Refusals carry true in the first member. Accepted records give {false, 0} when newly applied and
// {false, 1} when already held.
constexpr FirstContactAnswer kProofFailed{true, 6};
constexpr FirstContactAnswer kKeyRefused{true, 7};

TEST_P(KeyDoor, TheProofOfPossessionRefusesBeforeAnythingIsWritten) {
  const KeyRecord good = a_.record.record;
  const struct {
    const char* name;
    std::function<void(KeyRecord&)> change;
    // An empty string means the text is not compared, only that one was logged.
    std::string error;
  } cases[] = {
      {"algorithm Hybrid", [](KeyRecord& r) { r.algorithm = "Hybrid"; },
       "invalid argument: algorithm must be 'hybrid' for registration (got 'Hybrid')"},
      {"algorithm with a blank", [](KeyRecord& r) { r.algorithm = "hybrid "; },
       "invalid argument: algorithm must be 'hybrid' for registration (got 'hybrid ')"},
      {"no key id", [](KeyRecord& r) { r.key_id.clear(); },
       "invalid argument: key_id must be non-empty for registration"},
      {"no signer", [](KeyRecord& r) { r.scrub_key_id.clear(); },
       "invalid argument: scrub_key_id must be non-empty for registration"},
      {"upper-case hash",
       [](KeyRecord& r) {
         // The digest is the same number, but the comparison is on the text, so upper-case hex
         // digits count as a mismatch.
         for (char& ch : r.original_content_hash) ch = static_cast<char>(std::toupper(ch));
       },
       ""},
      {"a 31-byte key",
       [](KeyRecord& r) {
         // Valid base64 of 31 bytes, one short of an Ed25519 public key. The record is not proven
         // again, so its envelope still states the old key.
         r.pubkey_ed25519_base64 = base::base64_encode(std::vector<std::uint8_t>(31, 1));
       },
       ""},
      {"signed by a key the directory lacks",
       [&](KeyRecord& r) {
         // C's key exists only in the home store. The signature is genuine, so the one thing
         // missing is a registered signer to verify it by.
         r.scrub_key_id = c_.key_id;
         prove(r, *c_.signer);
       },
       "scrub-signature verification failed: registration signer (scrub_key_id=" + c_.key_id +
           ") is not registered"},
      {"no ML-DSA-65 key and no ML-DSA-65 signature",
       [&](KeyRecord& r) {
         // Removed before proving, so the envelope omits the key too. Hash and Ed25519 signature
         // then agree, and only the policy against records lacking the second half is left to
         // refuse.
         r.pubkey_ml_dsa_65_base64.reset();
         prove(r, *a_.signer, /*with_pqc=*/false);
       },
       "scrub-signature verification failed: registration hybrid-verify: hybrid-pending row "
       "rejected by Strict policy (verify_hybrid_pending_rejected)"},
      {"the ML-DSA-65 key without its signature",
       [&](KeyRecord& r) { prove(r, *a_.signer, /*with_pqc=*/false); },
       "scrub-signature verification failed: registration hybrid-verify: PQC signature without "
       "pubkey (or vice versa) — both required (verify_hybrid_pqc_fields_mismatch)"},
      {"a signature of other bytes",
       [&](KeyRecord& r) {
         // A well-formed Ed25519 signature, but made over C's envelope, so it decodes properly and
         // fails in verification.
         r.scrub_signature_classical = c_.record.record.scrub_signature_classical;
       },
       "scrub-signature verification failed: registration hybrid-verify: crypto: Classical "
       "signature verification failed: Ed25519 (verify_hybrid_crypto)"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy, so the changes do not pile up.
    KeyRecord record = good;
    c.change(record);
    const auto [answer, error] = door(record, context());
    EXPECT_EQ(answer, kProofFailed) << c.name;
    ASSERT_TRUE(error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(*error, c.error) << c.name;
    }
    // Looks up the unchanged key id, since one case clears the id in its record. The store is
    // shared by all cases and must still lack the key after each.
    EXPECT_FALSE(store_->directory->lookup_public_key(good.key_id)) << c.name;
  }
  // The two texts that carry computed values.
  KeyRecord upper = good;
  for (char& ch : upper.original_content_hash) ch = static_cast<char>(std::toupper(ch));
  // The message shows both digests, the computed one in lower case and the declared one in upper
  // case, so the expected text is put together from the two records.
  EXPECT_EQ(door(upper, context()).second,
            "scrub-signature verification failed: registration original_content_hash mismatch: "
            "envelope canonicalizes to " +
                good.original_content_hash + ", record declares " + upper.original_content_hash);
}

TEST_P(KeyDoor, AProvenRecordIsAppliedOnceThenHeld) {
  // Zero from the lookup means the key is not held; after the door has applied the record, the
  // same lookup gives 1.
  EXPECT_EQ(first_contact_lookup(context(), a_.key_id), (FirstContactAnswer{false, 0}));
  EXPECT_EQ(door(a_.record.record, context()),
            std::make_pair(FirstContactAnswer{false, 0}, std::optional<std::string>()));
  EXPECT_EQ(first_contact_lookup(context(), a_.key_id), (FirstContactAnswer{false, 1}));
  // Presenting the same record again is no refusal: the answer only changes from 0 to 1.
  EXPECT_EQ(door(a_.record.record, context()).first, (FirstContactAnswer{false, 1}));
  // A record signed by a registered key verifies by that key.
  KeyRecord by_a = c_.record.record;
  // A is registered in this store by now, so the signer lookup succeeds. Before A's own record was
  // applied, the same proof would have been refused as coming from an unregistered signer.
  by_a.scrub_key_id = a_.key_id;
  prove(by_a, *a_.signer);
  EXPECT_EQ(door(by_a, context()).first, (FirstContactAnswer{false, 0}));
  // The stored row keeps A as the signer; it is not turned into a self-signed record of C.
  EXPECT_EQ(store_->directory->lookup_public_key(c_.key_id)->scrub_key_id, a_.key_id);
}

TEST_P(KeyDoor, TheDirectoryRefusingAProvenRecordIsAKeyRefusal) {
  // A must be held first, otherwise the next record would be an ordinary first registration with
  // nothing to swap.
  ASSERT_EQ(door(a_.record.record, context()).first, (FirstContactAnswer{false, 0}));
  // The same key id proven by other keys: the held key may not be swapped.
  KeyRecord swap = c_.record.record;
  // With both ids set to A's, the record counts as self-signed and is verified by the key it
  // carries, which is C's. The proof therefore passes, and the refusal has to come from the apply
  // step: answer 7, not 6.
  swap.key_id = a_.key_id;
  swap.scrub_key_id = a_.key_id;
  prove(swap, *c_.signer);
  const auto [answer, outcome] = door(swap, context());
  EXPECT_EQ(answer, kKeyRefused);
  ASSERT_TRUE(outcome);
  // The apply result in its debug form: the refusal reason by its variant name.
  EXPECT_EQ(*outcome, "Refused { reason: PubkeySwap }");
  // The refused record left the held row alone: A's original key is still there.
  EXPECT_EQ(store_->directory->lookup_public_key(a_.key_id)->pubkey_ed25519_base64,
            a_.record.record.pubkey_ed25519_base64);
}

INSTANTIATE_TEST_SUITE_P(Directories, KeyDoor,
                         ::testing::Values(testing::Backend::Memory, testing::Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

TEST(KeyDoorLookup, AnUnreadableDirectoryFailsClosed) {
  log::Capture quiet;
  const auto home = testing::open_store(testing::Backend::Memory);
  const testing::Node a = testing::make_node(45, *home->directory);
  const testing::Node c = testing::make_node(47, *home->directory);
  const FirstContactContext context{std::make_shared<UnreadableDirectory>(), nullptr};
  log::Capture capture;
  // A failed read is reported as neither held nor absent: the first member is true, unlike the two
  // ordinary answers {false, 0} and {false, 1}.
  EXPECT_EQ(first_contact_lookup(context, "k-1"), (FirstContactAnswer{true, 8}));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "first contact: key lookup failed (FenraEdge#683)");
  EXPECT_EQ(field(capture.events()[0], "key_id"), "k-1");
  // Dropped so that the events of one call are not counted with those of the next; the size checks
  // expect exactly one.
  capture.clear();
  // A self-signed record needs no lookup, so the proof holds; the write then fails.
  EXPECT_EQ(first_contact_key_door(context, a.record.record), kKeyRefused);
  // A signer lookup that fails refuses the proof with the failure's own text.
  KeyRecord by_c = a.record.record;
  // The signer now differs from the record's own key id, which forces the directory lookup that a
  // self-signed record avoids.
  by_c.scrub_key_id = c.key_id;
  prove(by_c, *c.signer);
  // Removes what the failed write logged, leaving only the signer lookup's refusal to be examined.
  capture.clear();
  EXPECT_EQ(first_contact_key_door(context, by_c), kProofFailed);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "first contact: proof of possession refused (FenraEdge#683)");
  EXPECT_EQ(field(capture.events()[0], "error"), "backend: lookup_public_key: connection refused");
}

TEST(KeyDoorBridge, WritesGoThroughTheBridgeAndNeverTheDirectory) {
  log::Capture quiet;
  const auto home = testing::open_store(testing::Backend::Memory);
  const auto store = testing::open_store(testing::Backend::Sqlite);
  const testing::Node a = testing::make_node(49, *home->directory);
  auto bridge = std::make_shared<ScriptedBridge>();
  const FirstContactContext context{store->directory, bridge};
  using Kind = IntroductionBridge::Answer::Kind;
  // Pairs each bridge answer with the door's: Applied and Unchanged map to the same 0 and 1 the
  // directory path gives, and Refused to the key refusal.
  const struct {
    Kind kind;
    FirstContactAnswer answer;
  } answers[] = {
      {Kind::Applied, {false, 0}}, {Kind::Unchanged, {false, 1}}, {Kind::Refused, kKeyRefused}};
  for (const auto& c : answers) {
    // The text is set for all three answers, but it is only expected in the log for the refusal.
    bridge->answer = {c.kind, "bridge says no"};
    log::Capture capture;
    EXPECT_EQ(first_contact_key_door(context, a.record.record), c.answer);
    if (c.kind == Kind::Refused) {
      ASSERT_EQ(capture.events().size(), 1u);
      EXPECT_EQ(field(capture.events()[0], "outcome"), "bridge says no");
    }
  }
  // The bridge answered Applied once, yet the directory holds nothing: the door does not repeat
  // the write there.
  EXPECT_FALSE(store->directory->lookup_public_key(a.key_id));
  // One call for each answer, though the record was the same each time, so an earlier Applied does
  // not keep the door from asking again.
  ASSERT_EQ(bridge->calls.size(), 3u);
  // The kind tells the bridge what the text holds: 0 for a key record here, 1 for an attestation
  // further down.
  EXPECT_EQ(bridge->calls[0].first, 0);
  EXPECT_EQ(bridge->calls[0].second, key_record_door_body(a.record.record));
  EXPECT_TRUE(bridge->calls[0].second.starts_with(R"({"record":{"key_id":")"));
  // A refused proof never reaches the bridge.
  KeyRecord bad = a.record.record;
  bad.algorithm = "Hybrid";
  EXPECT_EQ(first_contact_key_door(context, bad), kProofFailed);
  // Still three, because the algorithm check fails before the bridge is asked.
  EXPECT_EQ(bridge->calls.size(), 3u);

  // Attestations: the body leaves out each default member on its own condition.
  records::SignedAttestation signed_attestation;
  records::Attestation& att = signed_attestation.attestation;
  att.attestation_id = "att-1";
  att.attesting_key_id = a.key_id;
  att.attested_key_id = "k-2";
  att.attestation_type = "vouches_for";
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z. With zero nanoseconds the body
  // shows no fraction, while the half second in scrub_timestamp below is written as ".500Z".
  att.asserted_at = base::Instant{1'700'000'000, 0};
  // An explicit null stays in the body as a member with the value null; it is not dropped like an
  // unset one.
  att.attestation_envelope = json::Value(nullptr);
  att.original_content_hash = "00";
  att.scrub_signature_classical = "sig";
  att.scrub_key_id = a.key_id;
  att.scrub_timestamp = base::Instant{1'700'000'000, 500'000'000};
  att.persist_row_hash = "hash";
  att.withdraws_admission_rule = 7;
  // This value is absent from the expected body, while the tier set on the next line is present:
  // "federation" is a default that is left out.
  att.cohort_scope = "federation";
  att.tier = "community_dek";
  // Clears the key record calls, so index 0 below is the first attestation.
  bridge->calls.clear();
  bridge->answer = {Kind::Applied, {}};
  // The result is true for Applied, false for Unchanged, and the bridge's own text for a refusal.
  EXPECT_EQ(apply_introduced_attestation(context, signed_attestation),
            (std::variant<bool, std::string>(true)));
  bridge->answer = {Kind::Unchanged, {}};
  EXPECT_EQ(apply_introduced_attestation(context, signed_attestation),
            (std::variant<bool, std::string>(false)));
  // The expected value is wrapped in std::string explicitly, so the text cannot be converted to
  // the variant's bool alternative.
  bridge->answer = {Kind::Refused, "not admitted"};
  EXPECT_EQ(apply_introduced_attestation(context, signed_attestation),
            (std::variant<bool, std::string>(std::string("not admitted"))));
  ASSERT_EQ(bridge->calls.size(), 3u);
  EXPECT_EQ(bridge->calls[0].first, 1);
  const std::string& body = bridge->calls[0].second;
  // Compared as a whole string, so member order, omitted members and time format are all fixed.
  // Only the key id is spliced in, as it comes from the generated node.
  EXPECT_EQ(body, R"({"attestation":{"attestation_id":"att-1","attesting_key_id":")" + a.key_id +
                      R"(","attested_key_id":"k-2","attestation_type":"vouches_for",)"
                      R"("asserted_at":"2023-11-14T22:13:20Z","attestation_envelope":null,)"
                      R"("original_content_hash":"00","scrub_signature_classical":"sig",)"
                      R"("scrub_key_id":")" +
                      a.key_id +
                      R"(","scrub_timestamp":"2023-11-14T22:13:20.500Z","persist_row_hash":"hash",)"
                      R"("withdraws_admission_rule":7,"tier":"community_dek"}})");
}

}  // namespace
}  // namespace fenra::edge
