// The key grant operations of BlobStorage on every backend that has one (SQLite and
// PostgreSQL): the reads that assemble a set, the emission ledger and admission's writes, each
// case run through the interface and the shared procedures over it, with raw SQL only for the
// rows whose writers live elsewhere (minted keys, stream rows, grants with a chosen time).

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/key_grants/assembly.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace kg = federation::key_grants;
using federation::AtRestGrant;
using federation::BlobError;
using federation::BlobHash;

// Fills the grant, blob and stream tables with chosen rows and checks what the shared key grant
// procedures and BlobStorage make of them. Assembly turns the rows of one axis (community epoch,
// blob content or stream epoch) into a recipient set; the ledger compares the grants' times with
// the last emitted mark to tell which axes are owed. The remaining cases cover admission's inserts
// and the repair that points blob bindings at another minter. The fixture's helpers write rows
// directly, with fixed times, so watermarks can be predicted to the second.
constexpr const char* kV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

// Turns a readable label into a blob hash. Most cases need no blob behind it, as grants and
// bindings are keyed by the hash alone.
BlobHash sha_of(std::string_view text) {
  return crypto::sha256(federation::BlobBytes(text.begin(), text.end()));
}

// Runs `fn` and returns the BlobError it throws. If nothing is thrown the test is marked failed
// and a placeholder is returned, so the caller can go on reading kind() and what(); an exception
// of another type is not caught here.
template <typename F>
BlobError refusal_of(F&& fn) {
  try {
    fn();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no BlobError thrown";
  return BlobError::backend("no error");
}

template <typename Store>
class KeyGrantSetCases : public BlobStorageOnBackends<Store> {
 protected:
  using Base = BlobStorageOnBackends<Store>;
  using Base::blobs;
  using Base::rows;
  using Base::store_;
  using Base::t;

  // A grant-table instant: SQLite's text form; PostgreSQL's TIMESTAMPTZ at UTC.
  static std::string at(const std::string& utc) {
    // The explicit +00 matters on PostgreSQL, which would otherwise read the text in the session's
    // time zone and shift the watermarks.
    return Store::kName == "sqlite" ? "'" + utc + "'" : "'" + utc + "+00'";
  }
  std::string bytes(const BlobHash& sha) { return Store::bytes_literal(base::hex_encode(sha)); }

  void mint(const std::string& community, const std::string& minter, int epoch) {
    // Values are pasted into the SQL text here and in the helpers below, so arguments must not
    // contain a single quote.
    store_.exec("INSERT INTO " + t("federation_community_dek") +
                " (community_key_id, minter_key_id, epoch, wrap_algorithm, wrapped_dek) VALUES ('" +
                community + "', '" + minter + "', " + std::to_string(epoch) +
                ", 'aes256_gcm_content_master', 'w')");
  }
  // Writes a grant without requiring a minted key for the epoch; several cases rely on a minter
  // that has grants but no key row.
  void member_grant(const std::string& community, const std::string& minter, int epoch,
                    const std::string& member, const std::string& created) {
    store_.exec("INSERT INTO " + t("federation_community_dek_member_grants") +
                " (community_key_id, minter_key_id, epoch, member_key_id, wrap_algorithm, "
                "wrapped_dek, created_at) VALUES ('" + community + "', '" + minter + "', " +
                std::to_string(epoch) + ", '" + member + "', '" + kV2 + "', 'dek-" + member +
                "', " + at(created) + ")");
  }
  // The author is fixed to 'node', the name the ledger test asks for, and the content is a single
  // inline byte because only scope and tier matter.
  void blob(const BlobHash& sha, const std::string& tier, const std::string& scope) {
    store_.exec("INSERT INTO " + t("federation_blobs") +
                " (sha256, storage_kind, bytes_inline, size_bytes, cohort_scope, crypto_tier, "
                "author_key_id) VALUES (" + bytes(sha) + ", 'inline', " +
                Store::bytes_literal("00") + ", 1, '" + scope + "', '" + tier + "', 'node')");
  }
  // The scope column is 'self' whatever the blob's own scope is. The ledger test expects "family"
  // for such a blob, so the scope it lists comes from the blob row.
  void at_rest_grant(const BlobHash& sha, const std::string& recipient, const std::string& created,
                     const std::string& algorithm = kV2) {
    store_.exec("INSERT INTO " + t("federation_blob_key_grants") +
                " (at_rest_sha256, recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope, "
                "created_at) VALUES (" + bytes(sha) + ", '" + recipient + "', '" + algorithm +
                "', 'dek-" + recipient + "', 'self', " + at(created) + ")");
  }
  // Needs two rows: the stream itself and the key of one epoch, both naming the same owner.
  void stream(const std::string& id, const std::string& owner, int epoch) {
    store_.exec("INSERT INTO " + t("federation_streams") +
                " (stream_id, cohort_scope, owner_key_id) VALUES ('" + id + "', 'family', '" +
                owner + "')");
    store_.exec("INSERT INTO " + t("federation_stream_deks") +
                " (stream_id, epoch, owner_key_id, cohort_scope, group_key_id, "
                "self_retention_wrap) VALUES ('" + id + "', " + std::to_string(epoch) + ", '" +
                owner + "', 'family', 'fam', 'wrap')");
  }
  // The sealer is a separate argument from the stream's owner, so that grants sealed by someone
  // else can be set up.
  void stream_grant(const std::string& id, int epoch, const std::string& sealer,
                    const std::string& recipient, const std::string& created) {
    store_.exec("INSERT INTO " + t("federation_stream_dek_grants") +
                " (stream_id, epoch, sealer_key_id, recipient_key_id, wrap_algorithm, "
                "wrapped_dek, cohort_scope, created_at) VALUES ('" + id + "', " +
                std::to_string(epoch) + ", '" + sealer + "', '" + recipient + "', '" + kV2 +
                "', 'dek-" + recipient + "', 'family', " + at(created) + ")");
  }
  // Keeps the order of the set, since the order is what the assembly test checks. A missing set
  // and an empty one both give an empty list, so absence has to be tested on the optional itself.
  static std::vector<std::string> recipients(const std::optional<kg::KeyGrant>& set) {
    std::vector<std::string> out;
    if (set) {
      for (const auto& wrap : set->wraps) out.push_back(wrap.recipient_occurrence_key_id);
    }
    return out;
  }
};

TYPED_TEST_SUITE(KeyGrantSetCases, BlobBackends);

TYPED_TEST(KeyGrantSetCases, AssemblyReadsEachAxisInRecipientByteOrder) {
  // Inserted as b, a, B and expected as B, a, b: by bytes 0x42 < 0x61 < 0x62. A locale's collation
  // could put B between or after the small letters, and insertion order would fail too.
  for (const char* member : {"b", "a", "B"}) this->member_grant("c1", "m", 2, member, "2026-01-01 00:00:00.000");
  EXPECT_EQ(this->recipients(kg::assemble_key_grant_set(this->blobs(), kg::key_grant_axis::Epoch{"c1", "m", 2})),
            (std::vector<std::string>{"B", "a", "b"}));
  const BlobHash sealed = sha_of("sealed");
  // The node's own retention wrap sits in the same table but is no recipient of the set, so r1 and
  // r2 alone come back.
  this->at_rest_grant(sealed, "__persist_self__", "2026-01-01 00:00:00.000", "aes256_gcm_content_master");
  this->at_rest_grant(sealed, "r2", "2026-01-01 00:00:00.000");
  this->at_rest_grant(sealed, "r1", "2026-01-01 00:00:00.000");
  EXPECT_EQ(this->recipients(kg::assemble_key_grant_set(
                this->blobs(), kg::key_grant_axis::Content{base::hex_encode(sealed), "self", "node"})),
            (std::vector<std::string>{"r1", "r2"}));
  this->stream("s1", "owner", 0);
  this->stream_grant("s1", 0, "owner", "r1", "2026-01-01 00:00:00.000");
  // Sealed by someone other than the stream's owner, so r0 must not appear in the set.
  this->stream_grant("s1", 0, "peer", "r0", "2026-01-01 00:00:00.000");
  // The axis names "anyone", yet the owner's grant to r1 is found and the peer's is not: the
  // sealer is checked against the stored owner, not against the name in the axis.
  EXPECT_EQ(this->recipients(kg::assemble_key_grant_set(
                this->blobs(), kg::key_grant_axis::Stream{"s1", 0, "family", "anyone"})),
            (std::vector<std::string>{"r1"}));
  // The owner and latest epoch come from the rows written by stream(); no chunk was written, hence
  // has_chunks is false.
  const federation::StreamKeyState state = this->blobs().stream_key_state("s1");
  EXPECT_EQ(state.owner_key_id, "owner");
  ASSERT_TRUE(state.latest_epoch);
  EXPECT_EQ(state.latest_epoch->cohort_scope, "family");
  EXPECT_FALSE(state.has_chunks);
  // An unknown stream yields no set at all, not a set without wraps.
  EXPECT_FALSE(kg::assemble_key_grant_set(this->blobs(), kg::key_grant_axis::Stream{"none", 0, "self", "o"}));
}

TYPED_TEST(KeyGrantSetCases, TheLedgerListsOwedAxesInOrderAndNeverMovesBack) {
  // c2 is written before c1, so the expected order cannot come from insertion.
  this->mint("c2", "node", 1);
  this->member_grant("c2", "node", 1, "a", "2026-01-01 00:00:00.000");
  this->mint("c1", "node", 3);
  this->member_grant("c1", "node", 3, "a", "2026-01-01 00:00:00.000");
  // Minted by a peer, so this epoch is not for "node" to emit, although it has a grant.
  this->mint("c1", "peer", 1);
  this->member_grant("c1", "peer", 1, "a", "2026-01-01 00:00:00.000");
  const BlobHash owed = sha_of("owed");
  const BlobHash retained = sha_of("retained");
  this->blob(owed, "invisible_encrypted", "family");
  this->at_rest_grant(owed, "r1", "2026-01-01 00:00:00.000");
  // Its single grant is the node's own retention wrap, so there is nobody to send a set to and the
  // blob must stay off the list.
  this->blob(retained, "invisible_encrypted", "self");
  this->at_rest_grant(retained, "__persist_self__", "2026-01-01 00:00:00.000", "aes256_gcm_content_master");
  this->stream("s1", "node", 0);
  this->stream_grant("s1", 0, "node", "r1", "2026-01-01 00:00:00.000");
  // The node owns s2, but its one grant was sealed by another key, so the stream is not owed.
  this->stream("s2", "node", 0);
  this->stream_grant("s2", 0, "other", "r1", "2026-01-01 00:00:00.000");

  // Epochs come first, by community, then content, then streams.
  const std::vector<kg::KeyGrantAxis> expected = {
      kg::key_grant_axis::Epoch{"c1", "node", 3},
      kg::key_grant_axis::Epoch{"c2", "node", 1},
      kg::key_grant_axis::Content{base::hex_encode(owed), "family", "node"},
      kg::key_grant_axis::Stream{"s1", 0, "family", "node"},
  };
  EXPECT_EQ(kg::list_key_grant_dirty(this->blobs(), "node"), expected);
  for (const kg::KeyGrantAxis& axis : expected) {
    const std::optional<base::Instant> watermark = kg::key_grant_watermark(this->blobs(), axis);
    // Fatal on mismatch, because the next step dereferences the watermark.
    ASSERT_EQ(watermark, base::parse_rfc3339_strict("2026-01-01T00:00:00Z"))
        << kg::key_grant_axis_debug(axis);
    kg::mark_key_grant_emitted(this->blobs(), axis, *watermark);
    // An older mark afterwards leaves the ledger where it is.
    kg::mark_key_grant_emitted(this->blobs(), axis, base::parse_rfc3339_strict("2025-01-01T00:00:00Z"));
  }
  // Still empty after the marks of 2025: had one of them replaced the 2026 mark, its grants would
  // be newer than the ledger and the axis would be listed again.
  EXPECT_TRUE(kg::list_key_grant_dirty(this->blobs(), "node").empty());
  // One second past the emitted mark, enough to make this axis owed again while the other three
  // stay settled.
  this->member_grant("c1", "node", 3, "b", "2026-01-01 00:00:01.000");
  EXPECT_EQ(kg::list_key_grant_dirty(this->blobs(), "node"),
            std::vector<kg::KeyGrantAxis>{expected[0]});
}

TYPED_TEST(KeyGrantSetCases, AdmissionWritesSkipHeldRowsAndFailWhole) {
  // Holding "b" beforehand makes the first call insert two of its three wraps, a and c, and the
  // second call none.
  this->member_grant("c1", "m", 1, "b", "2026-01-01 00:00:00.000");
  const std::vector<AtRestGrant> wraps = {{"a", kV2, "x"}, {"b", kV2, "x"}, {"c", kV2, "x"}};
  EXPECT_EQ(this->blobs().community_dek_put_member_grants("c1", "m", 1, wraps), 2u);
  EXPECT_EQ(this->blobs().community_dek_put_member_grants("c1", "m", 1, wraps), 0u);
  const std::int64_t before = this->rows("federation_community_dek_member_grants");
  // The first wrap is valid and epoch 2 holds no rows, so "a" would be new. The unchanged count
  // below shows that the bad second wrap keeps the good one out as well.
  const BlobError bad_algorithm = refusal_of([&] {
    this->blobs().community_dek_put_member_grants("c1", "m", 2, {{"a", kV2, "x"}, {"z", "other", "x"}});
  });
  EXPECT_EQ(bad_algorithm.kind(), BlobError::Kind::Backend);
  // 2^63 is one more than the largest signed 64-bit integer, 9223372036854775807, which is the
  // widest epoch the column type can carry.
  const BlobError too_big = refusal_of([&] {
    this->blobs().community_dek_put_member_grants("c1", "m", std::uint64_t{1} << 63, {{"a", kV2, "x"}});
  });
  // PostgreSQL's message is checked word for word; for SQLite the error kind is enough.
  if (TypeParam::kName == "postgres") {
    EXPECT_EQ(std::string(too_big.what()), "invalid argument: epoch exceeds i64");
  } else {
    EXPECT_EQ(too_big.kind(), BlobError::Kind::Backend);
  }
  EXPECT_EQ(this->rows("federation_community_dek_member_grants"), before);

  // Stream wraps: one sealer's set in one transaction, held rows skipped.
  const std::vector<federation::StreamDekGrant> stream_wraps = {{"r1", kV2, "x"}, {"r2", kV2, "x"}};
  // No stream or stream key row is written for "peer-stream" first, so grants can be admitted
  // ahead of the stream itself.
  EXPECT_EQ(this->blobs().stream_dek_put_grants("peer-stream", 0, "sender", "family", stream_wraps), 2u);
  EXPECT_EQ(this->blobs().stream_dek_put_grants("peer-stream", 0, "sender", "family", stream_wraps), 0u);
  EXPECT_EQ(this->blobs().stream_dek_grants("peer-stream", 0, "sender").size(), 2u);

  // The pending ledger keeps one entry per (blob, scope, carrier).
  const BlobHash early = sha_of("early");
  this->blobs().key_grant_pending_put(early, "self", "att-1", "signer");
  this->blobs().key_grant_pending_put(early, "self", "att-1", "signer");
  EXPECT_EQ(this->blobs().key_grant_pending_list(early, "self"),
            (std::vector<federation::PendingKeyGrant>{{"att-1", "signer"}}));
}

TYPED_TEST(KeyGrantSetCases, OnlyStrandedBindingsAreRepointed) {
  // Sets up the two ways a binding counts as held at epoch 2: its minter has a key row, or its
  // minter has a member grant. "author" has neither.
  this->mint("c1", "x-with-dek", 2);
  this->member_grant("c1", "x-with-grant", 2, "a", "2026-01-01 00:00:00.000");
  const auto bind = [&](const BlobHash& sha, const std::string& minter, int epoch) {
    this->store_.exec("INSERT INTO " + this->t("federation_community_blob_epoch") +
                      " (at_rest_sha256, community_key_id, minter_key_id, epoch) VALUES (" +
                      this->bytes(sha) + ", 'c1', '" + minter + "', " + std::to_string(epoch) + ")");
  };
  bind(sha_of("held"), "x-with-dek", 2);
  bind(sha_of("granted"), "x-with-grant", 2);
  bind(sha_of("stranded"), "author", 2);
  bind(sha_of("other epoch"), "author", 3);
  // Of four bindings one moves: "held" and "granted" have support at epoch 2, and "other epoch"
  // belongs to epoch 3, which this call does not address.
  EXPECT_EQ(this->blobs().rebind_stranded_blob_epochs("c1", "m", 2), 1u);
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(sha_of("stranded"))->minter_key_id, "m");
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(sha_of("held"))->minter_key_id, "x-with-dek");
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(sha_of("granted"))->minter_key_id, "x-with-grant");
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(sha_of("other epoch"))->minter_key_id, "author");
  // m has neither a key nor a grant here, so by itself it would look stranded too; 0 shows that
  // bindings already naming the target minter are left out.
  EXPECT_EQ(this->blobs().rebind_stranded_blob_epochs("c1", "m", 2), 0u);
}

