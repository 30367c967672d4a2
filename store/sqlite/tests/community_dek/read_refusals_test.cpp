// What a viewer is told when a community blob cannot be served, on a real SQLite node: bound
// or not, held or not, inline or not, an envelope or not, evicted (disclosed only to a viewer
// entitled to the blob's epoch), and a peer's epoch opened through the viewer's own grant.

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/community_dek/entitlement.hpp"
#include "fenra/federation/community_dek/grant_open.hpp"
#include "fenra/federation/community_dek/read.hpp"
#include "fenra/federation/community_dek/seal.hpp"
#include "store/sqlite/tests/community_dek/community_dek_fixture.hpp"

namespace fenra::store::sqlite::community_dek_test {
namespace {

// The tier passed when a community blob is read directly. The last test passes another tier to the
// same function.
constexpr federation::CryptoTier kCommunityTier = federation::CryptoTier::CommunityDek;

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::community_dek::explain_missing_community_blob;
using federation::community_dek::open_community_dek_grant;
using federation::community_dek::read_blob_for_community_viewer;
using federation::community_dek::read_community_dek_blob;
using federation::community_dek::viewer_entitled_to_epoch;

BlobBytes bytes(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

// A served read needs a stored body, a binding of its hash to an epoch, and a grant of that
// epoch's key. put_row(), bind() and grant() write these separately, so a test can leave one out
// and check which refusal follows.
class CommunityReadRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helpers use "peer" as the default minter, so with this node named "me" their epochs
    // belong to another node, and a reader depends on its own grant.
    node_.backend().set_node_key_id("me");
    node_.community("c1", {"amy", "bob"});
    // Publishing this node's keys for amy-phone is what lets a wrap addressed to that device be
    // opened in the test.
    node_.device("amy", "amy-phone", node_.own_pubkeys());
    node_.device("bob", "bob-phone", std::nullopt);  // a current device without a grant
  }

  // A row stored as another writer would, with an optional binding.
  BlobHash put_row(const BlobBytes& body, std::optional<std::int64_t> bound_epoch,
                   const std::string& minter = "peer") {
    // The address is the hash of the body as stored, so for a sealed blob it covers the envelope
    // and not the plaintext.
    const BlobHash sha = crypto::sha256(body);
    node_.blobs().store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt,
                                   "community", federation::CryptoTier::CommunityDek,
                                   std::string("peer"));
    // Without an epoch the body is stored with no binding at all, a case the tests need.
    if (bound_epoch) bind(sha, *bound_epoch, minter);
    return sha;
  }
  // Does not require a stored body, so a binding can exist for a blob that is not held. The
  // eviction stamp is written as given, which lets a test store one that does not parse.
  void bind(const BlobHash& sha, std::int64_t epoch, const std::string& minter,
            std::optional<std::string> evicted_at = std::nullopt) {
    node_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch, evicted_at) VALUES (?1, 'c1', ?2, ?3, ?4)");
      s.bind_blob(1, sha).bind(2, minter).bind(3, epoch).bind(4, evicted_at);
      s.run();
    });
  }
  // A grant of a peer's epoch addressed to this node's content-KEM keys.
  void grant(std::int64_t epoch, const std::string& member,
             const federation::community_dek::Dek& dek, const std::string& minter = "peer") {
    // The wrap uses this node's keys whatever the member is called. A grant for a device with
    // other keys has to be written by hand.
    const auto keys = node_.own_pubkeys();
    node_.blobs().community_dek_put_member_grant(
        "c1", minter, epoch, member, federation::at_rest::kKeyGrantWrapV2Algorithm,
        federation::at_rest::wrap_key_grant_v2(keys.x25519_base64, keys.ml_kem_768_base64,
                                               dek.bytes()));
  }

  // Returns the full what() text, where a kind may add a prefix such as "backend: " that detail()
  // leaves out. It is copied into a string before the temporary error is destroyed.
  std::string viewer_read_refusal(const BlobHash& sha, const std::string& viewer) {
    return blob_refusal([&] {
             read_blob_for_community_viewer(node_.blobs(), node_.directory(), sha, viewer);
           })
        .what();
  }

  Node node_;
};

