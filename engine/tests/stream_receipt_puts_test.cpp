// The checked receipt put: the bytes a receipt signature covers, laid out by hand, and the order
// of its refusals (the signature before the widths, then the store's own) with nothing put.

#include "fenra/engine/stream_receipt_puts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/engine/audit/tree_head_records.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/public_key_lookup.hpp"
#include "fenra/verify/transparency.hpp"

namespace fenra::engine {
namespace {

// The directory's one read, over records made from the signers' own public keys.
class KeyMap final : public records::PublicKeyLookup {
 public:
  // An id that was not added gives nullopt, which the cases below see as verify_unknown_key. A hit
  // returns a copy of the record.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto it = keys.find(std::string(key_id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  // A hybrid signature carries the public keys of both halves, so signing a throwaway byte is
  // enough to obtain them. Adding the same key_id again replaces the earlier record.
  void add(const std::string& key_id, const records::LocalSigner& signer) {
    const std::vector<std::uint8_t> probe{1};
    const records::HybridSignature signature = signer.sign_hybrid(probe);
    records::KeyRecord record;
    record.key_id = key_id;
    record.pubkey_ed25519_base64 = base::base64_encode(signature.classical.public_key);
    record.pubkey_ml_dsa_65_base64 = base::base64_encode(signature.pqc.public_key);
    keys[key_id] = record;
  }
  std::map<std::string, records::KeyRecord> keys;
};

// Records every head and receipt that reaches it; refuses as the stores do only the widths.
class RecordingReceipts final : public federation::StreamReceiptStore {
 public:
  // Heads are taken without any check, so a refusal seen in the head test comes from the code that
  // runs before the store.
  void put_stream_sth(const federation::StreamTreeHeadRow& head) const override {
    heads.push_back(head);
  }
  std::optional<federation::StreamTreeHeadRow> latest_stream_sth(std::string_view) const override {
    return std::nullopt;
  }
  void put_delivery_receipt(const federation::DeliveryReceiptRow& receipt,
                            const base::Instant&) const override {
    // The largest k accepted is 2^63 - 1. Throwing before the push_back keeps put empty for a
    // refused receipt, which the test relies on.
    if (receipt.k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw federation::BlobError::invalid_argument("k too wide");
    }
    put.push_back(receipt);
  }
  std::vector<federation::StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view, std::int64_t) const override {
    return {};
  }
  // The put methods are const overrides, so the vectors they append to have to be mutable.
  mutable std::vector<federation::DeliveryReceiptRow> put;
  mutable std::vector<federation::StreamTreeHeadRow> heads;
};

// The layout is the domain, each text behind a four-byte length, the epoch, the root and k, with
// integers low byte first. The expected bytes are spelled out rather than built with a helper, so
// a change in the layout shows up here.
TEST(DeliveryReceiptSigningBytes, AreTheDomainTheTwoTextsTheEpochTheRootAndK) {
  federation::BlobHash root{};
  root.fill(7);
  std::vector<std::uint8_t> expected;
  const std::string domain = "fenra-delivery-receipt/v1";
  expected.insert(expected.end(), domain.begin(), domain.end());
  // The length 2 comes before "ab" and the length 1 before "s". Without the lengths, "ab" with "s"
  // and "a" with "bs" would give the same bytes.
  for (char b : {'\2', '\0', '\0', '\0', 'a', 'b', '\1', '\0', '\0', '\0', 's'}) {
    expected.push_back(static_cast<std::uint8_t>(b));
  }
  // Epoch 0x0102 has two different bytes, so a swapped byte order would be noticed: 02 comes
  // first, then 01, then six zeros.
  for (int b : {0x02, 0x01, 0, 0, 0, 0, 0, 0}) expected.push_back(static_cast<std::uint8_t>(b));
  expected.insert(expected.end(), root.begin(), root.end());
  // This k has its top bit set, which a signed 64-bit column could not hold. The signing bytes
  // still take the full unsigned value, low byte 5 first and 0x80 last.
  for (int b : {5, 0, 0, 0, 0, 0, 0, 0x80}) expected.push_back(static_cast<std::uint8_t>(b));
  const auto bytes = delivery_receipt_signing_bytes("ab", "s", 0x0102, root,
                                                    0x8000000000000005ull);
  EXPECT_EQ(bytes, expected);
  // The two texts take 2 and 1 bytes. The other 81 are the 25-byte domain, two 4-byte lengths, the
  // 8-byte epoch, the 32-byte root and the 8-byte k, 84 in total.
  EXPECT_EQ(bytes.size(), 2u + 1u + 81u);
}

TEST(PutCheckedDeliveryReceipt, TheSignatureIsCheckedFirstThenTheStoreDecides) {
  const test::Identity subscriber = test::make_identity("sub", 21);
  const test::Identity other = test::make_identity("other", 31);
  KeyMap keys;
  keys.add("sub", *subscriber.local);
  // This is 2^63, one more than the store accepts, yet it still fits the unsigned k and can
  // therefore be signed.
  const std::uint64_t too_wide = std::uint64_t{1} << 63;

  // The signer and the claimed key_id are separate arguments, so a receipt can name one subscriber
  // while carrying another's signature. The signing bytes are taken from the receipt's own fields,
  // because key_id has been moved from by then.
  auto receipt_by = [&](const test::Identity& signer, std::uint64_t k, std::string key_id) {
    SignedDeliveryReceipt receipt;
    receipt.stream_id = "s-1";
    receipt.subscriber_key_id = std::move(key_id);
    receipt.epoch = 3;
    receipt.k = k;
    receipt.chunk_root.fill(9);
    receipt.signature = signer.local->sign_hybrid(delivery_receipt_signing_bytes(
        receipt.subscriber_key_id, receipt.stream_id, receipt.epoch, receipt.chunk_root, k));
    return receipt;
  };
  SignedDeliveryReceipt classical_only = receipt_by(subscriber, 1, "sub");
  // Both signature halves stay in place and just the mode changes, which is enough to get the
  // receipt refused.
  classical_only.signature.mode = records::HybridMode::ClassicalOnly;
  SignedDeliveryReceipt resigned_k = receipt_by(subscriber, 1, "sub");
  // k changes after signing, so the signature covers k = 1 while the receipt says 2.
  resigned_k.k = 2;

  const std::string refused =
      "invalid argument: put_delivery_receipt: subscriber signature verification failed for ";
  struct Case {
    std::string name;
    SignedDeliveryReceipt receipt;
    std::string error;  // empty: stored
  };
  // The second row breaks two rules at once and expects the signature's error, which proves that
  // check runs before the store sees k. The last row has a good signature and the same wide k, so
  // there the store's own error comes through.
  const std::vector<Case> cases = {
      {"signed by its subscriber", receipt_by(subscriber, 1, "sub"), ""},
      {"another key's signature, k too wide as well", receipt_by(other, too_wide, "sub"),
       refused + "key_id=sub: crypto: Classical signature verification failed: Ed25519"},
      {"a k other than the one signed", resigned_k,
       refused + "key_id=sub: crypto: Classical signature verification failed: Ed25519"},
      {"a subscriber the directory does not know", receipt_by(other, 1, "other"),
       refused + "key_id=other: crypto: verify_unknown_key"},
      {"without its post-quantum half", classical_only,
       refused + "key_id=sub: PQC signature without pubkey (or vice versa) \u2014 both required"},
      {"a signed k too wide for the store", receipt_by(subscriber, too_wide, "sub"),
       "invalid argument: k too wide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row makes the counts below speak of that row alone.
    RecordingReceipts store;
    try {
      put_checked_delivery_receipt(keys, store, c.receipt, base::Instant{});
      // This is reached when nothing was thrown, so a row that expected a refusal fails here and
      // prints the text it was waiting for.
      EXPECT_EQ(c.error, "");
      ASSERT_EQ(store.put.size(), 1u);
      EXPECT_EQ(store.put[0].subscriber_key_id, "sub");
      EXPECT_EQ(store.put[0].epoch, 3u);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
      // A refusal must leave no trace in the store, whether it came from the signature check or
      // from the store itself.
      EXPECT_TRUE(store.put.empty());
    }
  }
}

TEST(PutCheckedStreamSth, WitnessCosignaturesAreCheckedInListOrderAndStoredAsTheyCame) {
  const test::Identity producer = test::make_identity("producer", 61);
  const test::Identity w1 = test::make_identity("w1", 71);
  const test::Identity w2 = test::make_identity("w2", 81);
  KeyMap keys;
  keys.add("producer", *producer.local);
  keys.add("w1", *w1.local);
  keys.add("w2", *w2.local);

  // The chunks are filled with 1 to 5, so every leaf differs and a proof built over the wrong
  // range gives another root.
  std::vector<ChunkHash> leaves(5);
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i].fill(static_cast<std::uint8_t>(i + 1));
  audit::SignedTreeHead head;
  head.log_id = "stream:s-1";
  head.tree_size = 5;
  head.root_hash = stream_chunk_tree(leaves, 5)->root();
  head.timestamp = base::Instant{1'800'000'000, 5};
  // Producer and witnesses sign these same bytes. They cover the log id, size, root and time but
  // not the witness list, so cosignatures can be attached later without spoiling the producer's
  // signature.
  const std::vector<std::uint8_t> message =
      audit::sth_signing_bytes(head.log_id, 5, head.root_hash, head.timestamp);
  head.signature = producer.local->sign_hybrid(message);

  // A witness's earlier views: none yet, this very head, and the head of the first three chunks
  // with the path from it.
  const verify::WitnessConsistencyProof genesis{0, {}, {}};
  // When the earlier size equals the current one there is nothing to prove: the roots must match
  // and the path is empty.
  const verify::WitnessConsistencyProof same{5, head.root_hash, {}};
  // Under RFC 6962 the path from 3 to 5 has four hashes: the third leaf, the fourth leaf, the node
  // over the first two, and the fifth leaf. The first three chunks' root and the full root can
  // both be rebuilt from them.
  const verify::WitnessConsistencyProof from_three{
      3, stream_chunk_tree(leaves, 3)->root(),
      federation::stream_consistency_proof_from_hashes(leaves, 3, 5)->proof_hashes};
  // The id is independent of the signer, so one witness can pose as another. The proof is not part
  // of the signed message, so a row can spoil the proof and still carry a signature that verifies.
  auto cosigned = [&](const test::Identity& signer, std::string id,
                      verify::WitnessConsistencyProof proof) {
    return audit::WitnessSignature{std::move(id), signer.local->sign_hybrid(message),
                                   std::move(proof)};
  };
  audit::WitnessSignature classical_only = cosigned(w2, "w2", genesis);
  classical_only.signature.mode = records::HybridMode::ClassicalOnly;
  // The size 3 and the path stay correct and just the earlier root is replaced, so the failure has
  // to come from recomputing the roots along the path.
  verify::WitnessConsistencyProof unchained = from_three;
  unchained.prior_root_hash.fill(0xee);

  const std::string refused = "invalid argument: put_stream_sth: witness ";
  const std::string not_chained =
      " cosignature carries a \u00a710.3.1 consistency proof that does not chain to this STH: "
      "witness consistency proof invalid: ";
  const std::string bad_signature =
      "invalid argument: put_stream_sth: witness cosignature verification failed for witness_id=";
  struct Case {
    std::string name;
    std::vector<audit::WitnessSignature> witnesses;
    std::string error;  // empty: stored
  };
  // In the row with one witness twice, the second entry also has the wrong key, yet the duplicate
  // is what gets reported: repeated ids are caught before that entry's signature. The row with a
  // good first entry expects "w2" in the text, so the error names the failing entry and not the
  // list's first.
  const std::vector<Case> cases = {
      {"no witnesses", {}, ""},
      {"two witnesses, one from genesis, one from an earlier head",
       {cosigned(w1, "w1", genesis), cosigned(w2, "w2", from_three)},
       ""},
      {"a witness that saw this very head", {cosigned(w1, "w1", same)}, ""},
      {"one witness twice, the second signed by another key",
       {cosigned(w1, "w1", genesis), cosigned(w2, "w1", genesis)},
       refused + "\"w1\" cosigned this STH twice \u2014 a duplicate inflates every downstream "
                 "witness count (FenraPersist#657)"},
      {"an earlier head larger than this one",
       {cosigned(w1, "w1", {6, head.root_hash, {}})},
       refused + "\"w1\"" + not_chained +
           "consistency_proof prior_tree_size 6 > current_tree_size 5"},
      {"this size with another root",
       {cosigned(w1, "w1", {5, unchained.prior_root_hash, {}})},
       refused + "\"w1\"" + not_chained +
           "consistency_proof identity case: prior_root_hash != current_root_hash"},
      {"genesis with a path",
       {cosigned(w1, "w1", {0, {}, from_three.consistency_path})},
       refused + "\"w1\"" + not_chained +
           "consistency_path must be empty when prior_tree_size == 0 (genesis)"},
      {"a path from another earlier root, after a good entry",
       {cosigned(w1, "w1", genesis), cosigned(w2, "w2", unchained)},
       refused + "\"w2\"" + not_chained +
           "RFC 6962 consistency proof did not verify from prior_tree_size=3 to "
           "current_tree_size=5"},
      {"signed by another witness's key",
       {cosigned(w2, "w1", genesis)},
       bad_signature + "w1: crypto: Classical signature verification failed: Ed25519"},
      {"a witness the directory does not know",
       {cosigned(w1, "w9", genesis)},
       bad_signature + "w9: crypto: verify_unknown_key"},
      {"a cosignature without its post-quantum half",
       {classical_only},
       bad_signature + "w2: PQC signature without pubkey (or vice versa) \u2014 both required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReceipts store;
    // Each row works on its own copy of the head, so one row's witnesses cannot leak into the
    // next.
    audit::SignedTreeHead put = head;
    put.witness_signatures = c.witnesses;
    try {
      put_checked_stream_sth(keys, store, put, "producer", leaves);
      EXPECT_EQ(c.error, "");
      ASSERT_EQ(store.heads.size(), 1u);
      // The stored row keeps the witness list in encoded form. Comparing with a direct encoding
      // and then decoding it again shows that order, signatures and proofs all survive.
      EXPECT_EQ(store.heads[0].witness_signatures, audit::encode_witness_signatures(c.witnesses));
      EXPECT_EQ(audit::decode_witness_signatures(store.heads[0].witness_signatures), c.witnesses);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
      // A good first witness does not get the head stored when a later one fails; the whole list
      // has to pass before the put.
      EXPECT_TRUE(store.heads.empty());
    }
  }
}

}  // namespace
}  // namespace fenra::engine
