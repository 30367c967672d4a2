// What the node publishes of itself once its Edge exists, over a real directory of every
// backend: the signed transport-tier binding admitted as signed; the self identity occurrence
// admitted with its Reticulum destination verified as a binding of the node's key; each skipped
// with nothing written without a Reticulum transport, and each failure logged without reaching
// the caller.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "node/self/self_publications.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/self_enc_custody.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "fenra/verify/transport_binding.hpp"
#include "server/tests/registered_key.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::server::boot {
namespace {

using Directory = std::shared_ptr<const federation::FederationDirectory>;

// A signer whose halves refuse to sign, as a token that went away would.
class RefusingSigner final : public verify::FederationSigner {
 public:
  // The tests pass the node's registered key id here, so the id is a known one and signing is what
  // fails.
  explicit RefusingSigner(std::string key_id) : key_id_(std::move(key_id)) {}
  std::string_view key_id() const noexcept override { return key_id_; }
  // Zero bytes in the lengths of an Ed25519 key (32) and an ML-DSA-65 key (1952). They have the
  // right shape but belong to no private key, which is enough because no signature ever comes out
  // to be checked against them.
  std::vector<std::uint8_t> public_key() const override { return std::vector<std::uint8_t>(32); }
  std::vector<std::uint8_t> pqc_public_key() const override {
    return std::vector<std::uint8_t>(1952);
  }
  // Throws instead of answering a pair, so a caller has nothing to store. The text turns up again
  // in the error field of the logged event.
  verify::HybridSignaturePair sign_hybrid(std::span<const std::uint8_t>) const override {
    throw std::runtime_error("token removed");
  }

 private:
  std::string key_id_;
};

// Keeps the events of the target fenra_server::compose in the order they were captured. The tests
// count exactly one event per publication, and events logged under other targets must not disturb
// that count.
std::vector<base::log::Event> compose_events(const base::log::Capture& capture) {
  std::vector<base::log::Event> out;
  for (auto& event : capture.events()) {
    if (event.target == "fenra_server::compose") out.push_back(std::move(event));
  }
  return out;
}

// A field without a value reads as an empty string and a missing one as "<absent>", so a failed
// comparison shows which of the two it was. The first field of the name wins.
std::string field(const base::log::Event& event, const std::string& name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value.value_or("");
  }
  return "<absent>";
}

