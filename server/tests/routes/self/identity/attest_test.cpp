// The server's attestation road: which rows count as configuration rows (a table), the row
// written under the signer's key id with a fresh id per call, the cached configuration snapshot
// dropped exactly for configuration, recants and withdraws rows, and the refusals with their
// prefixes writing nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <tuple>

#include "routes/accord/accord_object.hpp"
#include "server/tests/auth_backends.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "node/identity/attest.hpp"
#include "test_signers.hpp"

namespace fenra::server::routes::self::identity {
namespace {

namespace json = base::json;

// The prefix is "config:" with its colon, matched by case. "config:" alone counts, "config" lacks
// the colon, and "configs:x" departs at its seventh character. A dimension that is a number, a
// missing one and an envelope that is an array all give false instead of throwing.
TEST(AttestConfigurationRow, ByTheDimensionsPrefix) {
  struct Case {
    const char* envelope;
    bool configuration;
  };
  const Case cases[] = {
      {R"({"dimension":"config:"})", true},
      {R"({"dimension":"config:net.listen_addr:v1"})", true},
      {R"({"dimension":"Config:x:v1"})", false},
      {R"({"dimension":"configs:x"})", false},
      {R"({"dimension":"config"})", false},
      {R"({"dimension":7})", false},
      {R"({})", false},
      {R"(["config:x"])", false},
  };
  for (const auto& c : cases) {
    // The type stays unset, so the answer can come from the envelope alone.
    records::Attestation row;
    row.attestation_envelope = json::parse(c.envelope);
    EXPECT_EQ(is_configuration_row(row), c.configuration) << c.envelope;
  }
}

records::EmitAttestationInput input_of(std::string type, std::string envelope) {
  records::EmitAttestationInput input;
  input.attestation_type = std::move(type);
  input.attestation_envelope = codecs::read_envelope_core_text(envelope);
  input.cohort_scope = "self";
  return input;
}

// Runs against each storage backend by name. A test talks to the real directory of that backend
// and watches the configuration snapshot cache from outside, through scanned().
class AttestRoad : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The base class may have skipped or failed, and then there may be no store to take a
    // directory from.
    if (IsSkipped() || HasFailure()) return;
    services_.directory = backend_.store().directory();
    // The cache is keyed by the address of identity_tag_, which a later fixture may reuse, so
    // entries are cleared before and after a test.
    node::config_plane::clear_config_snapshots();
    register_owner_key();
  }

