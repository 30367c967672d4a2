// Key grant sets over a real SQLite store: assembling the full current set of each axis from
// the stored wraps, the emission ledger (watermark, dirty list, monotonic mark) and admission's
// writes (member grants in one transaction, stranded-binding repair, the pending ledger).

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/key_grants/assembly.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

namespace kg = federation::key_grants;
using federation::AtRestGrant;
using federation::BlobHash;

// Marks wraps meant for a recipient. The retention wraps in these tests carry
// aes256_gcm_content_master instead, under the recipient __persist_self__.
constexpr const char* kV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

base::Instant at(const std::string& text) { return base::parse_rfc3339_strict(text); }

// The helpers mostly insert rows directly instead of going through the storage calls, so that each
// test can choose the created_at and key_grant_emitted_at values the ledger compares. Text is
// pasted into most of the statements, so arguments must not contain a single quote.
class KeyGrantSetsTest : public ::testing::Test {
 public:
  blob_test::Store store_;
  const BlobHash blob_ = blob_test::sha_of(blob_test::bytes_of("sealed blob"));
  const std::string hex_ = base::hex_encode(blob_);

  // An empty emitted string is stored as NULL, meaning the set was never emitted, which is a
  // different state from an old emission time.
  void epoch_row(const std::string& community, const std::string& minter, std::int64_t epoch,
                 const std::string& emitted = "") {
    store_.exec("INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
                "wrap_algorithm, wrapped_dek, key_grant_emitted_at) VALUES ('" + community +
                "', '" + minter + "', " + std::to_string(epoch) +
                ", 'aes256_gcm_content_master', 'self-wrap', " +
                (emitted.empty() ? "NULL" : "'" + emitted + "'") + ")");
  }
  // Stands on its own: several tests store grants for an epoch that has no epoch_row, which is how
  // another minter's epoch looks here. The wrap is named after the member, a giving dek-a.
  void member_grant(const std::string& community, const std::string& minter, std::int64_t epoch,
                    const std::string& member, const std::string& created) {
    store_.exec("INSERT INTO federation_community_dek_member_grants (community_key_id, "
                "minter_key_id, epoch, member_key_id, wrap_algorithm, wrapped_dek, created_at) "
                "VALUES ('" + community + "', '" + minter + "', " + std::to_string(epoch) + ", '" +
                member + "', '" + kV2 + "', 'dek-" + member + "', '" + created + "')");
  }
  void blob_row(const BlobHash& sha, const std::string& tier, const std::string& scope,
                const std::string& author) {
    store_.put_row(sha, "inline", blob_test::bytes_of("x"), std::nullopt, 1, tier, scope, author);
  }
  // Binds parameters because the digest is a binary value. The scope is always written as self,
  // even for blobs or axes of another scope, so a family scope in an expected axis cannot have
  // come from the grant row.
  void at_rest_grant(const BlobHash& sha, const std::string& recipient, const std::string& created,
                     const std::string& algorithm = kV2) {
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, "
          "wrap_algorithm, wrapped_dek, cohort_scope, created_at) VALUES (?1, ?2, ?3, ?4, "
          "'self', ?5)");
      s.bind_blob(1, sha).bind(2, recipient).bind(3, algorithm).bind(4, "dek-" + recipient).bind(
          5, created);
      s.run();
    });
  }
  // Without an owner the column is NULL, and assembly then has no sealer whose wraps it may use.
  void stream(const std::string& id, std::optional<std::string> owner) {
    store_.exec("INSERT INTO federation_streams (stream_id, cohort_scope, owner_key_id) VALUES ('" +
                id + "', 'self', " + (owner ? "'" + *owner + "'" : "NULL") + ")");
  }
  // Scope and group are fixed, which is why the stream axes expected from the dirty list say
  // family.
  void stream_epoch(const std::string& id, std::int64_t epoch, const std::string& owner,
                    const std::string& emitted = "") {
    store_.exec("INSERT INTO federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
                "group_key_id, self_retention_wrap, key_grant_emitted_at) VALUES ('" + id + "', " +
                std::to_string(epoch) + ", '" + owner + "', 'family', 'fam', 'self-wrap', " +
                (emitted.empty() ? "NULL" : "'" + emitted + "'") + ")");
  }
  // The sealer is separate from the stream's owner, so a test can store wraps that were admitted
  // from somebody else.
  void stream_grant(const std::string& id, std::int64_t epoch, const std::string& sealer,
                    const std::string& recipient, const std::string& created) {
    store_.exec("INSERT INTO federation_stream_dek_grants (stream_id, epoch, sealer_key_id, "
                "recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope, created_at) VALUES "
                "('" + id + "', " + std::to_string(epoch) + ", '" + sealer + "', '" + recipient +
                "', '" + kV2 + "', 'dek-" + recipient + "', 'family', '" + created + "')");
  }
  // A missing set and a set without wraps both give an empty vector, so callers assert that the
  // set is present before comparing.
  std::vector<std::string> recipients(const std::optional<kg::KeyGrant>& set) {
    std::vector<std::string> out;
    if (set) {
      for (const auto& wrap : set->wraps) out.push_back(wrap.recipient_occurrence_key_id);
    }
    return out;
  }
};

