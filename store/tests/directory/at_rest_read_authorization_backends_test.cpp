// Who may read a stored blob, by its tier, on both SQL stores: a community blob by a member
// grant on the blob's own epoch (a later or another epoch's grant does not count, a missing
// binding is corrupt state), a self or family blob by the viewer's own grant or by a stream grant
// on an epoch of a stream that carries it, the stream positions walked in order and the first
// failing one ending the walk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/at_rest/read_authorization.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/community_dek/entitlement.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
using federation::CryptoTier;

// Every key stands for itself alone; placing the key "broken" fails.
class OwnKeysOnly final : public federation::audience::AudienceResolver {
 public:
  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override {
    if (key_id == "broken") throw records::FederationError::backend("occurrences unreadable");
    return {std::string(key_id)};
  }
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    return false;
  }
};

template <typename Store>
class ReadAuthorization : public AtRestOnBackends<Store> {
 protected:
  static std::string t(std::string_view name) {
    return (Store::kNeedsServer ? "fenralens." : "") + std::string(name);
  }
  static std::string bytes(const federation::BlobHash& sha) {
    const std::string hex = base::hex_encode(sha);
    return Store::kNeedsServer ? "decode('" + hex + "', 'hex')" : "X'" + hex + "'";
  }
  void exec(const std::string& sql) { this->store_.exec(sql); }

  // `sha` as chunk 0 of `stream` (owned by "owner") at `epoch`.
  void position(const std::string& stream, const federation::BlobHash& sha, int epoch) {
    exec("INSERT INTO " + t("federation_streams") + " (stream_id, cohort_scope, owner_key_id) " +
         "VALUES ('" + stream + "', 'family', 'owner')");
    exec("INSERT INTO " + t("federation_stream_chunks") +
         " (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES ('" + stream + "', 0, " +
         bytes(sha) + ", " + std::to_string(epoch) + ", 10)");
  }
  void stream_grant(const std::string& stream, int epoch, const std::string& sealer,
                    const std::string& recipient) {
    exec("INSERT INTO " + t("federation_stream_dek_grants") +
         " (stream_id, epoch, sealer_key_id, recipient_key_id, wrap_algorithm, wrapped_dek, "
         "cohort_scope) VALUES ('" + stream + "', " + std::to_string(epoch) + ", '" + sealer +
         "', '" + recipient + "', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', '{}', 'family')");
  }
  void bind(const federation::BlobHash& sha, int epoch) {
    exec("INSERT INTO " + t("federation_community_blob_epoch") +
         " (at_rest_sha256, community_key_id, minter_key_id, epoch) VALUES (" + bytes(sha) +
         ", 'c1', 'minter', " + std::to_string(epoch) + ")");
  }

  void authorize(const std::string& viewer, const federation::BlobHash& sha, CryptoTier tier) {
    federation::at_rest::require_blob_dek_binding(viewer, this->blobs(), audience_, sha, tier);
  }
  BlobError refusal(const std::string& viewer, const federation::BlobHash& sha, CryptoTier tier) {
    return blob_refusal([&] { authorize(viewer, sha, tier); });
  }

  OwnKeysOnly audience_;
};

TYPED_TEST_SUITE(ReadAuthorization, ContentBackends);

federation::BlobHash sha_of(std::string_view text) { return crypto::sha256(bytes_of(text)); }

TYPED_TEST(ReadAuthorization, ACommunityBlobNeedsAMemberGrantOnItsOwnEpoch) {
  const auto third = sha_of("sealed at epoch 3");
  const auto fourth = sha_of("sealed at epoch 4");
  const auto unbound = sha_of("never bound");
  this->bind(third, 3);
  this->bind(fourth, 4);
  // alice's only grant is on epoch 3; the counter has moved on to epoch 5 since.
  this->blobs().community_dek_put_member_grants(
      "c1", "minter", 3, {{"alice-phone", "x25519_mlkem768_aes256_gcm_hkdf_sha256", "{}"}});
  this->blobs().community_dek_put_member_grants(
      "c1", "minter", 5, {{"bob-phone", "x25519_mlkem768_aes256_gcm_hkdf_sha256", "{}"}});
  EXPECT_NO_THROW(this->authorize("alice-phone", third, CryptoTier::CommunityDek));

  struct Case {
    const char* name;
    std::string viewer;
    federation::BlobHash sha;
    std::string token;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a grant on an earlier epoch only", "alice-phone", fourth, "blob_not_granted",
       "viewer alice-phone holds no key_grant for blob " + base::hex_encode(fourth)},
      {"a grant on a later epoch only", "bob-phone", third, "blob_not_granted",
       "viewer bob-phone holds no key_grant for blob " + base::hex_encode(third)},
      {"no binding, even for a member", "alice-phone", unbound, "blob_backend",
       "backend: blob " + base::hex_encode(unbound) +
           " is recorded at tier CommunityDek but carries no community-DEK binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobError error = this->refusal(c.viewer, c.sha, CryptoTier::CommunityDek);
    EXPECT_EQ(error.kind_token(), c.token);
    EXPECT_EQ(std::string(error.what()), c.text);
  }
  // A plaintext blob is anyone's, bound or not.
  EXPECT_NO_THROW(this->authorize("nobody-at-all", unbound, CryptoTier::Plaintext));
}

