// The viewer's DEK and the self and family read on the stores that hold content: the DEK comes
// from the node's self-retention row for any viewer, a viewer grant opens only when it was
// wrapped to this node, and the self and family read refuses in its fixed order without ever
// serving bytes that did not open.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/at_rest/self_family_read.hpp"
#include "fenra/federation/at_rest/viewer_dek.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;

template <typename Store>
using AtRestViewerRead = AtRestOnBackends<Store>;
TYPED_TEST_SUITE(AtRestViewerRead, ContentBackends);

std::vector<std::uint8_t> dek_bytes(const at_rest::Dek& dek) {
  return {dek.bytes().begin(), dek.bytes().end()};
}

TYPED_TEST(AtRestViewerRead, TheViewersDekComesFromTheSelfRowFirstThenFromAGrantToThisNode) {
  const DeviceKeys elsewhere;
  const at_rest::Dek dek = fresh_dek();

  // With the self-retention row every key id gets the DEK, one without any grant included.
  const auto retained = this->put_sealed("retained", dek);
  this->put_self_row(retained, dek);
  for (const char* viewer : {"dev-a", "nobody"}) {
    EXPECT_EQ(dek_bytes(at_rest::unwrap_blob_dek_for_viewer(this->blobs(), retained, viewer)),
              dek_bytes(dek));
  }

  // Without it: the viewer's own grant, which opens only when it was wrapped to this node.
  const auto granted = this->put_sealed("granted", dek);
  this->put_device_grant(granted, "dev-here", this->node_keys(), dek);
  this->put_device_grant(granted, "dev-\"far\"", elsewhere.published(), dek);
  EXPECT_EQ(dek_bytes(at_rest::unwrap_blob_dek_for_viewer(this->blobs(), granted, "dev-here")),
            dek_bytes(dek));
  const std::string hex = base::hex_encode(granted);
  const BlobError stranger = blob_refusal(
      [&] { at_rest::unwrap_blob_dek_for_viewer(this->blobs(), granted, "stranger"); });
  EXPECT_EQ(stranger.kind_token(), "blob_not_granted");
  EXPECT_EQ(std::string(stranger.what()), "viewer stranger holds no key_grant for blob " + hex);
  const BlobError far = blob_refusal(
      [&] { at_rest::unwrap_blob_dek_for_viewer(this->blobs(), granted, "dev-\"far\""); });
  EXPECT_EQ(far.kind_token(), "blob_backend");
  EXPECT_EQ(std::string(far.what()).rfind(
                "backend: at-rest blob " + hex +
                    ": no persist self-retention grant, and the wrap addressed to "
                    "\"dev-\\\"far\\\"\" does not open with this node's content-KEM identity "
                    "\u2014 that occurrence's private half lives on another device (at-rest "
                    "crypto: key_grant v2 unwrap: ",
                0),
            0u)
      << far.what();

  // A self row that does not open under this store's master is a crypto failure; the viewer's
  // grant (which would open) is not tried instead.
  const auto foreign = this->put_sealed("foreign", dek);
  std::array<std::uint8_t, 32> other_master{};
  other_master.fill(0x5a);
  this->put_grant(foreign, std::string(at_rest::kSelfRetentionRecipient),
                  at_rest::wrap_dek_for_persist(other_master, dek.bytes()), "family",
                  at_rest::kSelfRetentionWrapAlgorithm);
  this->put_device_grant(foreign, "dev-here", this->node_keys(), dek);
  const BlobError closed = blob_refusal(
      [&] { at_rest::unwrap_blob_dek_for_viewer(this->blobs(), foreign, "dev-here"); });
  EXPECT_EQ(closed.kind_token(), "blob_backend");
  EXPECT_EQ(std::string(closed.what()).rfind("backend: at-rest cascade crypto: ", 0), 0u)
      << closed.what();
}