// The parameter names the backend. SetUp opens a directory over it, registers the node's key
// there, builds a signer from the same key, and prepares a keyring and a transport identity. No
// seed is sealed yet: a test that needs the content keys calls seal_seed() itself.
class SelfPublications : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The skips are DEBUG events.
    base::log::set_level(base::log::Level::kDebug);
    // Lives until SetUp returns, so the events of opening and migrating a store stay apart from
    // the capture that a test opens for its own call.
    base::log::Capture quiet;
    const std::string& kind = GetParam();
    if (kind == "postgres") {
      // The skip returns from SetUp at once, leaving dir_ empty and signer_ null. GoogleTest then
      // leaves out the test body but still runs TearDown.
      if (store::postgres::test::server_url().empty()) GTEST_SKIP() << "no PostgreSQL server";
      scratch_ = std::make_unique<store::postgres::test::ScratchDatabase>("fenra_self_pub");
      auto pg = store::postgres::PostgresBackend::open(scratch_->url(), 2);
      // The tables have to exist before register_key writes the node's key through the directory.
      store::postgres::run_migrations(*pg);
      directory_ = store::postgres::PostgresDirectory::create(pg);
    } else if (kind == "sqlite") {
      directory_ =
          store::sqlite::SqliteDirectory::create(store::sqlite::open("sqlite::memory:", true));
    } else {
      // Any other parameter would land here; the suite passes just "memory" besides the two names
      // tested above.
      directory_ =
          store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
    }
    const engine::test::Identity id = engine::test::make_identity("self-pub-node", 61);
    // Registration comes before any publication because the signed rows name this key id as their
    // attesting key.
    key_id_ = test::register_key(directory_, id, "node");
    // Both signers come from one identity, so the classical and the post-quantum half of a
    // signature belong to the key that was just registered.
    signer_ = std::make_shared<verify::HardwareRootedSigner>(key_id_, id.classical,
                                                             id.local->pqc_signer());
    dir_ = std::filesystem::temp_directory_path() /
           ("self_publications_" + std::to_string(::getpid()) + "_" + kind + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left. A leftover sealed seed would
    // turn the missing-seed case into a successful publication.
    std::filesystem::remove_all(dir_);
    // A parameterised test's name contains a slash, as in "TheTransportBinding.../sqlite", so the
    // path is two levels deep and a single-level create would fail.
    std::filesystem::create_directories(dir_);
    sealed_ = std::make_unique<keyring::SoftwareSecureBlobStorage>("self-pub-node", dir_);
    // The bytes count up from 1 and do not repeat, so swapping the X25519 half (1 to 32) with the
    // Ed25519 half (33 to 64) would change the stored keys and the hash.
    for (std::size_t i = 0; i < transport_.public_keys.size(); ++i) {
      transport_.public_keys[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The named destination as the mesh transport derives it from its keys.
    transport_.destination = *verify::reticulum_destination_hash(
        "fenra", std::vector<std::string>{"edge"},
        std::span<const std::uint8_t, 32>(transport_.public_keys.data(), 32),
        std::span<const std::uint8_t, 32>(transport_.public_keys.data() + 32, 32));
  }
  // Also runs after a skip or a failed test, so the debug level does not carry over to later tests
  // in the same process.
  void TearDown() override {
    base::log::set_level(base::log::Level::kInfo);
    std::filesystem::remove_all(dir_);
  }

  // Puts 32 fixed bytes where custody looks for the sealed Ed25519 seed. Without this blob the
  // self content keys cannot be had and the occurrence is not published.
  void seal_seed() {
    std::vector<std::uint8_t> seed(32, 0x5c);
    sealed_->store_blob(keyring::kSealedEd25519SeedBlob, seed);
  }

  // Null except for postgres. It is declared before directory_ and therefore destroyed after it,
  // so the directory lets go of its backend before the scratch database goes away.
  std::unique_ptr<store::postgres::test::ScratchDatabase> scratch_;
  Directory directory_;
  std::string key_id_;
  std::shared_ptr<const verify::FederationSigner> signer_;
  std::filesystem::path dir_;
  std::unique_ptr<keyring::SoftwareSecureBlobStorage> sealed_;
  // The first 32 public key bytes are the X25519 half and the last 32 the Ed25519 half;
  // destination is the hash derived from both.
  ReticulumTransportKeys transport_;
};

// The three calls share one directory and their order matters. The two that must write nothing
// come first, each followed by an empty list, so the last one can expect "Inserted" and exactly
// one row.
TEST_P(SelfPublications, TheTransportBindingIsAdmittedAsSignedOrSkippedWithNothingWritten) {
  {
    // Each case has its own scope so that its capture ends before the next begins; the expected
    // count of one is then the count of a single call.
    base::log::Capture capture;
    // The signer works here, which leaves the absent transport as the only reason to skip.
    publish_self_transport_destination(key_id_, *directory_, std::nullopt, *signer_);
    const auto events = compose_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kDebug);
    EXPECT_EQ(events[0].message,
              "no Reticulum transport identity / named dest \u2014 skipping self "
              "transport-destination publish");
    EXPECT_EQ(field(events[0], "key_id"), key_id_);
    EXPECT_TRUE(directory_->list_signed_transport_destinations_for(key_id_).empty());
  }
  {
    base::log::Capture capture;
    // With a transport present the call gets as far as signing. An exception that escaped it would
    // end the test here, so reaching the checks shows that the failure stayed inside.
    publish_self_transport_destination(key_id_, *directory_, transport_, RefusingSigner(key_id_));
    const auto events = compose_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].message,
              "could not hybrid-sign the transport-destination envelope \u2014 skipping");
    EXPECT_NE(field(events[0], "error").find("token removed"), std::string::npos);
    EXPECT_TRUE(directory_->list_signed_transport_destinations_for(key_id_).empty());
  }
  base::log::Capture capture;
  publish_self_transport_destination(key_id_, *directory_, transport_, *signer_);
  const auto events = compose_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(events[0].message,
            "published SIGNED self reticulum transport-tier binding \u2014 hybrid-verified, "
            "satisfies the #393 item-2 PQ attribution gate (FenraEdge#406 server half)");
  // The transport row and the log hold the destination as hex, whereas the identity occurrence in
  // the next test holds the same bytes as base64.
  const std::string dest = base::hex_encode(transport_.destination);
  EXPECT_EQ(field(events[0], "dest_hash"), dest);
  EXPECT_EQ(field(events[0], "outcome"), "Inserted");
  const auto rows = directory_->list_signed_transport_destinations_for(key_id_);
  ASSERT_EQ(rows.size(), 1u);
  const records::TransportDestination& row = rows[0].transport_destination;
  EXPECT_EQ(row.transport_kind, "reticulum");
  EXPECT_EQ(row.destination, dest);
  EXPECT_EQ(row.epoch, 0u);
  EXPECT_EQ(row.binding_provenance, records::BindingProvenance::rooted);
  EXPECT_EQ(row.transport_x25519_pubkey_base64,
            base::base64_encode(std::span<const std::uint8_t>(transport_.public_keys).first(32)));
  EXPECT_EQ(row.transport_ed25519_pubkey_base64,
            base::base64_encode(std::span<const std::uint8_t>(transport_.public_keys).last(32)));
  EXPECT_EQ(rows[0].attesting_key_id, key_id_);
  // The post-quantum half is optional in the record, so its presence has to be checked on its own
  // to know that a hybrid signature was stored.
  EXPECT_TRUE(rows[0].signature.mldsa65_signature_base64.has_value());
}