// The widened repair's two operations: the bindings of an epoch naming other minters, each with
// its blob's author (none without a blob row, or for a row naming none), and the re-pointing of
// one binding, which holds only while the binding still names the minter it was read with.
TYPED_TEST(KeyGrantSetCases, BindingsOfOtherMintersCarryTheirAuthorAndRepointOnlyFromTheMinterRead) {
  const auto bind = [&](const BlobHash& sha, const std::string& minter, int epoch) {
    this->store_.exec("INSERT INTO " + this->t("federation_community_blob_epoch") +
                      " (at_rest_sha256, community_key_id, minter_key_id, epoch) VALUES (" +
                      this->bytes(sha) + ", 'c1', '" + minter + "', " + std::to_string(epoch) + ")");
  };
  const BlobHash authored = sha_of("authored"), unauthored = sha_of("unauthored"),
                 no_row = sha_of("no row"), own = sha_of("the set's own"), other = sha_of("other");
  // Uses the same text as sha_of(), so the stored bytes match the hash they are stored under.
  const auto body = [](std::string_view text) {
    return federation::blob_body::Inline{federation::BlobBytes(text.begin(), text.end())};
  };
  this->blobs().store_blob_local(authored, body("authored"), std::nullopt,
                                 "community", federation::CryptoTier::CommunityDek,
                                 std::string("user-a"));
  this->blobs().store_blob_local(unauthored, body("unauthored"), std::nullopt,
                                 "community", federation::CryptoTier::CommunityDek, std::nullopt);
  bind(authored, "node-b", 1);
  bind(unauthored, "node-b", 1);
  // No blob is stored for this hash; the binding must still be listed, without an author.
  bind(no_row, "node-c", 1);
  bind(own, "node-a", 1);    // already the set's minter: not listed
  bind(other, "node-b", 2);  // another epoch: not listed
  std::vector<federation::AuthoredBlobBinding> want = {
      {authored, "node-b", std::string("user-a")},
      {unauthored, "node-b", std::nullopt},
      {no_row, "node-c", std::nullopt},
  };
  // The listing is expected in hash order, which has nothing to do with the order of the labels,
  // so the wanted rows are sorted the same way.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.at_rest_sha256 < b.at_rest_sha256; });
  EXPECT_EQ(this->blobs().community_dek_bindings_of_other_minters("c1", "node-a", 1), want);
  EXPECT_TRUE(this->blobs().community_dek_bindings_of_other_minters("c2", "node-a", 1).empty());
  // An epoch beyond the signed 64-bit range is simply empty for this read, whereas the grant write
  // above refuses such an epoch with an error.
  EXPECT_TRUE(this->blobs()
                  .community_dek_bindings_of_other_minters(
                      "c1", "node-a", std::numeric_limits<std::uint64_t>::max())
                  .empty());

  // A binding read as node-c's is not moved once it names another minter.
  EXPECT_FALSE(this->blobs().rebind_blob_epoch(authored, "node-c", "node-a"));
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(authored)->minter_key_id, "node-b");
  EXPECT_TRUE(this->blobs().rebind_blob_epoch(authored, "node-b", "node-a"));
  // Only the minter changed; community and epoch are the ones bound before.
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(authored),
            (federation::BlobEpochBinding{"c1", "node-a", 1}));
  // The same call again fails, as the binding now names node-a and no longer the minter it was
  // read with.
  EXPECT_FALSE(this->blobs().rebind_blob_epoch(authored, "node-b", "node-a"));
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(unauthored)->minter_key_id, "node-b");
  // A hash with no binding gives false, not an error.
  EXPECT_FALSE(this->blobs().rebind_blob_epoch(sha_of("unbound"), "node-b", "node-a"));
}

}  // namespace
}  // namespace fenra::store::test
