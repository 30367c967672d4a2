// The custody view of one blob on the stores that hold content: who can open it (grouped by
// person, never the node's self-retention row), who announced it (each node once, never for self
// and family bytes), each entitled device's own report, and the copies those name. A stranger
// and a blob without a row get no view at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/blob_custody.hpp"
#include "fenra/federation/blob/durability_deficit.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

namespace blob = federation::blob;
using federation::BlobHash;
using federation::CryptoTier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::unique_ptr<federation::BlobStorage> blobs_over(SqliteStore& store) {
  return std::make_unique<sqlite::SqliteBlobStorage>(store.backend);
}
std::unique_ptr<federation::BlobStorage> blobs_over(PostgresStore& store) {
  return std::make_unique<postgres::PostgresBlobStorage>(store.backend);
}

const base::Instant kNow = base::parse_rfc3339("2026-02-01T12:00:00Z");

// Delivery receipts as a stream's subscribers filed them, listed as the store lists them; it
// remembers what it was asked.
class Receipts final : public federation::StreamReceiptStore {
 public:
  void put_stream_sth(const federation::StreamTreeHeadRow&) const override {}
  std::optional<federation::StreamTreeHeadRow> latest_stream_sth(std::string_view) const override {
    return std::nullopt;
  }
  void put_delivery_receipt(const federation::DeliveryReceiptRow&,
                            const base::Instant&) const override {}
  std::vector<federation::StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view stream_id, std::int64_t limit) const override {
    asked.emplace_back(std::string(stream_id), limit);
    std::vector<federation::StoredDeliveryReceipt> out;
    for (const auto& [subscriber, when] : filed) {
      federation::StoredDeliveryReceipt stored;
      stored.receipt.stream_id = std::string(stream_id);
      stored.receipt.subscriber_key_id = subscriber;
      stored.received_at = base::parse_rfc3339(when);
      out.push_back(std::move(stored));
    }
    return out;
  }
  std::vector<std::pair<std::string, const char*>> filed;
  mutable std::vector<std::pair<std::string, std::int64_t>> asked;
};

template <typename Store>
class BlobCustody : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    blobs_ = blobs_over(this->store_);
    for (const char* key : {"dev-a", "dev-b", "h-a", "h-b"}) put(this->dir(), admissible(key));
  }
  void TearDown() override {
    blobs_.reset();
    DirectoryOnBackends<Store>::TearDown();
  }

  template <typename Read>
  auto over_store(Read read) {
    const federation::audience::DirectoryAudience audience(this->dir());
    const federation::at_rest::StoreViewerCascade cascade(*blobs_, this->dir(), audience);
    return read(federation::sealed_read::SealedStore{*blobs_, this->dir(), audience, cascade});
  }
  blob::BlobCustodyView view(const BlobHash& sha, const std::string& viewer) {
    return over_store([&](const auto& store) {
      return blob::blob_custody_view(store, sha, viewer, kNow);
    });
  }
  blob::CustodyView devices(const BlobHash& sha, const std::string& viewer,
                            const std::optional<std::string>& stream) {
    return over_store([&](const auto& store) {
      return blob::custody_view(store, &receipts_, sha, viewer, stream, kNow);
    });
  }
  blob::DurabilityDeficit deficit(const BlobHash& sha, const std::string& viewer) {
    return over_store([&](const auto& store) {
      return blob::durability_deficit(store, &receipts_, sha, viewer, std::nullopt, kNow);
    });
  }

  void lay_row(std::string id, std::string attester, std::string type, std::string envelope,
               std::string cohort) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = attester;
    a.attested_key_id = attester;
    a.attestation_type = std::move(type);
    a.asserted_at = base::parse_rfc3339("2026-02-01T06:00:00Z");
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "cd01";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = attester;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "hash-" + a.attestation_id;
    a.cohort_scope = std::move(cohort);
    a.tier = "federation";
    lay(this->store_, a);
  }
  void holds(std::string id, std::string node, const BlobHash& sha, int size) {
    lay_row(std::move(id), std::move(node), blob::holds_bytes_tag(sha),
            R"({"kind":"holds_bytes","evidence_refs":[")" + base::hex_encode(sha) +
                R"("],"size":)" + std::to_string(size) + "}",
            "federation");
  }
  void reports_here(std::string id, std::string device, const BlobHash& sha) {
    lay_row(std::move(id), std::move(device), "scores",
            R"({"dimension":"custody:ack:v1","custody_state":"here","evidence_refs":[")" +
                base::hex_encode(sha) + R"("],"family_key_id":"fam","size":12})",
            "family");
  }
  BlobHash put_plaintext(std::string_view text) {
    const federation::BlobBytes body = bytes_of(text);
    const BlobHash sha = crypto::sha256(body);
    blobs_->store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt, "federation",
                             CryptoTier::Plaintext, "author");
    return sha;
  }
  // A family blob granted to `recipients` (and kept by this node under its self-retention row).
  BlobHash put_family(std::string_view text, const std::vector<std::string>& recipients,
                      const std::string& scope = "family") {
    const at_rest::Dek dek = fresh_dek();
    const federation::BlobBytes body = at_rest::encode_at_rest_envelope(
        at_rest::aes_gcm_seal(dek.bytes(), std::nullopt, bytes_of(text)));
    const BlobHash sha = crypto::sha256(body);
    blobs_->store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt, scope,
                             CryptoTier::InvisibleEncrypted, "author");
    const federation::ContentMasterKey master = blobs_->resolve_content_master_key();
    blobs_->put_at_rest_grants(sha,
                               {{std::string(at_rest::kSelfRetentionRecipient),
                                 std::string(at_rest::kSelfRetentionWrapAlgorithm),
                                 at_rest::wrap_dek_for_persist(master, dek.bytes())}},
                               scope);
    const DeviceKeys keys;
    for (const std::string& recipient : recipients) {
      blobs_->put_at_rest_grants(
          sha,
          {{recipient, std::string(at_rest::kKeyGrantWrapV2Algorithm),
            at_rest::wrap_key_grant_v2(keys.published().x25519_base64,
                                       keys.published().ml_kem_768_base64, dek.bytes())}},
          scope);
    }
    return sha;
  }
  void set_node_key_id(const std::string& id) { this->store_.backend->set_node_key_id(id); }

  std::unique_ptr<federation::BlobStorage> blobs_;
  Receipts receipts_;
};
using BlobBackends = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(BlobCustody, BlobBackends);