TEST_F(KeyGrantSetsTest, AssemblyCarriesEveryStoredWrapOfTheAxisInRecipientOrder) {
  // Inserted as b, a, c so that the sorted result cannot be mistaken for insertion order.
  for (const char* member : {"b", "a", "c"}) member_grant("c1", "m", 2, member, "2026-01-01 00:00:00.000");
  member_grant("c1", "m", 3, "z", "2026-01-01 00:00:00.000");  // another epoch
  const auto epoch = kg::assemble_key_grant_set(store_.storage(), kg::key_grant_axis::Epoch{"c1", "m", 2});
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->axis, kg::KeyGrantAxis(kg::key_grant_axis::Epoch{"c1", "m", 2}));
  EXPECT_EQ(recipients(epoch), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(epoch->wraps[0], (kg::KeyGrantRecipientWrap{"a", kV2, "dek-a"}));

  // Content: the retention wrap never travels, and the digest goes out in lower case.
  at_rest_grant(blob_, "__persist_self__", "2026-01-01 00:00:00.000", "aes256_gcm_content_master");
  at_rest_grant(blob_, "r2", "2026-01-01 00:00:00.000");
  at_rest_grant(blob_, "r1", "2026-01-01 00:00:00.000");
  std::string upper = hex_;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No blob row is stored and the grants say self, yet the result carries family and author. Both
  // are passed through from the requested axis, while the digest is normalised.
  const auto content = kg::assemble_key_grant_set(
      store_.storage(), kg::key_grant_axis::Content{upper, "family", "author"});
  ASSERT_TRUE(content);
  EXPECT_EQ(content->axis, kg::KeyGrantAxis(kg::key_grant_axis::Content{hex_, "family", "author"}));
  EXPECT_EQ(recipients(content), (std::vector<std::string>{"r1", "r2"}));

  // Stream: only the recorded owner's wraps, whatever owner the axis names.
  stream("s1", "owner");
  stream_grant("s1", 0, "owner", "r2", "2026-01-01 00:00:00.000");
  // r1 would sort ahead of r2, so a wrap wrongly taken from this sealer would show up at the front
  // of the list.
  stream_grant("s1", 0, "other-sealer", "r1", "2026-01-01 00:00:00.000");
  const auto streamed = kg::assemble_key_grant_set(
      store_.storage(), kg::key_grant_axis::Stream{"s1", 0, "family", "someone-else"});
  ASSERT_TRUE(streamed);
  EXPECT_EQ(recipients(streamed), (std::vector<std::string>{"r2"}));
  // The returned axis still names someone-else. The recorded owner decides which wraps are used,
  // but it does not replace the owner the caller asked with.
  EXPECT_EQ(streamed->axis,
            kg::KeyGrantAxis(kg::key_grant_axis::Stream{"s1", 0, "family", "someone-else"}));
}

