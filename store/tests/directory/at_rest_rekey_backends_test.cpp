// The re-key for newcomers on the stores that hold content: every blob and stream epoch the
// cohort can see gets a grant for each keyed newcomer that lacks one, from the node's own
// self-retention wrap; unkeyed newcomers are reported, nothing else is touched, and a repeat
// writes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/at_rest/rekey.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
using federation::BlobHash;
using at_rest::RekeyOutcome;
using at_rest::RekeyRecipient;

template <typename Store>
class AtRestRekey : public AtRestOnBackends<Store> {
 protected:
  // A stream DEK epoch this node sealed, its key self-retained, with the owner's grant set.
  void put_stream_epoch(const std::string& stream, std::uint64_t epoch, const at_rest::Dek& dek,
                        const std::vector<std::string>& owner_sealed_to,
                        const std::string& sealer = "owner-1", bool closed = false) {
    const federation::ContentMasterKey master = this->blobs().resolve_content_master_key();
    this->store_.put_stream_dek(stream, epoch, at_rest::wrap_dek_for_persist(master, dek.bytes()),
                                closed);
    std::vector<federation::StreamDekGrant> wraps;
    for (const std::string& r : owner_sealed_to) {
      wraps.push_back({r, std::string(at_rest::kKeyGrantWrapV2Algorithm),
                       at_rest::wrap_key_grant_v2(holder_.published().x25519_base64,
                                                  holder_.published().ml_kem_768_base64,
                                                  dek.bytes())});
    }
    this->blobs().stream_dek_put_grants(stream, static_cast<std::int64_t>(epoch), sealer,
                                        "family", wraps);
  }
  // A family blob the holder can see, with the node's self row; its address.
  BlobHash put_visible(std::string_view text, const at_rest::Dek& dek,
                       std::string_view scope = "family", bool self_row = true) {
    const BlobHash sha = this->put_sealed(text, dek, scope);
    if (self_row) this->put_self_row(sha, dek, scope);
    this->put_device_grant(sha, "holder", holder_.published(), dek, scope);
    return sha;
  }
  std::vector<std::string> recipients_of(const BlobHash& sha) const {
    return this->blobs().list_at_rest_grant_recipients(sha);
  }

  DeviceKeys holder_;
};

TYPED_TEST_SUITE(AtRestRekey, ContentBackends);

TYPED_TEST(AtRestRekey, OnlyTheSelfAndFamilyScopesAreReKeyed) {
  for (const char* scope : {"community", "Self", "self ", ""}) {
    SCOPED_TRACE(scope);
    const BlobError refusal = blob_refusal([&] {
      at_rest::rekey_for_newcomers(this->blobs(), scope, {"holder"}, {});
    });
    EXPECT_EQ(refusal.kind_token(), "blob_invalid_argument");
    EXPECT_EQ(std::string(refusal.what()),
              "invalid argument: rekey_for_newcomers is only for self/family, got cohort_scope \"" +
                  std::string(scope) + "\"");
  }
}

