// The stream-keyed append on SQLite and PostgreSQL alike: chunks of an epoch share its key at
// successive STREAM-nonce slots and the member's device receives the key once; the epoch moves
// on the label, on a closed epoch, on a spent counter space and on a removed member, each time
// behind the old epoch's terminator; a slot taken by another writer is sealed again at the next
// counter; a seq in the terminator range touches nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/epoch_terminators.hpp"
#include "fenra/federation/blob/stream_keyed_append.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace at_rest = federation::at_rest;
namespace fb = federation::blob;

std::vector<std::uint8_t> raw(const at_rest::Dek& key) {
  return {key.bytes().begin(), key.bytes().end()};
}

template <typename Store>
class StreamKeyedAppendOnBackends : public BlobStorageOnBackends<Store> {
 protected:
  void SetUp() override {
    BlobStorageOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    const federation::FederationDirectory& dir = *this->store_.directory;
    put(dir, admissible("amy", "user"));
    put(dir, admissible("amy-phone", "agent"));
    // The node's own content-KEM keys stand in for the phone's, so the test can open its wrap.
    const federation::ContentKemPublicKeys keys = this->blobs().load_or_init_content_kem_identity();
    records::IdentityOccurrence phone;
    phone.identity_key_id = "amy";
    phone.occurrence_key_id = "amy-phone";
    phone.device_class = "phone";
    phone.asserted_at = at("2026-01-01T00:00:00Z");
    phone.encryption_pubkeys = records::EncryptionPubkeys{keys.content_x25519_pubkey_b64,
                                                          keys.content_ml_kem_768_pubkey_b64};
    dir.put_identity_occurrence_local(phone);
  }

  fb::StreamKeyedAppend request(std::uint64_t label, std::uint64_t seq) const {
    fb::StreamKeyedAppend r;
    r.prefetched = this->blobs().stream_key_state("st");
    r.cohort_scope = "self";
    r.group_key_id = "amy";
    r.owner_key_id = "me";
    r.stream_id = "st";
    r.community_key_id = "amy";
    r.epoch_label = label;
    r.plaintext = {std::uint8_t(seq), 7, 7};
    r.seq = seq;
    r.aad = federation::BlobBytes{'c', 't', 'x'};
    return r;
  }
  fb::ScopedChunkOutcome append(const fb::StreamKeyedAppend& r) const {
    return fb::stream_keyed_append(this->blobs(), *this->store_.directory, r);
  }
  fb::ScopedChunkOutcome append(std::uint64_t label, std::uint64_t seq) const {
    return append(request(label, seq));
  }

  // (epoch, chunk_count, terminated) of each key row of the stream, ascending.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> epochs() const {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> out;
    for (const federation::StreamKeyRow& row : this->blobs().stream_dek_list("st")) {
      out.emplace_back(row.epoch, row.chunk_count, row.terminated);
    }
    return out;
  }

  // The chunk at `seq` opened under its epoch's key, after checking it sits at the STREAM
  // nonce of (epoch, counter, not last) and is bound to the caller's data and its seq.
  federation::BlobBytes open(std::uint64_t seq, std::uint64_t epoch, std::uint32_t counter) const {
    const std::optional<federation::StreamChunk> chunk = this->blobs().stream_chunk_at("st", seq);
    EXPECT_TRUE(chunk) << seq;
    if (!chunk) return {};
    EXPECT_EQ(chunk->epoch, epoch);
    EXPECT_EQ(chunk->crypto_tier, federation::CryptoTier::InvisibleEncrypted);
    federation::StreamKeyRow row;
    for (const federation::StreamKeyRow& r : this->blobs().stream_dek_list("st")) {
      if (r.epoch == epoch) row = r;
    }
    const at_rest::Dek key = fb::resolve_epoch_key(this->blobs(), row);
    const auto body =
        std::get<federation::blob_body::Inline>(*this->blobs().get_blob(chunk->chunk_sha));
    const at_rest::AtRestEnvelope envelope = at_rest::parse_at_rest_envelope(body.bytes);
    EXPECT_EQ(envelope.nonce, at_rest::stream_nonce(key.bytes(), "st", epoch, counter, false));
    const federation::BlobBytes caller{'c', 't', 'x'};
    const federation::BlobBytes aad = at_rest::chunk_aad(at_rest::ByteView(caller), "st", seq);
    return crypto::aes256_gcm_open_with_aad(key.bytes(), envelope.nonce, aad,
                                            envelope.ciphertext);
  }
  bool has_terminator(std::uint64_t epoch) const {
    return this->blobs().stream_chunk_at("st", federation::TERMINATOR_SEQ_BASE + epoch)
        .has_value();
  }
};

TYPED_TEST_SUITE(StreamKeyedAppendOnBackends, BlobBackends);

TYPED_TEST(StreamKeyedAppendOnBackends, ChunksShareTheEpochKeyAtSuccessiveSlots) {
  const fb::ScopedChunkOutcome first = this->append(3, 0);
  const fb::ScopedChunkOutcome second = this->append(3, 1);

  EXPECT_EQ(this->epochs(), (std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
                                {3, 2, false}}));
  EXPECT_EQ(this->open(0, 3, 0), (federation::BlobBytes{0, 7, 7}));
  EXPECT_EQ(this->open(1, 3, 1), (federation::BlobBytes{1, 7, 7}));
  EXPECT_EQ(first.tier, federation::CryptoTier::InvisibleEncrypted);
  EXPECT_FALSE(first.epoch);
  EXPECT_EQ(first.report.granted, std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(first.chunk_sha256, this->blobs().stream_chunk_at("st", 0)->chunk_sha);
  // The device is granted once per epoch: only the first append calls for a grant set.
  ASSERT_TRUE(first.axis);
  EXPECT_EQ(std::get<federation::key_grants::key_grant_axis::Stream>(*first.axis),
            (federation::key_grants::key_grant_axis::Stream{"st", 3, "self", "amy"}));
  EXPECT_FALSE(second.axis);

  const std::vector<federation::StreamDekGrant> grants =
      this->blobs().stream_dek_grants("st", 3, "me");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].recipient_key_id, "amy-phone");
  federation::StreamKeyRow row = this->blobs().stream_dek_list("st").at(0);
  EXPECT_EQ(raw(at_rest::unwrap_key_grant_v2(this->blobs().load_content_kem_private_halves(),
                                             grants[0].wrapped_dek)),
            raw(fb::resolve_epoch_key(this->blobs(), row)));
}