TYPED_TEST(ReadAuthorization, ASealedChunkIsReadByAStreamGrantOnAnyStreamCarryingIt) {
  const at_rest::Dek dek = fresh_dek();
  const auto chunk = this->put_sealed("a chunk of two streams", dek);
  this->put_self_row(chunk, dek);  // the node's own copy authorizes nobody
  this->position("s-a", chunk, 0);
  this->position("s-b", chunk, 2);
  this->stream_grant("s-b", 2, "owner", "dev-late");
  this->stream_grant("s-b", 0, "owner", "dev-wrong-epoch");  // s-b carries it at epoch 2
  // A grant whose sealer cannot be placed, on the first position: the walk ends there, though
  // the second position would authorize.
  this->stream_grant("s-a", 0, "broken", "dev-stuck");
  this->stream_grant("s-b", 2, "owner", "dev-stuck");

  EXPECT_NO_THROW(this->authorize("dev-late", chunk, CryptoTier::InvisibleEncrypted));
  const std::string hex = base::hex_encode(chunk);
  for (const char* viewer : {"dev-wrong-epoch", "stranger", "__persist_self__"}) {
    SCOPED_TRACE(viewer);
    const BlobError error = this->refusal(viewer, chunk, CryptoTier::InvisibleEncrypted);
    EXPECT_EQ(error.kind_token(), "blob_not_granted");
    EXPECT_EQ(std::string(error.what()),
              std::string("viewer ") + viewer + " holds no key_grant for blob " + hex);
  }
  const BlobError stuck = this->refusal("dev-stuck", chunk, CryptoTier::InvisibleEncrypted);
  EXPECT_EQ(stuck.kind_token(), "blob_backend");
  EXPECT_EQ(std::string(stuck.what()),
            "backend: stream grant sealer: backend: occurrences unreadable");

  // The viewer's own grant on the blob is enough, and is tried before any stream.
  this->put_grant(chunk, "dev-stuck", "{}", "family", at_rest::kKeyGrantWrapV2Algorithm);
  EXPECT_NO_THROW(this->authorize("dev-stuck", chunk, CryptoTier::InvisibleEncrypted));
}

TYPED_TEST(ReadAuthorization, AnAbsentBlobIsExplainedOnlyToTheViewersEntitledToItsEpoch) {
  const auto evicted = sha_of("evicted with its epoch");
  const auto live = sha_of("bound, row gone");
  const auto unbound = sha_of("no binding");
  this->bind(evicted, 3);
  this->bind(live, 3);
  this->exec("UPDATE " + this->t("federation_community_blob_epoch") +
             " SET evicted_at = '2026-04-01T10:20:30.5+00:00' WHERE at_rest_sha256 = " +
             this->bytes(evicted));
  this->blobs().community_dek_put_member_grants(
      "c1", "minter", 3, {{"alice-phone", "x25519_mlkem768_aes256_gcm_hkdf_sha256", "{}"}});
  const auto explain = [&](const federation::BlobHash& sha, const std::string& viewer) {
    return federation::community_dek::explain_missing_community_blob(this->blobs(), this->dir(),
                                                                     sha, viewer);
  };
  const BlobError told = explain(evicted, "alice-phone");
  EXPECT_EQ(told.kind_token(), "blob_evicted");
  EXPECT_EQ(std::string(told.what()),
            "blob " + base::hex_encode(evicted) +
                " was evicted at 2026-04-01 10:20:30.500 UTC by the retention sweep of community "
                "\"c1\" epoch 3 (BLOB_ENCRYPTION_AT_REST.md \u00a711.5)");
  // A stranger learns nothing of the eviction; without a binding nobody does.
  EXPECT_EQ(explain(evicted, "stranger").kind_token(), "blob_not_granted");
  EXPECT_EQ(explain(live, "alice-phone").kind_token(), "blob_not_held");
  EXPECT_EQ(explain(live, "stranger").kind_token(), "blob_not_granted");
  // Without a grant, a current device of a member in the community's audience is entitled too;
  // the member's own key, listed as no device, is not.
  put(this->dir(), admissible("bob", "user"));
  put(this->dir(), admissible("bob-phone", "agent"));
  this->exec("INSERT INTO " + this->t("federation_communities") +
             " (community_key_id, community_name, members, founded_at, consensus_protocol, "
             "persist_row_hash, admitted_at) VALUES ('c1', 'c1', "
             "'[{\"key_id\":\"bob\",\"joined_at\":\"2026-01-01T00:00:00Z\",\"role\":"
             "\"founder\"}]', '2026-01-01T00:00:00+00:00', 'founder_only', 'h', "
             "'2026-01-01T00:00:00+00:00')");
  records::IdentityOccurrence phone;
  phone.identity_key_id = "bob";
  phone.occurrence_key_id = "bob-phone";
  phone.device_class = "phone";
  phone.asserted_at = at("2026-01-01T00:00:00Z");
  this->dir().put_identity_occurrence_local(phone);
  EXPECT_EQ(explain(evicted, "bob-phone").kind_token(), "blob_evicted");
  EXPECT_EQ(explain(evicted, "bob").kind_token(), "blob_not_granted");
  for (const char* viewer : {"alice-phone", "stranger"}) {
    const BlobError none = explain(unbound, viewer);
    EXPECT_EQ(none.kind_token(), "blob_not_held");
    EXPECT_EQ(std::string(none.what()),
              "blob " + base::hex_encode(unbound) + " is not held by this substrate");
  }
}

}  // namespace
}  // namespace fenra::store::test