TEST_F(KeyGrantSetsTest, AssemblyYieldsNothingWithoutWrapsAndRefusesABadDigest) {
  const BlobHash other = blob_test::sha_of(blob_test::bytes_of("retention only"));
  at_rest_grant(other, "__persist_self__", "2026-01-01 00:00:00.000", "aes256_gcm_content_master");
  stream("unowned", std::nullopt);
  // The axis below names this very sealer as owner. It still yields nothing, since the stream's
  // recorded owner is NULL and the caller's word does not stand in for it.
  stream_grant("unowned", 0, "sealer", "r1", "2026-01-01 00:00:00.000");
  // In order: an epoch without grants, a blob without grants, a blob with its retention wrap only,
  // an unknown stream, and a stream with a wrap but no owner. Each gives an absent set, not an
  // empty one and not an error.
  const std::vector<kg::KeyGrantAxis> empty = {
      kg::key_grant_axis::Epoch{"c1", "m", 0},
      kg::key_grant_axis::Content{hex_, "self", "a"},
      kg::key_grant_axis::Content{base::hex_encode(other), "self", "a"},
      kg::key_grant_axis::Stream{"none", 0, "self", "o"},
      kg::key_grant_axis::Stream{"unowned", 0, "self", "sealer"},
  };
  for (const kg::KeyGrantAxis& axis : empty) {
    EXPECT_FALSE(kg::assemble_key_grant_set(store_.storage(), axis)) << kg::key_grant_axis_debug(axis);
  }
  // The first digest is one character short; the second has the full 64 but ends in a non-hex
  // letter. Length and alphabet are thus refused separately, with the same message.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    const federation::BlobError error = blob_test::refusal_of([&] {
      kg::assemble_key_grant_set(store_.storage(), kg::key_grant_axis::Content{bad, "self", "a"});
    });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: key_grant axis names a non-hex at_rest_sha256 " + bad);
  }
}

