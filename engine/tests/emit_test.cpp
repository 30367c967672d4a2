/*
 * Checks how the engine turns an attestation request into a signed row and hands it to the
 * directory. The fixture builds an engine around one node identity, with a fixed clock and a
 * consent sweep that counts its runs; tests then add a directory that records rows, drop the
 * hybrid signer or swap the classical one. Two routes are compared: the composed emission names
 * the row by the engine's classical signer, the node's emission by the hybrid identity where there
 * is one. Signatures are verified against bytes rebuilt from the finished row.
 */
#include "fenra/engine/emit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/tests/authored_rows.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

const base::Instant kNow = base::parse_rfc3339_strict("2026-04-01T08:00:00.987654Z");

using test::Identity;
using test::make_identity;

using test::WrongLengthSigner;

// The dimension is no consent grant, so emitting this request does not start the sweep. Passing a
// scope outside the closed set makes assembly refuse it.
EmitAttestationInput request(std::string cohort_scope = "federation") {
  return emit_input("scores",
                    parse_envelope_core(base::json::parse(R"({"dimension":"scores:v1"})")),
                    std::move(cohort_scope));
}

// Joins the error's kind token and its text, so one comparison checks both. Other exception types
// pass through and fail the test.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "no error";
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using test::AuthoredRows;

class Emit : public ::testing::Test {
 protected:
  // Returns a fresh value each time, so a test can replace the directory or a signer in its own
  // copy. Without the local signer the classical one stays, which leaves key id derivation working
  // but no hybrid signature.
  EngineServices services(bool with_local_signer = true) const {
    EngineServices services;  // no directory: none of these calls may reach one
    services.local_signer = with_local_signer ? node_.local : nullptr;
    services.classical_signer = node_.classical;
    services.clock = [] { return kNow; };
    return services;
  }

  Identity node_ = make_identity("node", 3);
  // Counts its runs through the captured this. sweeps_ is initialised after this member, but the
  // lambda touches it only when called.
  ConsentSweep sweep_ = [this] { ++sweeps_; };
  int sweeps_ = 0;
};