TYPED_TEST(StreamKeyedAppendOnBackends, EpochMovesOnlyForwardBehindItsTerminator) {
  struct Case {
    const char* name;
    std::uint64_t first_label;
    bool close_first;
    std::uint64_t second_label;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> expected;
    std::uint64_t second_epoch;
  };
  const std::vector<Case> cases = {
      // The terminator takes the counter after the last data chunk.
      {"label above the open epoch", 1, false, 4, {{1, 2, true}, {4, 1, false}}, 4},
      {"label below the open epoch", 4, false, 2, {{4, 2, false}}, 4},
      {"closed epoch, lower label", 1, true, 0, {{1, 2, true}, {2, 1, false}}, 2},
      {"closed epoch, higher label", 1, true, 9, {{1, 2, true}, {9, 1, false}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wipe;
    for (const char* table : {"federation_stream_chunks", "federation_stream_epoch_counts",
                              "federation_stream_dek_grants", "federation_stream_deks"}) {
      wipe += "DELETE FROM " + this->t(table) + ";";
    }
    this->store_.exec(wipe);
    this->append(c.first_label, 0);
    if (c.close_first) {
      this->store_.exec("UPDATE " + this->t("federation_stream_deks") +
                        " SET closed_at = " + TypeParam::now());
    }
    this->append(c.second_label, 1);
    EXPECT_EQ(this->epochs(), c.expected);
    EXPECT_EQ(this->has_terminator(c.first_label), c.second_epoch != c.first_label);
    EXPECT_EQ(this->open(1, c.second_epoch, c.second_epoch == c.first_label ? 1 : 0),
              (federation::BlobBytes{1, 7, 7}));
  }
}

TYPED_TEST(StreamKeyedAppendOnBackends, RemovedMemberRollsTheEpochToAKeyTheyNeverGet) {
  this->append(0, 0);
  // A wrap to a device the roster no longer names: that device holds epoch 0's key.
  this->blobs().stream_dek_put_grants("st", 0, "me", "self",
                                      {{"gone-phone", "x25519_mlkem768_aes256_gcm_hkdf_sha256",
                                        "wrap"}});
  const fb::ScopedChunkOutcome moved = this->append(0, 1);

  EXPECT_EQ(this->epochs(), (std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
                                {0, 2, true}, {1, 1, false}}));
  EXPECT_TRUE(this->has_terminator(0));
  EXPECT_EQ(this->open(1, 1, 0), (federation::BlobBytes{1, 7, 7}));
  const std::vector<federation::StreamDekGrant> grants =
      this->blobs().stream_dek_grants("st", 1, "me");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].recipient_key_id, "amy-phone");
  ASSERT_TRUE(moved.axis);
  EXPECT_EQ(std::get<federation::key_grants::key_grant_axis::Stream>(*moved.axis).epoch, 1u);
}

TYPED_TEST(StreamKeyedAppendOnBackends, StaleStateIsSettledByReadingAgain) {
  this->append(0, 0);
  // A slot another writer took: the state read before its append says counter 1 is free.
  const fb::StreamKeyedAppend stale = this->request(0, 2);
  this->append(0, 1);
  {
    base::log::Capture log;
    const base::log::Level before = base::log::level();
    base::log::set_level(base::log::Level::kDebug);
    this->append(stale);
    base::log::set_level(before);
    std::vector<std::string> messages;
    for (const base::log::Event& event : log.events()) {
      if (event.target == "fenra_persist::federation::chunk_dag_cascade::orchestrate") {
        messages.push_back(event.message);
      }
    }
    EXPECT_EQ(messages, std::vector<std::string>{
                            "stream-keyed append lost its slot; nothing stored, re-sealing"});
  }
  EXPECT_EQ(this->open(2, 0, 2), (federation::BlobBytes{2, 7, 7}));

  // A count at the roll point (as a state read just before a full epoch would show) closes the
  // epoch behind its terminator; the chunk goes to the next epoch at counter 0.
  fb::StreamKeyedAppend full = this->request(0, 3);
  full.prefetched.latest_epoch->chunk_count = federation::kNonceCapRollPoint;
  this->append(full);
  EXPECT_EQ(this->epochs(), (std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
                                {0, 4, true}, {1, 1, false}}));
  EXPECT_EQ(this->open(3, 1, 0), (federation::BlobBytes{3, 7, 7}));
}

TYPED_TEST(StreamKeyedAppendOnBackends, TerminatorSeqRangeIsRefusedBeforeAnythingIsWritten) {
  try {
    this->append(0, federation::TERMINATOR_SEQ_BASE);
    FAIL() << "appended";
  } catch (const federation::BlobError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: put_blob_chunk_scoped: seq 4611686018427387904 is in the "
                 "range persist reserves for epoch terminators (≥ 4611686018427387904); a "
                 "producer's seq stays below it (FenraPersist#969)");
  }
  EXPECT_TRUE(this->epochs().empty());
  EXPECT_FALSE(this->blobs().stream_key_state("st").has_chunks);
}

}  // namespace
}  // namespace fenra::store::test