// The cases build on each other: no transport with a seed, a transport without a seed, then both,
// and last a refused identity against the row that the third case stored.
TEST_P(SelfPublications, TheSelfOccurrenceLandsAsAVerifiedBindingOrIsSkippedOrRefused) {
  // No transport, then no sealed seed: each logs its own event and writes nothing.
  {
    // Sealing first leaves the transport as the one thing missing, so the event cannot be about
    // the content keys.
    seal_seed();
    base::log::Capture capture;
    publish_self_identity_occurrence(key_id_, *directory_, std::nullopt, *sealed_, *signer_);
    const auto events = compose_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kDebug);
    EXPECT_EQ(events[0].message,
              "no Reticulum transport identity \u2014 skipping self identity-occurrence publish");
    // Takes the seed away again, because the next case depends on its absence.
    sealed_->delete_blob(keyring::kSealedEd25519SeedBlob);
  }
  {
    base::log::Capture capture;
    publish_self_identity_occurrence(key_id_, *directory_, transport_, *sealed_, *signer_);
    const auto events = compose_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].message,
              "self content-enc pubkeys unavailable from the keyring \u2014 this node cannot be "
              "SEALED to until the sealed federation seed opens (peers will resolve None)");
    // Covers the first case too: nothing was deleted from the directory in between, so an empty
    // list shows that neither call wrote a row.
    EXPECT_TRUE(directory_->list_signed_identity_occurrences_for(key_id_).empty());
  }
  // Signed and offered, the transport-bound occurrence is verified as a binding of this node's
  // key and lands with its destination and the self content keys.
  seal_seed();
  {
    base::log::Capture capture;
    publish_self_identity_occurrence(key_id_, *directory_, transport_, *sealed_, *signer_);
    const auto events = compose_events(capture);
    ASSERT_EQ(events.size(), 1u);
    // On a refusal the streamed error field tells why, which the level alone would not.
    EXPECT_EQ(events[0].level, base::log::Level::kInfo) << field(events[0], "error");
    EXPECT_EQ(events[0].message,
              "published this node's SIGNED self identity-occurrence (content-enc pubkeys from "
              "sealed custody) \u2014 peers can now resolve + SEAL to this node (#227 S1)");
    EXPECT_EQ(field(events[0], "key_id"), key_id_);
  }
  const auto rows = directory_->list_signed_identity_occurrences_for(key_id_);
  ASSERT_EQ(rows.size(), 1u);
  const records::IdentityOccurrence& row = rows[0].identity_occurrence;
  EXPECT_EQ(row.occurrence_key_id, key_id_);
  EXPECT_EQ(rows[0].attesting_key_id, key_id_);
  ASSERT_TRUE(row.transport_binding.has_value());
  EXPECT_EQ(row.transport_binding->destination_hash_base64,
            base::base64_encode(transport_.destination));
  EXPECT_EQ(row.transport_binding->reticulum_ed25519_pubkey_base64,
            base::base64_encode(std::span<const std::uint8_t>(transport_.public_keys).last(32)));
  // The expected key is derived again from the same sealed store, which ties the row to custody
  // and not to a constant in the test.
  EXPECT_EQ(row.encryption_pubkeys->x25519_base64,
            keyring::custody_self_enc_pubkeys(*sealed_).x25519_base64);

  // A Reticulum identity that reuses this node's federation Ed25519 key is no transport binding
  // of it: the verification refuses it, logged, and the stored row stays.
  ReticulumTransportKeys reused = transport_;
  // These 32 bytes replace exactly the Ed25519 half, offsets 32 to 63; the X25519 half stays as it
  // was.
  const std::vector<std::uint8_t> federation_key = signer_->public_key();
  std::copy(federation_key.begin(), federation_key.end(), reused.public_keys.begin() + 32);
  // The hash must follow the changed key. With the old one, a refusal could come from a
  // destination that does not match its keys and would say nothing about the reuse.
  reused.destination = *verify::reticulum_destination_hash(
      "fenra", std::vector<std::string>{"edge"},
      std::span<const std::uint8_t, 32>(reused.public_keys.data(), 32),
      std::span<const std::uint8_t, 32>(reused.public_keys.data() + 32, 32));
  base::log::Capture capture;
  // The seed is still sealed and the signer still works, so the reused key is all that differs
  // from the successful call.
  publish_self_identity_occurrence(key_id_, *directory_, reused, *sealed_, *signer_);
  const auto events = compose_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message,
            "could not publish the signed self identity-occurrence \u2014 peers cannot seal to "
            "this node until it is admitted");
  EXPECT_NE(field(events[0], "error")
                .find("signed identity_occurrence for " + key_id_ +
                      " not authentic: KeySeparationViolation"),
            std::string::npos)
      << field(events[0], "error");
  // One row with the earlier binding means that the refused occurrence was neither added nor put
  // in place of the old one. The name row still refers to the list read before this call.
  const auto after = directory_->list_signed_identity_occurrences_for(key_id_);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].identity_occurrence.transport_binding, row.transport_binding);
}

// Every test runs once per backend. The parameter becomes the suffix of the test's name, so a new
// value may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SelfPublications,
                         ::testing::Values("memory", "sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::boot