TYPED_TEST(BlobCustody, PlaintextListsNoAccessAndEachAnnouncingNodeOnceWithThisNodeCountedOnce) {
  const BlobHash sha = this->put_plaintext("commons bytes");
  this->holds("claim-b", "h-b", sha, 7);
  this->holds("claim-a", "h-a", sha, 5);
  this->set_node_key_id("h-a");

  const blob::BlobCustodyView got = this->view(sha, "anyone");
  EXPECT_EQ(got.sha256_hex, base::hex_encode(sha));
  EXPECT_EQ(got.tier, CryptoTier::Plaintext);
  EXPECT_EQ(got.cohort_scope, "federation");
  EXPECT_EQ(got.size_bytes, 13u);
  EXPECT_TRUE(got.held_here);
  EXPECT_THAT(got.access, IsEmpty());
  EXPECT_EQ(got.why, std::string(blob::kCommonsWhy));
  EXPECT_THAT(got.announced_holders,
              ElementsAre(blob::AnnouncedHolder{"h-a", 5}, blob::AnnouncedHolder{"h-b", 7}));
  // This node holds the bytes and is itself an announced holder: one copy, not two.
  EXPECT_EQ(got.copies_known, 2u);
  EXPECT_TRUE(got.copies_observable);
  // The only device a plaintext blob has is this node, which never reported.
  ASSERT_EQ(got.device_custody.size(), 1u);
  EXPECT_EQ(got.device_custody[0].device_key_id, "h-a");
  EXPECT_EQ(got.device_custody[0].state, blob::DeviceCustodyState::Unknown);
}

TYPED_TEST(BlobCustody, FamilyBytesAreCountedFromReportsAndNeverFromAnnouncements) {
  const BlobHash sha = this->put_family("family bytes", {"dev-b", "dev-a"});
  this->holds("claim-a", "h-a", sha, 40);  // an announcement is never read for these bytes
  this->reports_here("ack-b", "dev-b", sha);

  // Without a node key id, the copy held here is one more than the reports name.
  blob::BlobCustodyView got = this->view(sha, "dev-a");
  EXPECT_EQ(got.tier, CryptoTier::InvisibleEncrypted);
  EXPECT_EQ(got.why, std::string(blob::kSelfFamilyWhy));
  EXPECT_THAT(got.announced_holders, IsEmpty());
  // Keys no directory resolves are their own persons; the self-retention row is no reader.
  EXPECT_THAT(got.access, ElementsAre(blob::CustodyAccess{"dev-a", {"dev-a"}, "at_rest_grant"},
                                      blob::CustodyAccess{"dev-b", {"dev-b"}, "at_rest_grant"}));
  ASSERT_EQ(got.device_custody.size(), 2u);
  EXPECT_EQ(got.device_custody[0].device_key_id, "dev-a");
  EXPECT_EQ(got.device_custody[0].state, blob::DeviceCustodyState::Unknown);
  EXPECT_EQ(got.device_custody[1].device_key_id, "dev-b");
  EXPECT_EQ(got.device_custody[1].state, blob::DeviceCustodyState::Here);
  EXPECT_EQ(got.copies_known, 2u);

  // With one, this node joins the devices in key order and its copy is counted by its id.
  this->set_node_key_id("node-1");
  got = this->view(sha, "dev-a");
  ASSERT_EQ(got.device_custody.size(), 3u);
  EXPECT_EQ(got.device_custody[2].device_key_id, "node-1");
  EXPECT_EQ(got.copies_known, 2u);
  EXPECT_TRUE(got.copies_observable);
}