  // The signer's self-signed key record, so that the directory knows the attesting key.
  void register_owner_key() {
    const std::string ed = base::base64_encode(owner_.classical->public_key());
    const std::string pq = *owner_.local->local_pqc_public_key_b64();
    json::Object reg;
    reg.set("identity_type", json::Value("user"));
    reg.set("key_id", json::Value(kOwner));
    reg.set("pubkey_ed25519_base64", json::Value(ed));
    reg.set("pubkey_ml_dsa_65_base64", json::Value(pq));
    const json::Value envelope(std::move(reg));
    // One canonical text is both hashed and signed, so the record's content hash and its two
    // signatures speak of the same bytes.
    const std::string bytes = json::jcs_canonical_bytes(envelope);
    const records::HybridSignature sig = owner_.local->sign_hybrid(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    records::KeyRecord record;
    record.key_id = kOwner;
    record.pubkey_ed25519_base64 = ed;
    record.pubkey_ml_dsa_65_base64 = pq;
    record.algorithm = "hybrid";
    record.identity_type = "user";
    record.registration_envelope = envelope;
    record.original_content_hash = routes::accord::sha256_hex(bytes);
    record.scrub_signature_classical = base::base64_encode(sig.classical.signature);
    record.scrub_signature_pqc = base::base64_encode(sig.pqc.signature);
    // The signing key is the key being registered, which makes the record self-signed.
    record.scrub_key_id = kOwner;
    const base::Instant now{base::Instant::now().seconds, 0};
    record.valid_from = now;
    record.scrub_timestamp = now;
    record.pqc_completed_at = now;
    services_.directory->put_public_key(records::SignedKeyRecord{record});
  }
  // The same id that the tests give their signer; the directory knows the attesting key by it.
  static constexpr const char* kOwner = "attest-owner-1";
  void TearDown() override { node::config_plane::clear_config_snapshots(); }

  // Fills the cache for this test's engine identity; true when the call had to scan.
  bool scanned() {
    // The callback runs on a cache miss alone, so `ran` tells whether there was an entry. Asking
    // also fills the cache: two calls in a row give true, then false.
    bool ran = false;
    node::config_plane::cached_config_snapshot(&identity_tag_, [&] {
      ran = true;
      return std::make_shared<node::config_plane::ConfigSnapshot>();
    });
    return ran;
  }

  std::size_t rows_by(const std::string& key_id) {
    return services_.directory->list_attestations_by(key_id).size();
  }

  engine::EngineServices services_;
  // Its address stands for the engine in both the context and the cache; the value does not
  // matter.
  int identity_tag_ = 0;
  engine::test::Identity owner_ = engine::test::make_identity("attest-owner", 61);
};

TEST_P(AttestRoad, WritesUnderTheSignerAndDropsTheSnapshotForConfigRows) {
  const AttestContext context{&services_, &identity_tag_};
  const LocalSignedAs signer{owner_.local.get(), "attest-owner-1"};
  struct Case {
    const char* type;
    const char* envelope;
    bool drops;
    bool refused;  // by the directory: the snapshot stays
  };
  // A withdraws or recants row drops the snapshot whatever its dimension, while other types do so
  // by the "config:" prefix. "Withdraws" and "withdraws_all" show that the type is matched
  // exactly.
  const Case cases[] = {
      {"vouches_for", R"({"dimension":"config:x:v1"})", true, false},
      {"withdraws", R"({})", true, false},
      {"recants", R"({"dimension":"trust:other"})", true, false},
      {"Withdraws", R"({})", false, false},
      {"withdraws_all", R"({})", false, false},
      {"vouches_for", R"({"dimension":"trust:other"})", false, false},
      {"vouches_for", R"({"dimension":"Config:x:v1"})", false, true},
  };
  std::set<std::string> ids;
  std::size_t written = 0;
  for (const auto& c : cases) {
    // The first call fills the cache and the second proves that it is filled. Without both, a miss
    // after the write could not be told from a snapshot that was never there.
    ASSERT_TRUE(scanned());
    ASSERT_FALSE(scanned());  // cached now
    try {
      // The set swallows a repeated id, so comparing its size with `written` shows that the ids
      // are distinct.
      ids.insert(emit_attestation_as(context, signer, input_of(c.type, c.envelope)));
      EXPECT_FALSE(c.refused) << c.envelope;
      ++written;
    } catch (const AttestError& error) {
      EXPECT_TRUE(c.refused) << error.what();
      // A refusal by the directory has to arrive as the road's own error of kind Store, with the
      // prefix in front.
      EXPECT_EQ(error.kind(), AttestError::Kind::Store);
      EXPECT_TRUE(std::string(error.what()).starts_with("attestation store: ")) << error.what();
    }
    // A scan now means that the write dropped the entry. For the refused row it must still be
    // cached.
    EXPECT_EQ(scanned(), c.drops) << c.type << " " << c.envelope;
    // scanned() has just refilled the cache, and the next case starts by expecting a miss.
    node::config_plane::clear_config_snapshots();
  }
  // Six of the seven cases are written, so six ids and six rows are expected under the signer.
  EXPECT_EQ(ids.size(), written);
  EXPECT_EQ(rows_by("attest-owner-1"), written);
}

TEST_P(AttestRoad, RefusalsCarryTheirPrefixAndWriteNothing) {
  const AttestContext context{&services_, &identity_tag_};
  // An engine built without its own signer cannot sign as itself.
  try {
    // SetUp fills in the directory and no signer, so signing as the engine itself has nothing to
    // sign with.
    emit_attestation_as(context, EngineSigner{}, input_of("vouches_for", "{}"));
    ADD_FAILURE() << "signed without a signer";
  } catch (const AttestError& error) {
    EXPECT_EQ(error.kind(), AttestError::Kind::Signing);
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("attestation signing: Engine has no LocalSigner — sign_hybrid "
                                 "requires construction"));
  }
  const PreparedAttestationRow prepared = prepare_attestation_row(
      input_of("vouches_for", "{}"), "attest-owner-1", base::Instant::now());
  const records::HybridSignature keys =
      sign_with_signer(context, LocalSigned{owner_.local.get()}, prepared.signing_bytes);
  // A broken text is paired with "AAAA", which is valid base64, so the prefix must name the half
  // that fails to decode.
  for (const auto& [ed, pq, text] :
       {std::tuple{"!!", "AAAA", "attestation signature: ed25519 signature is not base64: "},
        std::tuple{"AAAA", "%%", "attestation signature: ml-dsa-65 signature is not base64: "}}) {
    try {
      finish_attestation_row_b64(prepared, keys, ed, pq);
      ADD_FAILURE() << text;
    } catch (const AttestError& error) {
      EXPECT_EQ(error.kind(), AttestError::Kind::Signature);
      EXPECT_TRUE(std::string(error.what()).starts_with(text)) << error.what();
    }
  }
  // Both kinds of refusal come before anything reaches the store.
  EXPECT_EQ(rows_by("attest-owner-1"), 0u);
}

// The backend's name becomes the suffix of the test's name, so it has to be made of characters
// that the test framework accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, AttestRoad, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::self::identity