TEST_F(KeyGrantSetsTest, DirtyListHoldsOwedAxesInOrderAndAMarkMakesThemClean) {
  // Epochs minted here: one never emitted, one emitted at its watermark (clean), one emitted a
  // second before its newest grant (dirty); a foreign minter's epoch is never owed here.
  epoch_row("c2", "node", 1);
  member_grant("c2", "node", 1, "a", "2026-01-01 00:00:00.000");
  // Emission time and newest grant are equal here, and that counts as clean: an axis is owed only
  // when a grant is strictly newer than the mark.
  epoch_row("c1", "node", 5, "2026-01-01 00:00:01.000");
  member_grant("c1", "node", 5, "a", "2026-01-01 00:00:01.000");
  epoch_row("c1", "node", 4, "2026-01-01 00:00:00.000");
  member_grant("c1", "node", 4, "a", "2026-01-01 00:00:01.000");
  epoch_row("c1", "peer", 1);
  member_grant("c1", "peer", 1, "a", "2026-01-01 00:00:00.000");
  epoch_row("c3", "node", 0);  // no grant: nothing to owe

  // Blobs: an invisible-encrypted blob with a recipient grant is owed; one whose only grant is
  // the retention wrap is not, nor a community-tier blob.
  const BlobHash retained = blob_test::sha_of(blob_test::bytes_of("retained"));
  const BlobHash community = blob_test::sha_of(blob_test::bytes_of("community"));
  // The blob is in family scope while its grant row says self. The expected axis says family, so
  // the dirty list takes the scope from the blob row.
  blob_row(blob_, "invisible_encrypted", "family", "node");
  at_rest_grant(blob_, "r1", "2026-01-01 00:00:00.000");
  blob_row(retained, "invisible_encrypted", "self", "node");
  at_rest_grant(retained, "__persist_self__", "2026-01-01 00:00:00.000", "aes256_gcm_content_master");
  blob_row(community, "community_dek", "community", "node");
  at_rest_grant(community, "r1", "2026-01-01 00:00:00.000");

  // Streams: wraps by the owner count; wraps admitted from another sealer never do.
  stream_epoch("s2", 0, "node");
  stream_grant("s2", 0, "node", "r1", "2026-01-01 00:00:00.000");
  // Stored after s2 but expected before it, so the list order comes from the stream id and not
  // from insertion.
  stream_epoch("s1", 3, "node");
  stream_grant("s1", 3, "node", "r1", "2026-01-01 00:00:00.000");
  stream_epoch("s3", 0, "node");
  stream_grant("s3", 0, "other", "r1", "2026-01-01 00:00:00.000");

  // Epoch axes come first, then content, then streams, each sorted by its own key. Epoch 5 of c1
  // is left out as clean, and s3 because its only wrap has a foreign sealer.
  const std::vector<kg::KeyGrantAxis> expected = {
      kg::key_grant_axis::Epoch{"c1", "node", 4},
      kg::key_grant_axis::Epoch{"c2", "node", 1},
      kg::key_grant_axis::Content{hex_, "family", "node"},
      kg::key_grant_axis::Stream{"s1", 3, "family", "node"},
      kg::key_grant_axis::Stream{"s2", 0, "family", "node"},
  };
  EXPECT_EQ(kg::list_key_grant_dirty(store_.storage(), "node"), expected);

  for (const kg::KeyGrantAxis& axis : expected) {
    const std::optional<base::Instant> watermark = kg::key_grant_watermark(store_.storage(), axis);
    ASSERT_TRUE(watermark) << kg::key_grant_axis_debug(axis);
    // The mark gets the watermark that was read, not the current time. A grant created after that
    // reading is newer than the mark, so its axis stays owed.
    kg::mark_key_grant_emitted(store_.storage(), axis, *watermark);
  }
  EXPECT_TRUE(kg::list_key_grant_dirty(store_.storage(), "node").empty());
  // A whole-second watermark is written back with its three fractional digits.
  EXPECT_EQ(store_.text("SELECT key_grant_emitted_at FROM federation_community_dek WHERE "
                        "community_key_id = 'c1' AND epoch = 4"),
            "2026-01-01 00:00:01.000");

  // A newer grant makes the axis dirty again; a mark with an older watermark never moves the
  // ledger back.
  member_grant("c2", "node", 1, "b", "2026-01-02 00:00:00.000");
  const kg::KeyGrantAxis c2 = kg::key_grant_axis::Epoch{"c2", "node", 1};
  // Only c2 returns: its new grant of 2 January is later than the 1 January mark, and the other
  // axes received nothing new.
  EXPECT_EQ(kg::list_key_grant_dirty(store_.storage(), "node"), std::vector<kg::KeyGrantAxis>{c2});
  kg::mark_key_grant_emitted(store_.storage(), c2, at("2026-01-02T00:00:00.000Z"));
  // Were this older mark to win, the stored time would fall back behind the grant of 2 January,
  // and the set would be reported as owed again.
  kg::mark_key_grant_emitted(store_.storage(), c2, at("2025-12-31T00:00:00Z"));
  EXPECT_EQ(store_.text("SELECT key_grant_emitted_at FROM federation_community_dek WHERE "
                        "community_key_id = 'c2'"),
            "2026-01-02 00:00:00.000");
  EXPECT_TRUE(kg::list_key_grant_dirty(store_.storage(), "node").empty());
}