// Reads one sealed body through both entry points, then calls the grant opening alone to separate
// a missing grant from a grant that cannot be opened.
TEST_F(CommunityReadRefusals, PeerEpochOpensOnlyThroughTheViewersOwnGrant) {
  const federation::community_dek::Dek dek = federation::community_dek::generate_dek();
  // Sealed without additional data, so the reads below must supply none either.
  const BlobBytes body = federation::at_rest::encode_at_rest_envelope(
      federation::at_rest::aes_gcm_seal(dek.bytes(), std::nullopt, bytes("from a peer")));
  const BlobHash sha = put_row(body, 4);
  grant(4, "amy-phone", dek);
  EXPECT_EQ(read_blob_for_community_viewer(node_.blobs(), node_.directory(), sha, "amy-phone"),
            bytes("from a peer"));
  // This entry point takes the tier from its caller and no directory, so here the grant row alone
  // decides.
  EXPECT_EQ(read_community_dek_blob(node_.blobs(), sha, "amy-phone", kCommunityTier, std::nullopt),
            bytes("from a peer"));

  // The opening alone: a member without a grant row on another node's epoch names no blob.
  const BlobError unnamed =
      blob_refusal([&] { open_community_dek_grant(node_.blobs(), "c1", "peer", 4, "bob-phone"); });
  // The opening is given a community, minter and epoch but no blob hash, which is why the message
  // ends right after "blob ".
  EXPECT_EQ(unnamed.kind(), BlobError::Kind::NotGranted);
  EXPECT_STREQ(unnamed.what(), "viewer bob-phone holds no key_grant for blob ");

  // A grant made for another device's keys does not open here.
  const records::EncryptionPubkeys elsewhere = fresh_pubkeys();
  // cal-phone is neither on the roster nor a known device. The grant row is enough to reach the
  // unwrap, which then fails because the matching private key is not on this node.
  node_.blobs().community_dek_put_member_grant(
      "c1", "peer", 4, "cal-phone", federation::at_rest::kKeyGrantWrapV2Algorithm,
      federation::at_rest::wrap_key_grant_v2(elsewhere.x25519_base64, elsewhere.ml_kem_768_base64,
                                             dek.bytes()));
  const BlobError foreign =
      blob_refusal([&] { open_community_dek_grant(node_.blobs(), "c1", "peer", 4, "cal-phone"); });
  // A grant exists, so this is a backend error and not NotGranted. The text is matched by its
  // start because the crypto layer supplies the rest.
  EXPECT_EQ(foreign.kind(), BlobError::Kind::Backend);
  EXPECT_TRUE(foreign.detail().starts_with(
      "community \"c1\" epoch 4 (minter \"peer\"): the wrap addressed to \"cal-phone\" does not "
      "open with this node's content-KEM identity \u2014 that occurrence's private half lives on "
      "another device (at-rest crypto: key_grant v2 unwrap: "))
      << foreign.detail();
}