TYPED_TEST(AtRestRekey, NewcomersReceiveWhatTheCohortSeesAndARepeatWritesNothing) {
  const DeviceKeys far;
  const at_rest::Dek d1 = fresh_dek(), d2 = fresh_dek(), d3 = fresh_dek(), d4 = fresh_dek();
  const at_rest::Dek s0 = fresh_dek(), s1 = fresh_dek();
  const BlobHash seen_a = this->put_visible("a", d1);
  const BlobHash seen_b = this->put_visible("b", d2);
  const BlobHash other_scope = this->put_visible("self only", d3, "self");
  const BlobHash no_self_row = this->put_visible("orphan", d4, "family", false);
  // "here" already holds one of the blobs: it gets only the other.
  this->put_device_grant(seen_b, "here", this->node_keys(), d2);
  this->put_stream_epoch("s-1", 0, s0, {"holder"}, "owner-1", /*closed=*/true);
  this->put_stream_epoch("s-1", 1, s1, {"holder"}, "someone-else");  // not owner-sealed

  const std::vector<RekeyRecipient> newcomers = {
      {"here", this->node_keys()},
      {"twin", this->node_keys()},  // the same key pair as "here"
      {"far", far.published()},
      {"keyless", std::nullopt},
      {"half", records::EncryptionPubkeys{far.published().x25519_base64, ""}},
  };
  const RekeyOutcome first =
      at_rest::rekey_for_newcomers(this->blobs(), "family", {"holder"}, newcomers);
  EXPECT_EQ(first.blobs_scanned, 2u) << "another scope and a blob without self row are not listed";
  EXPECT_EQ(first.granted, (std::vector<std::pair<std::string, std::uint64_t>>{
                               {"here", 2}, {"twin", 3}, {"far", 3}}));
  EXPECT_EQ(first.excluded, (std::vector<std::string>{"keyless", "half"}));
  std::vector<BlobHash> both{seen_a, seen_b};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(first.changed_blobs, both);
  EXPECT_EQ(first.changed_streams,
            (std::vector<at_rest::ChangedStream>{{"s-1", 0, "fam-1"}}));

  EXPECT_EQ(this->recipients_of(seen_a),
            (std::vector<std::string>{"far", "here", "holder", "twin"}));
  EXPECT_EQ(this->recipients_of(other_scope), (std::vector<std::string>{"holder"}));
  EXPECT_EQ(this->recipients_of(no_self_row), (std::vector<std::string>{"holder"}));

  // The grants open to the blob's own DEK; recipients sharing a key pair share one wrap on a
  // blob, while each recipient of a stream epoch gets its own.
  const auto wrap_of = [&](const BlobHash& sha, const char* who) {
    return this->blobs().get_at_rest_grant(sha, who)->wrapped_dek;
  };
  const federation::ContentKemPrivateHalves node = this->blobs().load_content_kem_private_halves();
  EXPECT_TRUE(std::equal(d1.bytes().begin(), d1.bytes().end(),
                         at_rest::unwrap_key_grant_v2(node, wrap_of(seen_a, "here")).bytes().begin()));
  EXPECT_TRUE(std::equal(d2.bytes().begin(), d2.bytes().end(),
                         at_rest::unwrap_key_grant_v2(far.halves(), wrap_of(seen_b, "far")).bytes().begin()));
  EXPECT_EQ(wrap_of(seen_a, "here"), wrap_of(seen_a, "twin"));
  const auto stream_wraps = this->blobs().stream_dek_grants("s-1", 0, "owner-1");
  ASSERT_EQ(stream_wraps.size(), 4u);  // far, here, holder, twin
  std::map<std::string, std::string> by_recipient;
  for (const auto& g : stream_wraps) by_recipient[g.recipient_key_id] = g.wrapped_dek;
  EXPECT_NE(by_recipient.at("here"), by_recipient.at("twin"));
  EXPECT_TRUE(std::equal(s0.bytes().begin(), s0.bytes().end(),
                         at_rest::unwrap_key_grant_v2(node, by_recipient.at("twin")).bytes().begin()));

  const RekeyOutcome again =
      at_rest::rekey_for_newcomers(this->blobs(), "family", {"holder"}, newcomers);
  EXPECT_EQ(again.blobs_scanned, 2u);
  EXPECT_EQ(again.granted, (std::vector<std::pair<std::string, std::uint64_t>>{
                               {"here", 0}, {"twin", 0}, {"far", 0}}));
  EXPECT_TRUE(again.changed_blobs.empty());
  EXPECT_TRUE(again.changed_streams.empty());
}

TYPED_TEST(AtRestRekey, NothingIsUnwrappedWhenNothingCanBeGranted) {
  const at_rest::Dek dek = fresh_dek();
  this->put_visible("a", dek);
  // Only unkeyed newcomers: the listing is counted, nothing is written or opened.
  const RekeyOutcome unkeyed = at_rest::rekey_for_newcomers(
      this->blobs(), "family", {"holder"}, {{"keyless", std::nullopt}});
  EXPECT_EQ(unkeyed.blobs_scanned, 1u);
  EXPECT_TRUE(unkeyed.granted.empty());
  EXPECT_EQ(unkeyed.excluded, std::vector<std::string>{"keyless"});
  // An empty visibility set reads nothing and grants nothing.
  const RekeyOutcome unseen =
      at_rest::rekey_for_newcomers(this->blobs(), "family", {}, {{"here", this->node_keys()}});
  EXPECT_EQ(unseen.blobs_scanned, 0u);
  EXPECT_EQ(unseen.granted, (std::vector<std::pair<std::string, std::uint64_t>>{{"here", 0}}));
}

TYPED_TEST(AtRestRekey, AStreamKeyThatDoesNotOpenEndsTheRunAfterTheBlobGrants) {
  const at_rest::Dek dek = fresh_dek();
  const BlobHash seen = this->put_visible("a", dek);
  this->put_stream_epoch("s-bad", 0, fresh_dek(), {"holder"});
  this->store_.exec(
      "UPDATE federation_stream_deks SET self_retention_wrap = 'AAAA' WHERE stream_id = 's-bad'");
  const BlobError refusal = blob_refusal([&] {
    at_rest::rekey_for_newcomers(this->blobs(), "family", {"holder"}, {{"here", this->node_keys()}});
  });
  EXPECT_EQ(refusal.kind_token(), "blob_backend");
  EXPECT_EQ(std::string(refusal.what()).rfind("backend: at-rest cascade crypto: ", 0), 0u)
      << refusal.what();
  EXPECT_EQ(this->recipients_of(seen), (std::vector<std::string>{"here", "holder"}));
  EXPECT_EQ(this->blobs().stream_dek_grants("s-bad", 0, "owner-1").size(), 1u);
}

}  // namespace
}  // namespace fenra::store::test