TEST_F(Emit, AssembleAttestationSelfReturnsARowHybridSignedByTheNode) {
  const EngineServices engine = services();
  const records::Attestation row = assemble_attestation_self(engine, request());
  const std::string node_key = federation_key_id_of(engine);
  EXPECT_EQ(row.attesting_key_id, node_key);
  EXPECT_EQ(row.scrub_key_id, node_key);
  // kNow has 987654 microseconds and the row keeps 987 milliseconds: the rest is cut off, as
  // rounding would give .988.
  EXPECT_EQ(row.asserted_at, base::parse_rfc3339_strict("2026-04-01T08:00:00.987Z"));
  EXPECT_EQ(row.tier, "federation");

  // The signed bytes are rebuilt from the returned envelope, so a row whose envelope changed after
  // signing would fail the checks below.
  const std::string signed_bytes = base::json::jcs_canonical_bytes(row.attestation_envelope);
  const std::vector<std::uint8_t> classical = base::base64_decode(row.scrub_signature_classical);
  EXPECT_TRUE(crypto::ed25519_verify(node_.local->public_key(), bytes_of(signed_bytes), classical));
  // The post-quantum half signs the bytes followed by the classical signature.
  std::vector<std::uint8_t> bound(signed_bytes.begin(), signed_bytes.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  const std::vector<std::uint8_t> pqc_key =
      base::base64_decode(*node_.local->local_pqc_public_key_b64());
  // The fixed-extent span below requires exactly this many bytes. Building it from another length
  // is undefined, so the test has to stop here first.
  ASSERT_EQ(pqc_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  EXPECT_TRUE(
      crypto::mldsa65_verify(std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(
                                 pqc_key.data(), pqc_key.size()),
                             bound, base::base64_decode(*row.scrub_signature_pqc)));
  EXPECT_EQ(sweeps_, 0);
}

TEST_F(Emit, NothingIsStoredWhenKeyIdSigningOrAssemblyFails) {
  const EngineServices engine = services();
  const EngineServices no_signer = services(false);
  EngineServices wrong_key = services();
  wrong_key.classical_signer = std::make_shared<WrongLengthSigner>(node_.classical);
  const Identity classical_only = make_identity("solo", 5, false);

  // Inner error texts come from the error types themselves, so the table pins the wording that
  // each entry point adds around them and not theirs.
  const std::string no_signer_text = records::EngineSignError::local_signer_unavailable().what();
  const std::string no_pqc_text = records::LocalSignerError::pqc_not_configured().what();
  std::string key_text;
  // Obtains the derivation error from the function itself. If nothing were thrown, key_text would
  // stay empty and the assertion after it would stop the test.
  try {
    federation_key_id_of(wrong_key);
  } catch (const base::Error& error) {
    key_text = error.what();
  }
  ASSERT_NE(key_text.find("33 bytes"), std::string::npos) << key_text;

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  // Each emission or assembly error names the operation and the step that failed. wrong_key still
  // has its hybrid signer, so its failures come from key id derivation; no_signer can derive the
  // id from its classical signer and fails at signing. The request with scope public has both and
  // is refused for its scope. None of these engines has a directory, so a call has to fail before
  // it stores anything.
  const Case cases[] = {
      {"caller's signer lacks its post-quantum half",
       [&] { emit_attestation(engine, *classical_only.local, request(), sweep_); },
       "federation_backend | backend: emit_attestation sign_hybrid: " + no_pqc_text +
           " — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer "
           "(VR 5.3.2.4.3.1)"},
      {"engine without a LocalSigner", [&] { emit_attestation_self(no_signer, request(), sweep_); },
       "federation_backend | backend: emit_attestation_self sign_hybrid: " + no_signer_text +
           " — a conformant federation-tier emit requires a composed hybrid (Ed25519 + ML-DSA-65) "
           "signer (VR 5.3.2.4.3.1)"},
      {"node key of the wrong length", [&] { emit_attestation_self(wrong_key, request(), sweep_); },
       "federation_backend | backend: emit_attestation_self derive key_id: " + key_text},
      {"assemble without a LocalSigner", [&] { assemble_attestation_self(no_signer, request()); },
       "federation_backend | backend: assemble_attestation_self sign_hybrid: " + no_signer_text +
           " — a conformant federation-tier row requires a composed hybrid (Ed25519 + ML-DSA-65) "
           "signer (VR 5.3.2.4.3.1)"},
      {"assemble with the wrong key length",
       [&] { assemble_attestation_self(wrong_key, request()); },
       "federation_backend | backend: assemble_attestation_self derive key_id: " + key_text},
      {"assembly refusal", [&] { emit_attestation_self(engine, request("public"), sweep_); },
       "federation_cohort_scope_rejected | cohort_scope \"public\" is not in the closed set {self, "
       "family, community, affiliations, species, biosphere, federation}"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.call), c.expected) << c.name;
  EXPECT_EQ(sweeps_, 0);
}

// An engine opened on its key store: the classical signer is the platform's P-256 key, and the
// node's hybrid identity is a LocalSigner of its own. The composed emission can name no row
// under the P-256 key; the node's emission signs and names it by the hybrid identity, as the
// directory knows the node.
TEST_F(Emit, TheNodesEmissionOnAKeyStoreEngineSignsAsItsHybridIdentity) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("fenra-emit-key-store-" + std::to_string(::getpid()));
  auto rows = std::make_shared<AuthoredRows>();
  EngineServices key_store = services();
  key_store.directory = rows;
  key_store.classical_signer = std::make_shared<keyring::SoftwareSigner>("node", dir);
  const std::string node_key = derive_key_id(*node_.local);

  // The composed route derives the key id from the classical signer, which here holds no Ed25519
  // key, and fails before a row reaches the directory.
  const std::string composed =
      error_text([&] { emit_attestation_self(key_store, request(), sweep_); });
  EXPECT_NE(composed.find("emit_attestation_self derive key_id: "), std::string::npos) << composed;
  EXPECT_TRUE(rows->rows.empty());

  EXPECT_EQ(emitting_node_key_id(key_store), node_key);
  const std::string id = emit_attestation_as_node(key_store, request(), sweep_);
  // The one row is the node emission's, the composed attempt having stored none.
  ASSERT_EQ(rows->rows.size(), 1u);
  const records::Attestation& row = rows->rows.front();
  EXPECT_EQ(row.attestation_id, id);
  EXPECT_EQ(row.attesting_key_id, node_key);
  EXPECT_EQ(row.scrub_key_id, node_key);
  const std::string signed_bytes = base::json::jcs_canonical_bytes(row.attestation_envelope);
  // Verifies under the hybrid identity's Ed25519 key; a signature made by the P-256 signer would
  // not pass.
  EXPECT_TRUE(crypto::ed25519_verify(node_.local->public_key(), bytes_of(signed_bytes),
                                     base::base64_decode(row.scrub_signature_classical)));
  std::filesystem::remove_all(dir);
}

// A consent grant the node emits runs the sweep once it is stored, the node being the key its
// emissions stand under even where the key store holds another key; a failing sweep is logged
// and the grant is still emitted.
TEST_F(Emit, ANodesConsentGrantRunsTheSweepAndOutlivesItsFailure) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("fenra-emit-grant-" + std::to_string(::getpid()));
  auto rows = std::make_shared<AuthoredRows>();
  EngineServices key_store = services();
  key_store.directory = rows;
  key_store.classical_signer = std::make_shared<keyring::SoftwareSigner>("node", dir);
  // Differs from request() in the dimension alone, and that is what makes it a grant.
  const EmitAttestationInput grant = emit_input(
      "scores",
      parse_envelope_core(base::json::parse(R"({"dimension":"consent:replication:v1"})")),
      "federation");

  (void)emit_attestation_as_node(key_store, request(), sweep_);
  EXPECT_EQ(sweeps_, 0);  // not a grant
  (void)emit_attestation_as_node(key_store, grant, sweep_);
  EXPECT_EQ(sweeps_, 1);

  base::log::Capture capture;
  // This sweep throws instead of counting. The call must still return the id of the row it stored.
  const std::string id = emit_attestation_as_node(
      key_store, grant, [] { throw records::FederationError::backend("page read failed"); });
  // The ordinary request, the counted grant and the grant whose sweep failed.
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->rows.back().attestation_id, id);
  std::vector<base::log::Event> warnings;
  for (const auto& event : capture.events()) {
    if (event.level == base::log::Level::kWarn) warnings.push_back(event);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "fenra_persist::engine");
  EXPECT_EQ(warnings[0].message,
            "emit_attestation_assemble: consent-sweep chokepoint (c) failed; backlog self-heals "
            "at the next chokepoint");
  EXPECT_EQ(warnings[0].fields,
            (std::vector<base::log::EventField>{{"error", "backend: page read failed"}}));
  std::filesystem::remove_all(dir);
}