TYPED_TEST(AtRestViewerRead, TheSelfAndFamilyReadOpensThroughTheSelfRowOrRefusesInOrder) {
  const DeviceKeys elsewhere;
  const at_rest::Dek dek = fresh_dek();
  const auto& blobs = this->blobs();

  // The viewer's grant is addressed to another device: only its existence counts.
  const auto good = this->put_sealed("family photo", dek);
  this->put_self_row(good, dek);
  this->put_device_grant(good, "dev-a", elsewhere.published(), dek);
  EXPECT_EQ(at_rest::get_blob_for_viewer(blobs, good, "dev-a"), bytes_of("family photo"));

  const auto no_self_row = this->put_sealed("orphan", dek);
  this->put_device_grant(no_self_row, "dev-a", this->node_keys(), dek);

  const auto with_aad = this->put_sealed("bound", dek, "family", bytes_of("row-7"));
  this->put_self_row(with_aad, dek);
  this->put_device_grant(with_aad, "dev-a", elsewhere.published(), dek);

  const federation::BlobBytes short_body = bytes_of("short");
  const auto not_envelope = crypto::sha256(short_body);
  blobs.store_blob_local(not_envelope, federation::blob_body::Inline{short_body}, std::nullopt,
                         "family", federation::CryptoTier::InvisibleEncrypted, "author");
  this->put_device_grant(not_envelope, "dev-a", elsewhere.published(), dek);

  const auto external = crypto::sha256(bytes_of("ext"));
  blobs.store_blob_local(external, federation::blob_body::External{"s3://b/k", 10, std::nullopt},
                         std::nullopt, "family", federation::CryptoTier::InvisibleEncrypted,
                         "author");
  this->put_device_grant(external, "dev-a", elsewhere.published(), dek);

  const auto absent = crypto::sha256(bytes_of("never stored"));
  this->put_device_grant(absent, "dev-a", elsewhere.published(), dek);

  struct Case {
    const char* name;
    federation::BlobHash sha;
    std::string viewer;
    std::string token;
    std::string text;
  };
  const auto hex = [](const federation::BlobHash& h) { return base::hex_encode(h); };
  const std::vector<Case> cases = {
      {"no grant for the viewer", good, "dev-b", "blob_not_granted",
       "viewer dev-b holds no key_grant for blob " + hex(good)},
      // This node's own retention row is custody of the key, never a viewer's grant.
      {"the self-retention recipient as viewer", good,
       std::string(at_rest::kSelfRetentionRecipient), "blob_not_granted",
       "viewer __persist_self__ holds no key_grant for blob " + hex(good)},
      {"granted but not held", absent, "dev-a", "blob_not_held",
       "blob " + hex(absent) + " is not held by this substrate"},
      {"an external reference", external, "dev-a", "blob_invalid_argument",
       "invalid argument: at-rest blob is not an inline ciphertext envelope"},
      {"no envelope", not_envelope, "dev-a", "blob_backend",
       "backend: at-rest cascade crypto: at-rest envelope decode: body is 5 bytes, shorter than "
       "the 20-byte envelope header"},
      {"no self-retention row", no_self_row, "dev-a", "blob_backend",
       "backend: at-rest blob " + hex(no_self_row) +
           " has a viewer grant but no persist self-retention row (corrupt cascade state)"},
      {"sealed under associated data", with_aad, "dev-a", "blob_seal_did_not_open",
       "blob " + hex(with_aad) +
           " did not open: authorized, but the AEAD tag did not verify \u2014 almost always an "
           "associated-data mismatch, not a permissions problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobError refusal =
        blob_refusal([&] { at_rest::get_blob_for_viewer(blobs, c.sha, c.viewer); });
    EXPECT_EQ(refusal.kind_token(), c.token);
    EXPECT_EQ(std::string(refusal.what()), c.text);
  }
}

TYPED_TEST(AtRestViewerRead, TheSelfAndFamilyReadStampsAnAccessOnlyOnceTheViewerHoldsAGrant) {
  const DeviceKeys elsewhere;
  const at_rest::Dek dek = fresh_dek();
  const auto& blobs = this->blobs();
  const auto photo = this->put_sealed("family photo", dek);
  this->put_self_row(photo, dek);
  this->put_device_grant(photo, "dev-a", elsewhere.published(), dek);
  const auto orphan = this->put_sealed("orphan", dek);
  this->put_device_grant(orphan, "dev-a", elsewhere.published(), dek);
  const std::int64_t photo_reads = this->store_.access_count(photo);
  const std::int64_t orphan_reads = this->store_.access_count(orphan);

  // Refused before the row is read: nothing stamped.
  EXPECT_EQ(blob_refusal([&] { at_rest::get_blob_for_viewer(blobs, photo, "dev-b"); })
                .kind_token(),
            "blob_not_granted");
  EXPECT_EQ(this->store_.access_count(photo), photo_reads);
  // The row was read, then the read was refused: the stamp stays.
  EXPECT_EQ(blob_refusal([&] { at_rest::get_blob_for_viewer(blobs, orphan, "dev-a"); })
                .kind_token(),
            "blob_backend");
  EXPECT_EQ(this->store_.access_count(orphan), orphan_reads + 1);
  EXPECT_EQ(at_rest::get_blob_for_viewer(blobs, photo, "dev-a"), bytes_of("family photo"));
  EXPECT_EQ(this->store_.access_count(photo), photo_reads + 1);
}

}  // namespace
}  // namespace fenra::store::test