TYPED_TEST(BlobCustody, AStrangerAndABlobWithoutARowGetNoView) {
  const BlobHash sha = this->put_family("family bytes", {"dev-a"});
  const federation::BlobError stranger = blob_refusal([&] { this->view(sha, "stranger"); });
  EXPECT_EQ(stranger.kind_token(), "blob_not_granted");
  EXPECT_EQ(std::string(stranger.what()),
            "viewer stranger holds no key_grant for blob " + base::hex_encode(sha));

  BlobHash absent;
  absent.fill(0x5a);
  const federation::BlobError missing = blob_refusal([&] { this->view(absent, "dev-a"); });
  EXPECT_EQ(missing.kind_token(), "blob_not_held");
}

// The custody fold over every entitled device: with a stream named, each subscriber's latest
// receipt feeds its state (a receipt later than a live report, or with no report, is Received);
// without one, no receipt is read.
TYPED_TEST(BlobCustody, AStreamsReceiptsFeedTheDevicesOfTheFold) {
  const BlobHash sha = this->put_family("family bytes", {"dev-b", "dev-a"});
  this->reports_here("ack-a", "dev-a", sha);  // at 06:00
  this->set_node_key_id("node-1");
  this->receipts_.filed = {{"dev-b", "2026-02-01T05:00:00Z"},
                           {"dev-a", "2026-02-01T05:30:00Z"},
                           {"dev-b", "2026-02-01T07:00:00Z"},
                           {"dev-b", "2026-02-01T04:00:00Z"},
                           {"elsewhere", "2026-02-01T08:00:00Z"}};

  const blob::CustodyView fed = this->devices(sha, "dev-a", "talk");
  EXPECT_EQ(this->receipts_.asked,
            (std::vector<std::pair<std::string, std::int64_t>>{{"talk", 1'000'000}}));
  ASSERT_EQ(fed.devices.size(), 3u);
  // A receipt older than the live report leaves it Here, and is shown.
  EXPECT_EQ(fed.devices[0].device_key_id, "dev-a");
  EXPECT_EQ(fed.devices[0].state, blob::DeviceCustodyState::Here);
  EXPECT_EQ(fed.devices[0].received_at, base::parse_rfc3339("2026-02-01T05:30:00Z"));
  // The latest of a subscriber's receipts counts, whatever order they are listed in.
  EXPECT_EQ(fed.devices[1].device_key_id, "dev-b");
  EXPECT_EQ(fed.devices[1].state, blob::DeviceCustodyState::Received);
  EXPECT_EQ(fed.devices[1].received_at, base::parse_rfc3339("2026-02-01T07:00:00Z"));
  EXPECT_EQ(fed.devices[1].reported_at, std::nullopt);
  EXPECT_EQ(fed.devices[2].device_key_id, "node-1");  // holding the row is no report
  EXPECT_EQ(fed.devices[2].state, blob::DeviceCustodyState::Unknown);
  EXPECT_EQ(fed.copies_here, 1u);
  EXPECT_TRUE(fed.receipts_consulted);

  this->receipts_.asked.clear();
  const blob::CustodyView plain = this->devices(sha, "dev-a", std::nullopt);
  EXPECT_TRUE(this->receipts_.asked.empty());
  EXPECT_FALSE(plain.receipts_consulted);
  EXPECT_EQ(plain.devices[1].state, blob::DeviceCustodyState::Unknown);
  EXPECT_EQ(plain.devices[1].received_at, std::nullopt);
  // The view's devices are the blob custody view's.
  EXPECT_EQ(plain.devices, this->view(sha, "dev-a").device_custody);

  EXPECT_EQ(blob_refusal([&] { this->devices(sha, "stranger", "talk"); }).kind_token(),
            "blob_not_granted");
}

// The deficit on the engine's path: the custody view's checks first, then the audience of the
// blob's provenance, whose only target is the community of its epoch binding.
TYPED_TEST(BlobCustody, TheDeficitOfAStoredBlobFollowsItsProvenance) {
  namespace kind = blob::durability_audience_kind;
  const BlobHash commons = this->put_plaintext("commons bytes");
  EXPECT_EQ(this->deficit(commons, "anyone"),
            (blob::DurabilityDeficit{base::hex_encode(commons), kind::Everyone{}, {}, {},
                                     std::nullopt}));
  // A family blob carries no binding, so nothing names its family here.
  const BlobHash family = this->put_family("family bytes", {"dev-a"});
  EXPECT_EQ(this->deficit(family, "dev-a").audience, blob::DurabilityAudience(kind::Unresolvable{}));
  // A self blob whose author owns no node: an empty node set, counted in full.
  const BlobHash own = this->put_family("own bytes", {"dev-a"}, "self");
  EXPECT_EQ(this->deficit(own, "dev-a"),
            (blob::DurabilityDeficit{base::hex_encode(own), kind::Nodes{}, {}, {},
                                     blob::DeficitMode::Full}));

  EXPECT_EQ(blob_refusal([&] { this->deficit(family, "stranger"); }).kind_token(),
            "blob_not_granted");
  BlobHash absent;
  absent.fill(0x5a);
  EXPECT_EQ(blob_refusal([&] { this->deficit(absent, "dev-a"); }).kind_token(), "blob_not_held");
}

}  // namespace
}  // namespace fenra::store::test