TEST_F(KeyGrantSetsTest, AnUnreadableNewestCreatedAtGivesNoWatermark) {
  epoch_row("c1", "node", 0);
  member_grant("c1", "node", 0, "a", "not a time");
  // An unparsable time gives no value instead of throwing, so a caller has to check before
  // marking.
  EXPECT_FALSE(kg::key_grant_watermark(store_.storage(), kg::key_grant_axis::Epoch{"c1", "node", 0}));
  // Epoch 1 has no epoch_row, yet it has a watermark, so the value is read from the grant rows
  // alone. All six fractional digits survive.
  member_grant("c1", "node", 1, "a", "2026-03-04 05:06:07.123456");
  EXPECT_EQ(kg::key_grant_watermark(store_.storage(), kg::key_grant_axis::Epoch{"c1", "node", 1}),
            at("2026-03-04T05:06:07.123456Z"));
  // No grant exists for epoch 9, which gives the same absent result as an unreadable time.
  EXPECT_FALSE(kg::key_grant_watermark(store_.storage(), kg::key_grant_axis::Epoch{"c1", "node", 9}));
}

TEST_F(KeyGrantSetsTest, MemberGrantWritesAreOneTransactionThatSkipsHeldRows) {
  member_grant("c1", "m", 1, "b", "2026-01-01 00:00:00.000");
  member_grant("c1", "m", 1, "d", "2026-01-01 00:00:00.000");
  // b and d are already held and a and c are new, so the call below returns 2. Held and new rows
  // alternate to show that a skipped row does not stop the ones after it.
  const std::vector<AtRestGrant> wraps = {
      {"a", kV2, "new-a"}, {"b", kV2, "new-b"}, {"c", kV2, "new-c"}, {"d", kV2, "new-d"}};
  EXPECT_EQ(store_.storage().community_dek_put_member_grants("c1", "m", 1, wraps), 2u);
  EXPECT_EQ(store_.text("SELECT wrapped_dek FROM federation_community_dek_member_grants WHERE "
                        "member_key_id = 'b'"),
            "dek-b");  // a held row keeps its wrap
  EXPECT_EQ(store_.storage().community_dek_put_member_grants("c1", "m", 1, wraps), 0u);

  const auto rows = [&] { return store_.count("SELECT COUNT(*) FROM federation_community_dek_member_grants"); };
  // Four rows at this point, a to d of epoch 1.
  const std::int64_t before = rows();
  // The table refuses the third wrap's algorithm: the two before it are rolled back.
  const federation::BlobError halfway = blob_test::refusal_of([&] {
    // Epoch 2 has no rows yet, so a and b would really be inserted before c fails. With held rows
    // there would be nothing to roll back and the test would prove little.
    store_.storage().community_dek_put_member_grants(
        "c1", "m", 2, {{"a", kV2, "x"}, {"b", kV2, "x"}, {"c", "aes256_gcm", "x"}});
  });
  EXPECT_EQ(halfway.kind(), federation::BlobError::Kind::Backend);
  // rfind with position 0 tests for a prefix. Only the start of the message is pinned, because the
  // rest is the database's own text.
  EXPECT_EQ(std::string(halfway.what()).rfind("backend: community_dek_put_member_grants: ", 0), 0u)
      << halfway.what();
  // An epoch above 2^63 - 1 is refused by the table's check and writes nothing.
  blob_test::refusal_of([&] {
    // 1 shifted left by 63 is 9223372036854775808, the first value past the signed 64-bit maximum.
    store_.storage().community_dek_put_member_grants(
        "c1", "m", std::uint64_t{1} << 63, {{"a", kV2, "x"}});
  });
  // One comparison covers both failed writes, since neither may leave a row behind.
  EXPECT_EQ(rows(), before);
}