// Where the classical signer is the identity's own Ed25519 half the two emissions name the same
// key; without a hybrid identity the node's emission is the composed one, failing as it does.
TEST_F(Emit, TheNodesEmissionIsTheComposedOneWhereTheyAgree) {
  auto rows = std::make_shared<AuthoredRows>();
  EngineServices engine = services();
  engine.directory = rows;
  // services() takes both signers from one identity, so deriving from the classical signer or from
  // the hybrid identity gives the same id.
  EXPECT_EQ(emitting_node_key_id(engine), federation_key_id_of(engine));
  (void)emit_attestation_as_node(engine, request(), sweep_);
  (void)emit_attestation_self(engine, request(), sweep_);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].attesting_key_id, rows->rows[1].attesting_key_id);

  const EngineServices no_signer = services(false);
  EXPECT_EQ(emitting_node_key_id(no_signer), federation_key_id_of(no_signer));
  // The compared texts include the operation name. The node's emission thus reports itself as
  // emit_attestation_self, which shows that it hands over to the composed route when there is no
  // hybrid identity.
  EXPECT_EQ(error_text([&] { emit_attestation_as_node(no_signer, request(), sweep_); }),
            error_text([&] { emit_attestation_self(no_signer, request(), sweep_); }));
}

}  // namespace
}  // namespace fenra::engine