// The bodies fail at different stages: no binding, no stored bytes, too short for a header, wrong
// leading bytes, and finally a well-formed header whose seal does not open.
TEST_F(CommunityReadRefusals, BodiesThatCannotBeReadAreToldApart) {
  const federation::community_dek::Dek any_key = federation::community_dek::generate_dek();
  const BlobHash unbound =
      put_row(federation::at_rest::encode_at_rest_envelope(federation::at_rest::aes_gcm_seal(
                  any_key.bytes(), std::nullopt, bytes("unbound"))),
              std::nullopt);
  // 19 bytes is one short of the 20-byte header, so the length check refuses it. The 40-byte body
  // below passes that check and fails on its leading bytes.
  const BlobHash short_body = put_row(BlobBytes(19, 0x41), 1);
  const BlobHash no_magic = put_row(BlobBytes(40, 0x41), 1);
  BlobHash missing{};
  missing.fill(0x77);
  // A binding with no body behind it, so the read gets as far as finding that the bytes are not
  // here.
  bind(missing, 1, "peer");
  const federation::community_dek::Dek dek = federation::community_dek::generate_dek();
  // No body here is sealed with this key. The grant makes amy-phone entitled to epoch 1, so the
  // refusals for that epoch concern the body and not the viewer.
  grant(1, "amy-phone", dek);
  const std::string hex_unbound = base::hex_encode(unbound);

  EXPECT_EQ(viewer_read_refusal(unbound, "amy-phone"),
            "invalid argument: at-rest blob " + hex_unbound + " carries no community-DEK binding");
  // The missing binding is refused with the same words by both entry points, before it could
  // matter that nobody was granted the key.
  EXPECT_EQ(blob_refusal([&] {
              read_community_dek_blob(node_.blobs(), unbound, "amy-phone", kCommunityTier,
                                      std::nullopt);
            }).what(),
            "invalid argument: at-rest blob " + hex_unbound + " carries no community-DEK binding");
  EXPECT_EQ(viewer_read_refusal(missing, "amy-phone"),
            "blob " + base::hex_encode(missing) + " is not held by this substrate");
  EXPECT_EQ(viewer_read_refusal(short_body, "amy-phone"),
            "backend: community DEK cascade crypto: at-rest envelope decode: body is 19 bytes, "
            "shorter than the 20-byte envelope header");
  // Read by tier, a body that does not decode is reported with its hash and tier. The viewer read
  // above passes on the decode error under the cascade's own prefix.
  EXPECT_EQ(blob_refusal([&] {
              read_community_dek_blob(node_.blobs(), no_magic, "amy-phone", kCommunityTier,
                                      std::nullopt);
            }).what(),
            "backend: blob " + base::hex_encode(no_magic) +
                " is recorded at tier CommunityDek but its body is not an at-rest envelope "
                "(at-rest envelope decode: body does not carry the at-rest envelope magic "
                "prefix) \u2014 corruption, not plaintext");

  // A body of exactly the header parses and fails at the tag, for a viewer holding a grant.
  BlobBytes header_only = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  // Eight bytes are listed and twelve zeros are added to make 20, so the header is complete and
  // nothing follows it.
  header_only.resize(20, 0x00);
  const BlobHash bare = put_row(header_only, 1);
  // The decoding succeeds and the failure comes from opening the seal, so the kind differs from
  // that of the malformed bodies above.
  EXPECT_EQ(blob_refusal([&] {
              read_blob_for_community_viewer(node_.blobs(), node_.directory(), bare, "amy-phone");
            }).kind_token(),
            "blob_seal_did_not_open");
}

// Uses two blobs of the same epoch, one held and one evicted, to check what a refused viewer
// leaves behind and what it is told.
TEST_F(CommunityReadRefusals, AStrangerCountsNoAccessAndEvictionIsToldOnlyToTheEntitled) {
  const federation::community_dek::Dek dek = federation::community_dek::generate_dek();
  // The body is plain text and not an envelope. That does not matter, because the stranger is to
  // be refused before it is opened.
  const BlobHash held = put_row(bytes("held"), 2);
  const std::string hex = base::hex_encode(held);
  // The returned text is dropped, but the call still fails the test if the read is not refused.
  // What matters is the counter checked next.
  viewer_read_refusal(held, "stranger");
  EXPECT_EQ(node_.count("SELECT access_count FROM federation_blob_access"), 0);

  BlobHash gone{};
  gone.fill(0x55);
  // The stamp has an offset of two hours: 05:04:05.5+02:00 is 03:04:05.5 UTC, which the message
  // prints as 03:04:05.500.
  bind(gone, 2, "peer", "2026-01-02T05:04:05.5+02:00");
  grant(2, "amy-phone", dek);
  const std::string gone_hex = base::hex_encode(gone);
  const std::string evicted = "blob " + gone_hex +
                              " was evicted at 2026-01-02 03:04:05.500 UTC by the retention sweep "
                              "of community \"c1\" epoch 2 (BLOB_ENCRYPTION_AT_REST.md \u00a711.5)";
  EXPECT_EQ(viewer_read_refusal(gone, "amy-phone"), evicted);
  // The stranger gets the ordinary missing-grant text, with no hint that the blob was evicted.
  EXPECT_EQ(viewer_read_refusal(gone, "stranger"),
            "viewer stranger holds no key_grant for blob " + gone_hex);
  // bob-phone holds no grant but is a current in-audience device: entitled by the fallback.
  EXPECT_EQ(viewer_read_refusal(gone, "bob-phone"), evicted);
  // A member's own key id counts only when it is listed as one of its devices.
  EXPECT_EQ(viewer_read_refusal(gone, "bob"), "viewer bob holds no key_grant for blob " + gone_hex);
}