TEST_F(KeyGrantSetsTest, OnlyStrandedBindingsAreRepointedToTheAdmittedMinter) {
  const BlobHash held = blob_test::sha_of(blob_test::bytes_of("held"));
  const BlobHash granted = blob_test::sha_of(blob_test::bytes_of("granted"));
  const BlobHash stranded = blob_test::sha_of(blob_test::bytes_of("stranded"));
  const BlobHash other_epoch = blob_test::sha_of(blob_test::bytes_of("other epoch"));
  // One minter has only its own key row and the other only a member grant. Either one is enough to
  // keep a binding; author has neither for epoch 2.
  epoch_row("c1", "x-with-dek", 2);
  member_grant("c1", "x-with-grant", 2, "a", "2026-01-01 00:00:00.000");
  const auto bind = [&](const BlobHash& sha, const std::string& minter, int epoch,
                        const char* evicted) {
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch, evicted_at) VALUES (?1, 'c1', ?2, ?3, ?4)");
      s.bind_blob(1, sha).bind(2, minter).bind(3, epoch);
      // Binding nullopt stores NULL, which stands for a blob that has not been evicted.
      evicted ? s.bind(4, evicted) : s.bind(4, std::nullopt);
      s.run();
    });
  };
  bind(held, "x-with-dek", 2, nullptr);
  bind(granted, "x-with-grant", 2, nullptr);
  // Given an eviction time so the test can show later that moving a binding changes its minter and
  // nothing else.
  bind(stranded, "author", 2, "2026-02-02 00:00:00.000");
  // Also bound to a minter with no key or grant, but at epoch 3, so a repair for epoch 2 must pass
  // it by.
  bind(other_epoch, "author", 3, nullptr);
  // The return value counts the bindings moved. Minter m has no rows of its own in this store, so
  // the repair takes the caller's word that m is the admitted minter.
  EXPECT_EQ(store_.storage().rebind_stranded_blob_epochs("c1", "m", 2), 1u);
  const auto minter_of = [&](const BlobHash& sha) {
    // SQLite's hex() returns upper case while hex_encode gives lower case, so without COLLATE
    // NOCASE the comparison would find no row.
    return store_.text("SELECT minter_key_id FROM federation_community_blob_epoch WHERE "
                       "hex(at_rest_sha256) = '" + base::hex_encode(sha) + "' COLLATE NOCASE");
  };
  EXPECT_EQ(minter_of(held), "x-with-dek");
  EXPECT_EQ(minter_of(granted), "x-with-grant");
  EXPECT_EQ(minter_of(stranded), "m");
  EXPECT_EQ(minter_of(other_epoch), "author");
  EXPECT_EQ(store_.text("SELECT evicted_at FROM federation_community_blob_epoch WHERE "
                        "minter_key_id = 'm'"),
            "2026-02-02 00:00:00.000");
  // A repeat moves nothing. The repaired binding already names m, and it is not counted again even
  // though m still has neither a key nor a grant here.
  EXPECT_EQ(store_.storage().rebind_stranded_blob_epochs("c1", "m", 2), 0u);
}

TEST_F(KeyGrantSetsTest, APendingEntryRecordedTwiceKeepsItsFirstTime) {
  store_.storage().key_grant_pending_put(blob_, "self", "att-1", "signer");
  // Puts the time at a fixed past value. Otherwise both writes could fall so close together that a
  // refreshed created_at would look unchanged.
  store_.exec("UPDATE federation_key_grant_pending SET created_at = '2026-01-01 00:00:00.000'");
  // Same blob, scope and attestation id but another signer: the second write is dropped as a
  // whole, so the recorded signer stays the first one too.
  store_.storage().key_grant_pending_put(blob_, "self", "att-1", "other-signer");
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM federation_key_grant_pending"), 1);
  EXPECT_EQ(store_.text("SELECT created_at || ' ' || signer_key_id FROM federation_key_grant_pending"),
            "2026-01-01 00:00:00.000 signer");
  EXPECT_EQ(store_.storage().key_grant_pending_list(blob_, "self"),
            (std::vector<federation::PendingKeyGrant>{{"att-1", "signer"}}));
}

}  // namespace
}  // namespace fenra::store::sqlite
