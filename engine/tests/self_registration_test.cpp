/*
 * Exercises how an engine registers its own federation key and how it later re-signs a stored row
 * whose envelope lacks the subject binding. A Node joins an in-memory directory to engine services
 * built from fixed seeds and a fixed clock, so keys, key ids and timestamps repeat between runs.
 * The rebind tests first register a row through the real code, then usually strip its binding with
 * unbound_row and run the rebind over it. PlanCalls replaces the planner and records what it was
 * shown, while the directory records attempted writes, so a test can tell how far a call got
 * before it returned or threw. Everything after the JSON wording test is compiled under
 * FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE.
 */
#include "fenra/engine/self_registration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/testing/signers.hpp"

namespace fenra::engine {
namespace {

namespace json = base::json;
using records::FederationError;
using records::KeyApplyRefusal;
using records::KeyRecord;

// Wraps the reason in the full outcome type, so that EXPECT_EQ compares two RebindOutcome values
// and not a variant with one of its alternatives.
RebindOutcome refused(KeyApplyRefusal reason) { return records::Refused<KeyApplyRefusal>{reason}; }

// Whole strings are compared, so the member order, the lack of whitespace and the spelling of each
// reason are all pinned; renaming an enumerator's word breaks this test.
TEST(RebindOutcomeJson, IsCanonicalWithTheReasonWord) {
  EXPECT_EQ(rebind_outcome_json(records::Rebound{}), R"({"outcome":"rebound"})");
  EXPECT_EQ(rebind_outcome_json(records::Unchanged{}), R"({"outcome":"unchanged"})");
  EXPECT_EQ(rebind_outcome_json(refused(KeyApplyRefusal::pubkey_swap)),
            R"({"outcome":"refused","reason":"pubkey_swap"})");
  EXPECT_EQ(rebind_outcome_json(refused(KeyApplyRefusal::node_identity_changed)),
            R"({"outcome":"refused","reason":"node_identity_changed"})");
}

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

constexpr std::array<std::uint8_t, 32> kSeed = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Differs from kSeed so that the two halves of a hybrid signer do not share seed material.
constexpr std::array<std::uint8_t, 32> kPqcSeed = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                   2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
// The trailing 789 nanoseconds are there to be lost: rows are expected to carry kNowMicros, where
// 123'456'789 has been cut down to 123'456'000.
constexpr base::Instant kNow{1'790'000'000, 123'456'789};
constexpr base::Instant kNowMicros{1'790'000'000, 123'456'000};

// The key rows of a directory, with scripted answers for the writes.
class KeyDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  // The scripted error is thrown before the map is touched, so a failed put leaves no row.
  // Otherwise the row replaces whatever was under the same key id; this double detects no
  // conflicts by itself, which is why a conflict has to be scripted.
  void put_public_key(const records::SignedKeyRecord& record) const override {
    std::lock_guard lock(mutex_);
    if (put_error) throw *put_error;
    rows[record.record.key_id] = record.record;
  }
  // Counts the call before searching, so misses count too. The row is returned as a copy, and
  // later edits to rows do not reach a record already handed out.
  std::optional<KeyRecord> lookup_public_key(std::string_view key_id) const override {
    std::lock_guard lock(mutex_);
    ++lookups;
    const auto found = rows.find(std::string(key_id));
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  // Notes the record before throwing, so rebound_writes counts attempts, failed ones included. It
  // leaves rows alone: after a successful rebind the map still holds the old row, and the new one
  // has to be read from rebound_writes.
  std::variant<records::Rebound, records::Unchanged> store_rebound_key_record(
      const KeyRecord& record) const override {
    std::lock_guard lock(mutex_);
    rebound_writes.push_back(record);
    if (rebound_error) throw *rebound_error;
    return rebound_answer;
  }

  // Scripted state and what the calls left; guarded by mutex_ while the procedures run.
  mutable std::map<std::string, KeyRecord> rows;
  mutable std::vector<KeyRecord> rebound_writes;
  mutable int lookups = 0;
  // While set, every put throws a copy of it.
  std::optional<FederationError> put_error;
  std::optional<FederationError> rebound_error;
  // Given back when rebound_error is empty. Rebound is the default, so a test that expects
  // Unchanged without scripting it shows that the answer did not come from this write.
  std::variant<records::Rebound, records::Unchanged> rebound_answer = records::Rebound{};

 private:
  mutable std::mutex mutex_;
};

// The same seed gives the same key pair, so two signers built from one seed are interchangeable.
std::shared_ptr<const keyring::HardwareSigner> ed25519(const std::array<std::uint8_t, 32>& seed) {
  return std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(seed, "fenra-node"));
}

struct Node {
  // hybrid: a LocalSigner with both halves; otherwise an engine built from shared parts.
  explicit Node(bool hybrid) {
    // The directory is shared, not copied: tests script and inspect it through the concrete
    // pointer while the engine code reaches the same object through services.
    services.directory = directory;
    services.classical_signer = ed25519(kSeed);
    // A plain callable, so a test can replace it between registration and rebind to make time
    // pass.
    services.clock = [] { return kNow; };
    if (hybrid) {
      // Reuses the classical signer from services, so both routes to the Ed25519 key yield the
      // same public key. When hybrid is false, local_signer is left as EngineServices initialises
      // it and registration falls back to classical_signer.
      services.local_signer = records::LocalSigner::from_hardware(
          "fenra-node", "fenra-node-pqc", services.classical_signer,
          std::make_shared<keyring::MlDsa65SoftwareSigner>(
              keyring::MlDsa65SoftwareSigner::from_bytes(kPqcSeed, "fenra-node-pqc")));
    }
  }

  // The callback copies the derived key id into slot. It fires before the envelope is checked, so
  // slot can be set even when the call then throws and no row is stored.
  std::string register_self(SelfKeyRegistration registration) {
    return register_self_federation_key(
        services, [this](const std::string& key_id) { slot = key_id; }, registration);
  }

  std::shared_ptr<KeyDirectory> directory = std::make_shared<KeyDirectory>();
  EngineServices services;
  // Empty until registration has derived a key id, which lets a test tell a derivation failure
  // from a later refusal.
  std::optional<std::string> slot;
};

// The envelope holds just a caller's member and none of the binding members, so any binding seen
// in a stored row was written by the registration.
SelfKeyRegistration node_registration() {
  return {.identity_type = "node",
          .identity_ref = "ref:node-1",
          .valid_until = std::nullopt,
          .registration_envelope = json::parse(R"({"purpose":"mesh"})"),
          .roles = {"relay"}};
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The row's proof as a verifier checks it: the hash of the envelope's RFC 8785 bytes and the
// Ed25519 half over those bytes by the row's own key.
void expect_classical_proof(const KeyRecord& row) {
  // Kept in a named local because the hash and the signature check both view its bytes.
  const std::string canonical = json::jcs_canonical_bytes(row.registration_envelope);
  // The hash is recomputed from the envelope, so a row whose envelope changed without a new proof
  // fails here.
  EXPECT_EQ(row.original_content_hash, base::hex_encode(crypto::sha256(bytes_of(canonical))));
  EXPECT_TRUE(crypto::ed25519_verify(base::base64_decode(row.pubkey_ed25519_base64),
                                     bytes_of(canonical),
                                     base::base64_decode(row.scrub_signature_classical)));
  // An empty result means the envelope names the row's own subject; a valid signature alone would
  // not show that.
  EXPECT_EQ(records::check_registration_envelope_binds(row), std::nullopt);
}

// Runs fn and hands back the FederationError it throws, so a test can look at both kind and text.
// An exception of another type is not caught and fails the test on its own.
template <typename Fn>
FederationError federation_error(Fn&& fn) {
  try {
    fn();
  } catch (const FederationError& e) {
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a placeholder error still
  // has to be returned.
  ADD_FAILURE() << "no FederationError";
  return FederationError::backend("none");
}

TEST(RegisterSelf, MintsAHybridSelfSignedRowThatPassesTheRegistrationCheck) {
  Node node(/*hybrid=*/true);
  const std::string key_id = node.register_self(node_registration());

  // rfind with position 0 can match just at the start, so a result of 0 means the key id begins
  // with the signer's alias and a dash.
  EXPECT_EQ(key_id.rfind("fenra-node-", 0), 0u);
  EXPECT_EQ(node.slot, key_id);
  // Asserted, not merely expected, because at() below would throw on a missing row.
  ASSERT_EQ(node.directory->rows.count(key_id), 1u);
  const KeyRecord& row = node.directory->rows.at(key_id);

  EXPECT_EQ(row.pubkey_ed25519_base64,
            base::base64_encode(node.services.classical_signer->public_key()));
  EXPECT_EQ(row.pubkey_ml_dsa_65_base64, node.services.local_signer->local_pqc_public_key_b64());
  EXPECT_EQ(row.algorithm, "hybrid");
  EXPECT_EQ(row.identity_type, "node");
  EXPECT_EQ(row.identity_ref, "ref:node-1");
  EXPECT_EQ(row.valid_from, kNowMicros);
  EXPECT_EQ(row.valid_until, std::nullopt);
  // A scrub key id equal to the row's own key id is what makes the row self-signed; the rebind
  // refuses rows where the two differ.
  EXPECT_EQ(row.scrub_key_id, key_id);
  EXPECT_EQ(row.scrub_timestamp, kNowMicros);
  EXPECT_EQ(row.pqc_completed_at, kNowMicros);
  // The double stores the row as it was handed over, so this shows that registration leaves the
  // row hash blank.
  EXPECT_TRUE(row.persist_row_hash.empty());
  EXPECT_EQ(row.roles, std::vector<std::string>{"relay"});
  EXPECT_EQ(row.attestation_evidence, std::nullopt);
  EXPECT_EQ(row.consent_role, std::nullopt);
  EXPECT_TRUE(row.additional_scrubs.empty());

  // The caller's members stay beside the subject binding.
  const json::Value expected_envelope(
      json::Object{{"purpose", json::Value("mesh")},
                   {"identity_type", json::Value("node")},
                   {"key_id", json::Value(key_id)},
                   {"pubkey_ed25519_base64", json::Value(row.pubkey_ed25519_base64)},
                   {"pubkey_ml_dsa_65_base64", json::Value(*row.pubkey_ml_dsa_65_base64)}});
  // Equality also shows what is absent: with no validity end, the envelope has no valid_until
  // member at all, not a null one.
  EXPECT_EQ(row.registration_envelope, expected_envelope);
  expect_classical_proof(row);
  // The classical helper does not look at the post-quantum signature; HybridVerified covers that
  // half.
  EXPECT_EQ(records::verify_key_registration(*node.directory, row).kind,
            records::VerifyOutcome::Kind::HybridVerified);
}

TEST(RegisterSelf, WithoutALocalSignerSignsClassicallyAndCarriesNoPostQuantumKey) {
  Node node(/*hybrid=*/false);
  SelfKeyRegistration registration = node_registration();
  registration.registration_envelope.reset();
  // The half second is there to show up in the envelope: 1'800'000'000 s is 2027-01-15T08:00:00
  // UTC, and 500'000'000 ns becomes the .500 before the offset.
  registration.valid_until = base::Instant{1'800'000'000, 500'000'000};
  const std::string key_id = node.register_self(registration);

  const KeyRecord& row = node.directory->rows.at(key_id);
  // The row leaves the post-quantum key out, while the envelope below states it as an explicit
  // null, so the signature also covers the fact that there is none.
  EXPECT_EQ(row.pubkey_ml_dsa_65_base64, std::nullopt);
  EXPECT_EQ(row.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(row.pqc_completed_at, std::nullopt);
  EXPECT_EQ(row.valid_until, registration.valid_until);
  // An absent envelope is an empty object with the binding written in.
  EXPECT_EQ(
      row.registration_envelope,
      json::Value(json::Object{{"identity_type", json::Value("node")},
                               {"key_id", json::Value(key_id)},
                               {"pubkey_ed25519_base64", json::Value(row.pubkey_ed25519_base64)},
                               {"pubkey_ml_dsa_65_base64", json::Value(nullptr)},
                               {"valid_until", json::Value("2027-01-15T08:00:00.500+00:00")}}));
  expect_classical_proof(row);
}

TEST(RegisterSelf, RefusalsAndTheClassicalOnlyLocalSigner) {
  {
    Node node(true);
    SelfKeyRegistration registration = node_registration();
    // Valid JSON, but an array has no members to write the binding into, so the registration must
    // refuse it instead of replacing it.
    registration.registration_envelope = json::parse("[1]");
    const FederationError e = federation_error([&] { node.register_self(registration); });
    EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(e.what()),
              "invalid argument: registration_envelope for " + *node.slot +
                  " is an array, not a JSON object \u2014 the #659 subject binding has nowhere "
                  "to live");
    // The refusal comes before the put, so nothing is stored.
    EXPECT_TRUE(node.directory->rows.empty());
    EXPECT_TRUE(node.slot.has_value());  // recorded before the refusal
  }
  {
    Node node(true);
    node.directory->put_error = FederationError::conflict("federation_keys row differs");
    const FederationError e = federation_error([&] { node.register_self(node_registration()); });
    EXPECT_EQ(e.kind(), FederationError::Kind::Conflict);
    // The kind supplies the leading words; the store's own text follows unaltered.
    EXPECT_EQ(std::string(e.what()), "conflicts with existing row: federation_keys row differs");
  }
  {
    // A LocalSigner without a post-quantum half registers classically, as a shared engine does.
    Node node(false);
    node.services.local_signer = records::LocalSigner::from_hardware(
        "fenra-node", std::nullopt, node.services.classical_signer, nullptr);
    const std::string key_id = node.register_self(node_registration());
    EXPECT_EQ(node.directory->rows.at(key_id).scrub_signature_pqc, std::nullopt);
  }
}

// A planner with a fixed answer that keeps each record it is shown. An empty presented list proves
// that the code under test returned or threw before planning.
struct PlanCalls {
  KeyRecordPlan answer = key_record_plan::Rebind{};
  std::vector<KeyRecord> presented;
  KeyRecordPlanner planner() {
    // Captures this, so the PlanCalls must stay alive and in place while the planner is in use.
    // The answer is read at call time, so it may be changed after planner() was called.
    return [this](const federation::FederationDirectory&, const KeyRecord& record) {
      presented.push_back(record);
      return answer;
    };
  }
};

// A classical signer that reports a key of another curve's length.
class ShortKeySigner final : public keyring::HardwareSigner {
 public:
  keyring::ClassicalAlgorithm algorithm() const override {
    return keyring::ClassicalAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override {
    return keyring::HardwareType::SoftwareOnly;
  }
  // One byte longer than an Ed25519 key although algorithm() reports Ed25519, so the mismatch
  // shows up in the length and not in the declared algorithm.
  keyring::Bytes public_key() const override { return keyring::Bytes(33, 2); }
  keyring::Bytes sign(std::span<const std::uint8_t>) const override {
    return keyring::Bytes(64, 0);
  }
  keyring::PlatformAttestation attestation() const override {
    return keyring::SoftwareAttestation{"short", "memory", "SOFTWARE_ONLY: short"};
  }
  void generate_key(const keyring::KeyGenOptions&) const override {}
  bool has_key(std::string_view) const override { return true; }
  void delete_key(std::string_view) const override {}
  // The same alias as Node's ordinary signer but different from "agent1", so the prefix of a key
  // id reveals which signer it was derived from.
  std::string_view key_id() const noexcept override { return "fenra-node"; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }
};

// The node's LocalSigner, not its key-store signer (here a key of another curve, as a platform
// key store mints), is what the row stands for: the key every grant, claim and occurrence of the
// node is signed with and so the one their verifiers look up under the same key id.
TEST(RegisterSelf, StandsForTheLocalSignerWhenTheKeyStoreKeyIsAnother) {
  Node node(false);
  node.services.classical_signer = std::make_shared<ShortKeySigner>();
  // Replaces both signers so that they disagree; had the key-store signer been consulted for the
  // key id, its 33-byte key would have made the derivation fail.
  node.services.local_signer = test_support::local_signer("agent1", kPqcSeed, kSeed);
  const records::LocalSigner& signer = *node.services.local_signer;

  const std::string key_id = node.register_self(node_registration());
  EXPECT_EQ(key_id, derive_key_id(signer));
  EXPECT_EQ(key_id.rfind("agent1-", 0), 0u);
  EXPECT_EQ(node.slot, key_id);
  const KeyRecord& row = node.directory->rows.at(key_id);
  EXPECT_EQ(row.pubkey_ed25519_base64, base::base64_encode(std::span(signer.public_key())));
  EXPECT_EQ(row.pubkey_ml_dsa_65_base64, signer.local_pqc_public_key_b64());
  EXPECT_EQ(records::verify_key_registration(*node.directory, row).kind,
            records::VerifyOutcome::Kind::HybridVerified);

  // The rebind finds the same row under the same key id and changes nothing.
  PlanCalls plan;
  // The planner would answer Rebind and the directory Rebound, so Unchanged shows that the bound
  // row was recognised without either of them.
  EXPECT_EQ(rebind_self_federation_key(node.services, plan.planner(), "node"),
            RebindOutcome(records::Unchanged{}));
}

TEST(SelfKeyDoors, ADerivationFailureIsABackendErrorNamingTheStep) {
  // Begins with a space because each door's own name is put in front of it, which checks that the
  // same cause is reported under two different step names.
  const std::string cause =
      " derive key_id: classical (Ed25519) sign: federation_key_id_of: signer public_key is 33 "
      "bytes, not a 32-byte Ed25519 key";
  Node node(false);
  // With no LocalSigner to prefer, the key id must come from this signer, and its 33-byte key
  // stops the derivation.
  node.services.classical_signer = std::make_shared<ShortKeySigner>();

  FederationError e = federation_error([&] { node.register_self(node_registration()); });
  EXPECT_EQ(e.kind(), FederationError::Kind::Backend);
  EXPECT_EQ(std::string(e.what()).rfind("backend: register_self" + cause, 0), 0u) << e.what();
  // Derivation precedes the callback, so unlike a refused envelope this failure records no key id.
  EXPECT_EQ(node.slot, std::nullopt);
  EXPECT_TRUE(node.directory->rows.empty());

  PlanCalls plan;
  e = federation_error([&] { rebind_self_federation_key(node.services, plan.planner(), "node"); });
  EXPECT_EQ(std::string(e.what()).rfind("backend: rebind_self" + cause, 0), 0u) << e.what();
  // The lookup needs the key id, so a failed derivation must end the rebind before the store is
  // read.
  EXPECT_EQ(node.directory->lookups, 0);
}

// A self-signed row minted before the envelope had to bind its subject.
KeyRecord unbound_row(Node& node, std::optional<base::Instant> valid_until = std::nullopt) {
  SelfKeyRegistration registration = node_registration();
  registration.valid_until = valid_until;
  const std::string key_id = node.register_self(registration);
  KeyRecord row = node.directory->rows.at(key_id);
  // Only the envelope is swapped; the content hash and signatures remain those made over the bound
  // one.
  row.registration_envelope = json::parse(R"({"purpose":"mesh"})");
  // A recognisable value, so that a test can see the rebind clear it.
  row.persist_row_hash = "stored-hash";
  node.directory->rows[key_id] = row;
  return row;
}

TEST(RebindSelf, AnEnvelopeThatCannotBeCanonicalizedIsABackendErrorAndWritesNothing) {
  Node node(true);
  const KeyRecord before = unbound_row(node);
  // A reference into the map, so the edits below change the row that the rebind will look up.
  KeyRecord& stored = node.directory->rows.at(before.key_id);
  stored.registration_envelope = json::parse(R"({"purpose":"mesh"})");
  // The byte 0xff cannot occur in UTF-8, so the string has no canonical JSON form. It is added to
  // the parsed object directly instead of going through the parser.
  stored.registration_envelope.as_object().push_back("note", json::Value(std::string("\xff")));
  PlanCalls plan;

  const FederationError e =
      federation_error([&] { rebind_self_federation_key(node.services, plan.planner(), "node"); });
  EXPECT_EQ(e.kind(), FederationError::Kind::Backend);
  EXPECT_EQ(std::string(e.what()).rfind("backend: rebind_self registration_envelope canonicalize: ",
                                        0),
            0u)
      << e.what();
  // Canonicalising comes before planning and writing, so neither the planner nor the store may
  // have seen the record.
  EXPECT_TRUE(node.directory->rebound_writes.empty());
  EXPECT_TRUE(plan.presented.empty());
}

TEST(RebindSelf, ReSignsOnlyTheRegistrationProofOfAnUnboundRow) {
  Node node(true);
  // The validity end is set so that the rebind has to carry it from the stored row into the new
  // binding.
  const KeyRecord before = unbound_row(node, base::Instant{1'800'000'000, 0});
  // A hundred seconds after registration, so a fresh timestamp can be told from the stored one.
  // The 999 ns are less than a microsecond and must be cut to 0, as checked below.
  node.services.clock = [] { return base::Instant{1'790'000'100, 999}; };
  PlanCalls plan;

  EXPECT_EQ(rebind_self_federation_key(node.services, plan.planner(), "node"),
            RebindOutcome(records::Rebound{}));
  ASSERT_EQ(plan.presented.size(), 1u);
  ASSERT_EQ(node.directory->rebound_writes.size(), 1u);
  const KeyRecord& written = node.directory->rebound_writes[0];
  // What is stored must be exactly what the planner approved, with no change between the two
  // steps.
  EXPECT_EQ(written, plan.presented[0]);

  expect_classical_proof(written);
  EXPECT_EQ(records::verify_key_registration(*node.directory, written).kind,
            records::VerifyOutcome::Kind::HybridVerified);
  // The stored members stay; the binding names the stored validity end with a +00:00 offset.
  ASSERT_NE(written.registration_envelope.find("purpose"), nullptr);
  EXPECT_EQ(*written.registration_envelope.find("purpose"), json::Value("mesh"));
  ASSERT_NE(written.registration_envelope.find("valid_until"), nullptr);
  // A whole second is written without a fraction, unlike the .500 in the classical registration
  // test.
  EXPECT_EQ(*written.registration_envelope.find("valid_until"),
            json::Value("2027-01-15T08:00:00+00:00"));
  EXPECT_EQ(written.scrub_timestamp, (base::Instant{1'790'000'100, 0}));
  EXPECT_EQ(written.pqc_completed_at, written.scrub_timestamp);
  EXPECT_TRUE(written.persist_row_hash.empty());

  // The claim and the keys are the stored ones.
  KeyRecord claim = written;
  // Puts back the seven fields that a rebind may change. If the copy then equals the old row, no
  // other field was altered, and a field added to KeyRecord later is covered by the same
  // comparison.
  claim.registration_envelope = before.registration_envelope;
  claim.original_content_hash = before.original_content_hash;
  claim.scrub_signature_classical = before.scrub_signature_classical;
  claim.scrub_signature_pqc = before.scrub_signature_pqc;
  claim.scrub_timestamp = before.scrub_timestamp;
  claim.pqc_completed_at = before.pqc_completed_at;
  claim.persist_row_hash = before.persist_row_hash;
  EXPECT_EQ(claim, before);
}

TEST(RebindSelf, RefusalsAndTheBoundRowNeedNoSignature) {
  {
    Node node(true);
    PlanCalls plan;
    // Nothing was registered, so the lookup under the derived key id finds no row.
    EXPECT_EQ(rebind_self_federation_key(node.services, plan.planner(), "node"),
              refused(KeyApplyRefusal::record_absent));
  }
  {
    Node node(true);
    unbound_row(node);
    PlanCalls plan;
    // The stored row says "node". A rebind renews the proof of an existing claim and must not
    // widen it, so a different identity type is refused before planning.
    EXPECT_EQ(rebind_self_federation_key(node.services, plan.planner(), "node,agent"),
              refused(KeyApplyRefusal::rebind_changes_record));
    EXPECT_TRUE(plan.presented.empty());
  }
  {
    Node node(true);
    node.register_self(node_registration());  // binds its subject from the start
    PlanCalls plan;
    EXPECT_EQ(rebind_self_federation_key(node.services, plan.planner(), "node"),
              RebindOutcome(records::Unchanged{}));
    EXPECT_TRUE(plan.presented.empty());
    EXPECT_EQ(rebind_outcome_json(records::Unchanged{}), R"({"outcome":"unchanged"})");
  }
  {
    // The signer's key changed since registration, under the same derived name.
    Node node(true);
    const KeyRecord row = unbound_row(node);
    KeyRecord swapped = row;
    // Only the post-quantum key differs, and the row keeps its key id, so the lookup succeeds and
    // the comparison of keys has to catch the change.
    swapped.pubkey_ml_dsa_65_base64 = "AAAA";
    node.directory->rows[row.key_id] = swapped;
    PlanCalls plan;
    EXPECT_EQ(rebind_self_federation_key(node.services, plan.planner(), "node"),
              refused(KeyApplyRefusal::pubkey_swap));
    EXPECT_TRUE(plan.presented.empty());
  }
}

TEST(RebindKeyRecord, MapsThePlanAndTheGuardedWrite) {
  Node node(true);
  // One node serves all the cases. That works because the double does not apply rebound writes, so
  // each case starts from the same unbound row.
  const KeyRecord row = unbound_row(node);
  struct Case {
    std::string name;
    KeyRecordPlan plan;
    // Thrown by the guarded write; matters just for cases whose plan is Rebind, as the others stop
    // before writing.
    std::optional<FederationError> write_error;
    // An empty initialiser means Rebound, the first alternative; it has no effect where the write
    // is not reached or throws.
    std::variant<records::Rebound, records::Unchanged> write_answer;
    std::optional<RebindOutcome> outcome;  // none: the error below
    std::string error;
    // Attempted writes, so the two cases where the store throws also expect 1.
    std::size_t writes;
  };
  // Upgrade and Supersede are reported as an error and not as a refusal, because a self-signed
  // record should not lead to a plan for an anchor-signed one.
  const std::string anchor_error =
      "invalid argument: rebind_key_record: a self-signed record planned an anchor-scrub "
      "transition";
  // The last two cases differ only in the kind of store error. A conflict means the row changed
  // under the guarded write and becomes the refusal store_conflict; a backend error is no verdict
  // on the record and passes through with its text unchanged.
  const Case cases[] = {
      {"refusal",
       records::Refused<KeyApplyRefusal>{KeyApplyRefusal::conflicting_version},
       {},
       {},
       refused(KeyApplyRefusal::conflicting_version),
       "",
       0},
      {"insert", key_record_plan::Insert{}, {}, {}, refused(KeyApplyRefusal::record_absent), "", 0},
      {"upgrade", key_record_plan::Upgrade{}, {}, {}, std::nullopt, anchor_error, 0},
      {"supersede", key_record_plan::Supersede{}, {}, {}, std::nullopt, anchor_error, 0},
      {"unchanged",
       key_record_plan::Unchanged{},
       {},
       {},
       RebindOutcome(records::Unchanged{}),
       "",
       0},
      {"rebound",
       key_record_plan::Rebind{},
       {},
       records::Rebound{},
       RebindOutcome(records::Rebound{}),
       "",
       1},
      {"write unchanged",
       key_record_plan::Rebind{},
       {},
       records::Unchanged{},
       RebindOutcome(records::Unchanged{}),
       "",
       1},
      {"raced",
       key_record_plan::Rebind{},
       FederationError::conflict("row changed"),
       {},
       refused(KeyApplyRefusal::store_conflict),
       "",
       1},
      {"backend",
       key_record_plan::Rebind{},
       FederationError::backend("disk gone"),
       {},
       std::nullopt,
       "backend: disk gone",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory outlives each case, so the list is emptied here; assigning the two scripted
    // members below likewise overwrites what the previous case left, including a set error.
    node.directory->rebound_writes.clear();
    node.directory->rebound_error = c.write_error;
    node.directory->rebound_answer = c.write_answer;
    PlanCalls plan;
    plan.answer = c.plan;
    if (c.outcome) {
      EXPECT_EQ(rebind_key_record(node.services, plan.planner(), {row}), *c.outcome);
    } else {
      const FederationError e =
          federation_error([&] { rebind_key_record(node.services, plan.planner(), {row}); });
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Each case reaches the planner exactly once, even those that end in a refusal or an error, so
    // the outcome follows from the plan and not from an earlier check.
    EXPECT_EQ(plan.presented.size(), 1u);
    EXPECT_EQ(node.directory->rebound_writes.size(), c.writes);
  }
}

TEST(RebindKeyRecord, RefusesARecordSignedByAnotherKeyWithoutReadingTheStore) {
  Node node(true);
  KeyRecord row = unbound_row(node);
  // Now differs from the row's key id, which marks the record as signed by someone else.
  row.scrub_key_id = "anchor-aaaaaaaaaa";
  // A baseline, so that any lookups made while preparing the row are not blamed on the rebind.
  const int lookups = node.directory->lookups;
  PlanCalls plan;
  EXPECT_EQ(rebind_key_record(node.services, plan.planner(), {row}),
            refused(KeyApplyRefusal::not_self_signed));
  EXPECT_TRUE(plan.presented.empty());
  EXPECT_EQ(node.directory->lookups, lookups);
  EXPECT_TRUE(node.directory->rebound_writes.empty());
}

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

}  // namespace
}  // namespace fenra::engine