// Calls the explanation directly, without a read. None of these hashes has a stored body, so the
// binding and the viewer's entitlement decide the answer.
TEST_F(CommunityReadRefusals, MissingBlobsAreExplainedByTheirBinding) {
  const federation::community_dek::Dek dek = federation::community_dek::generate_dek();
  BlobHash never{}, live{}, swept{}, stray{};
  never.fill(1);
  live.fill(2);
  swept.fill(3);
  stray.fill(0x44);
  // Bound but not evicted: an entitled viewer hears that the blob is not held, and a stranger
  // hears only that it has no grant.
  bind(live, 5, "peer");
  bind(swept, 5, "peer", "2026-01-02T03:04:05Z");
  grant(5, "amy-phone", dek);
  // bind() writes community c1 and nothing else, so this row needs its own SQL. Sixty-four digits
  // of 4 spell 32 bytes of 0x44, the value filled into stray.
  node_.exec(
      "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
      "minter_key_id, epoch) VALUES (x'" +
      std::string(64, '4') + "', 'gone-community', 'peer', 1)");
  // Points at the hashes declared above, which outlive the list. Both the kind token and the whole
  // message are checked.
  struct Case {
    const BlobHash* blob;
    std::string viewer;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&never, "amy-phone", "blob_not_held",
       "blob " + base::hex_encode(never) + " is not held by this substrate"},
      {&live, "amy-phone", "blob_not_held",
       "blob " + base::hex_encode(live) + " is not held by this substrate"},
      {&live, "stranger", "blob_not_granted",
       "viewer stranger holds no key_grant for blob " + base::hex_encode(live)},
      {&swept, "amy-phone", "blob_evicted",
       "blob " + base::hex_encode(swept) +
           " was evicted at 2026-01-02 03:04:05 UTC by the retention sweep of community \"c1\" "
           "epoch 5 (BLOB_ENCRYPTION_AT_REST.md \u00a711.5)"},
      {&swept, "stranger", "blob_not_granted",
       "viewer stranger holds no key_grant for blob " + base::hex_encode(swept)},
      // A community the directory no longer holds entitles nobody without a grant.
      {&stray, "amy-phone", "blob_not_granted",
       "viewer amy-phone holds no key_grant for blob " + base::hex_encode(stray)},
  };
  for (const Case& c : cases) {
    // The explanation is returned and not thrown, so blob_refusal() is not needed here.
    const BlobError error =
        explain_missing_community_blob(node_.blobs(), node_.directory(), *c.blob, c.viewer);
    EXPECT_EQ(error.kind_token(), c.kind) << c.text;
    EXPECT_EQ(std::string(error.what()), c.text);
  }

  // A stamp without an offset is refused, not guessed.
  BlobHash unstamped{};
  // This stamp has a space and no offset, while the one for swept ends in Z and is accepted.
  unstamped.fill(6);
  bind(unstamped, 5, "peer", "2026-01-02 03:04:05.678");
  const BlobError bad =
      explain_missing_community_blob(node_.blobs(), node_.directory(), unstamped, "amy-phone");
  // amy-phone holds the grant for epoch 5 and is entitled to the eviction notice, yet gets a
  // backend error because the time cannot be read.
  EXPECT_EQ(bad.kind(), BlobError::Kind::Backend);
  EXPECT_TRUE(bad.detail().starts_with(
      "community_dek_blob_binding: evicted_at \"2026-01-02 03:04:05.678\" is not RFC 3339: "))
      << bad.detail();
  // A viewer holding only a later epoch's grant is entitled only through the directory.
  EXPECT_TRUE(
      viewer_entitled_to_epoch(node_.blobs(), node_.directory(), {"c1", "peer", 5}, "amy-phone"));
  // In this test cal-phone has no grant and was never added as a device, so neither the grant nor
  // the directory entitles it.
  EXPECT_FALSE(
      viewer_entitled_to_epoch(node_.blobs(), node_.directory(), {"c1", "peer", 4}, "cal-phone"));
}

