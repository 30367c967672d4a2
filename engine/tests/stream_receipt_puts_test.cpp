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
#include "fenra/records/public_key_lookup.hpp"

namespace fenra::engine {
namespace {

// The directory's one read, over records made from the signers' own public keys.
class KeyMap final : public records::PublicKeyLookup {
 public:
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto it = keys.find(std::string(key_id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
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

// Records every receipt that reaches it; refuses as the stores do only the widths.
class RecordingReceipts final : public federation::StreamReceiptStore {
 public:
  void put_stream_sth(const federation::StreamTreeHeadRow&) const override {}
  std::optional<federation::StreamTreeHeadRow> latest_stream_sth(std::string_view) const override {
    return std::nullopt;
  }
  void put_delivery_receipt(const federation::DeliveryReceiptRow& receipt,
                            const base::Instant&) const override {
    if (receipt.k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw federation::BlobError::invalid_argument("k too wide");
    }
    put.push_back(receipt);
  }
  std::vector<federation::StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view, std::int64_t) const override {
    return {};
  }
  mutable std::vector<federation::DeliveryReceiptRow> put;
};

TEST(DeliveryReceiptSigningBytes, AreTheDomainTheTwoTextsTheEpochTheRootAndK) {
  federation::BlobHash root{};
  root.fill(7);
  std::vector<std::uint8_t> expected;
  const std::string domain = "fenra-delivery-receipt/v1";
  expected.insert(expected.end(), domain.begin(), domain.end());
  for (char b : {'\2', '\0', '\0', '\0', 'a', 'b', '\1', '\0', '\0', '\0', 's'}) {
    expected.push_back(static_cast<std::uint8_t>(b));
  }
  for (int b : {0x02, 0x01, 0, 0, 0, 0, 0, 0}) expected.push_back(static_cast<std::uint8_t>(b));
  expected.insert(expected.end(), root.begin(), root.end());
  for (int b : {5, 0, 0, 0, 0, 0, 0, 0x80}) expected.push_back(static_cast<std::uint8_t>(b));
  const auto bytes = delivery_receipt_signing_bytes("ab", "s", 0x0102, root,
                                                    0x8000000000000005ull);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 2u + 1u + 81u);
}

TEST(PutCheckedDeliveryReceipt, TheSignatureIsCheckedFirstThenTheStoreDecides) {
  const test::Identity subscriber = test::make_identity("sub", 21);
  const test::Identity other = test::make_identity("other", 31);
  KeyMap keys;
  keys.add("sub", *subscriber.local);
  const std::uint64_t too_wide = std::uint64_t{1} << 63;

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
  classical_only.signature.mode = records::HybridMode::ClassicalOnly;
  SignedDeliveryReceipt resigned_k = receipt_by(subscriber, 1, "sub");
  resigned_k.k = 2;

  const std::string refused =
      "invalid argument: put_delivery_receipt: subscriber signature verification failed for ";
  struct Case {
    std::string name;
    SignedDeliveryReceipt receipt;
    std::string error;  // empty: stored
  };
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
    RecordingReceipts store;
    try {
      put_checked_delivery_receipt(keys, store, c.receipt, base::Instant{});
      EXPECT_EQ(c.error, "");
      ASSERT_EQ(store.put.size(), 1u);
      EXPECT_EQ(store.put[0].subscriber_key_id, "sub");
      EXPECT_EQ(store.put[0].epoch, 3u);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
      EXPECT_TRUE(store.put.empty());
    }
  }
}

}  // namespace
}  // namespace fenra::engine