// Opens a self blob through the function that otherwise reads community blobs, to show that the
// tier argument selects where the key comes from.
TEST_F(CommunityReadRefusals, TheTierOfTheCallerChoosesHowTheBodyOpens) {
  // A self blob: its own key, kept as this node's self-retention grant.
  const federation::community_dek::Dek dek = federation::community_dek::generate_dek();
  const BlobBytes body = federation::at_rest::encode_at_rest_envelope(
      federation::at_rest::aes_gcm_seal(dek.bytes(), std::nullopt, bytes("mine")));
  const BlobHash sha = crypto::sha256(body);
  node_.blobs().store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt, "self",
                                 federation::CryptoTier::InvisibleEncrypted, std::string("me"));
  // The key is wrapped under this node's content master key and filed for the self-retention
  // recipient. The read below gets its key from this grant, as no community binding or member
  // grant exists for the blob.
  node_.blobs().put_at_rest_grants(
      sha,
      {federation::AtRestGrant{std::string(federation::at_rest::kSelfRetentionRecipient),
                               std::string(federation::at_rest::kSelfRetentionWrapAlgorithm),
                               federation::at_rest::wrap_dek_for_persist(
                                   node_.blobs().resolve_content_master_key(), dek.bytes())}},
      "self");
  // The viewer "anyone" has no grant and is still served, so at this tier the viewer's name does
  // not decide access.
  EXPECT_EQ(read_community_dek_blob(node_.blobs(), sha, "anyone",
                                    federation::CryptoTier::InvisibleEncrypted, std::nullopt),
            bytes("mine"));
  // The body was sealed without additional data, so supplying some on the read makes the tag check
  // fail although the key is right.
  const BlobBytes aad = bytes("other row");
  EXPECT_EQ(blob_refusal([&] {
              read_community_dek_blob(node_.blobs(), sha, "anyone",
                                      federation::CryptoTier::InvisibleEncrypted,
                                      std::span<const std::uint8_t>(aad));
            }).kind_token(),
            "blob_seal_did_not_open");

  // put_row() stores this body at the community tier, yet the message names InvisibleEncrypted:
  // the tier reported is the one the caller passed. The blob has no grants either, so the
  // malformed envelope is reported ahead of the missing key.
  const BlobHash garbage = put_row(BlobBytes(40, 0x41), std::nullopt);
  EXPECT_EQ(blob_refusal([&] {
              read_community_dek_blob(node_.blobs(), garbage, "anyone",
                                      federation::CryptoTier::InvisibleEncrypted, std::nullopt);
            }).what(),
            "backend: blob " + base::hex_encode(garbage) +
                " is recorded at tier InvisibleEncrypted but its body is not an at-rest envelope "
                "(at-rest envelope decode: body does not carry the at-rest envelope magic "
                "prefix) \u2014 corruption, not plaintext");
}

}  // namespace
}  // namespace fenra::store::sqlite::community_dek_test
