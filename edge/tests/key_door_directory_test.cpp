// The edge's one reader of directory keys over real stores: raw Ed25519 keys by key id, the
// accord-holder keys, and the hybrid check passed through unchanged.

#include <gtest/gtest.h>

#include "edge_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/error.hpp"

namespace fenra::edge {
namespace {

using records::KeyRecord;

// A directory answering key reads from fixed rows (a stored row whose key text is damaged
// cannot be written through a real store's door, which checks it).
class RowsDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  RowsDirectory() : NullAccessorsDirectory(8) {}
  // Lookups take the first row whose id matches, while listings keep this order and any
  // duplicates. The tests below rely on both.
  std::vector<KeyRecord> rows;
  // Makes both reads throw the same text, so what differs between the resulting errors comes from
  // the verifier.
  bool fails = false;
  std::optional<KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (fails) throw base::Error("connection reset");
    for (const auto& row : rows) {
      if (row.key_id == key_id) return row;
    }
    return std::nullopt;
  }
  std::vector<KeyRecord> list_keys_by_identity_type(std::string_view type) const override {
    if (fails) throw base::Error("connection reset");
    std::vector<KeyRecord> out;
    for (const auto& row : rows) {
      if (row.identity_type == type) out.push_back(row);
    }
    return out;
  }
};

// Builds a row whose identity_ref follows from its id, so "k-2" gets "ref:k-2". The default type
// puts the row in the accord-holder listing; pass another type to keep it out.
KeyRecord row(std::string key_id, std::string key_text, std::string type = "accord_holder") {
  KeyRecord r;
  r.key_id = std::move(key_id);
  r.identity_type = std::move(type);
  r.identity_ref = "ref:" + r.key_id;
  r.pubkey_ed25519_base64 = std::move(key_text);
  return r;
}

// Base64 of `length` equal bytes. Lengths 31, 32 and 33 all encode to 44 characters, differing
// only in padding, so a wrong key length shows only once the text is decoded.
std::string key_of(std::size_t length, std::uint8_t fill = 7) {
  return base::base64_encode(std::vector<std::uint8_t>(length, fill));
}

// Runs the call and returns the text of its EdgeError, checking the kind on the way. A call that
// returns normally yields "no error", which then fails the caller's comparison; an exception of
// another type escapes and fails the test.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const EdgeError& e) {
    EXPECT_EQ(e.kind(), EdgeError::Kind::Persist);
    return e.what();
  }
  return "no error";
}

TEST(DirectoryVerifier, LooksKeysUpInARealStore) {
  base::log::Capture quiet;
  for (const auto backend : {testing::Backend::Memory, testing::Backend::Sqlite}) {
    const auto store = testing::open_store(backend);
    const testing::Node a = testing::make_node(51, *store->directory);
    const StoreDirectoryVerifier verifier(store->directory);
    const auto key = verifier.lookup_public_key(a.key_id);
    ASSERT_TRUE(key) << testing::backend_name(backend);
    // The lookup yields raw bytes, so they are encoded again to compare with the text in the
    // record.
    EXPECT_EQ(base::base64_encode(*key), a.record.record.pubkey_ed25519_base64);
    EXPECT_FALSE(verifier.lookup_public_key("k-unknown"));  // none, not an error
    // The memory store carries no listing by identity type.
    if (backend == testing::Backend::Sqlite) EXPECT_TRUE(verifier.list_accord_holders().empty());

    // The hybrid check by the directory's key, and its refusal of an unknown key id.
    const std::string message = "signed bytes";
    const auto bytes = testing::bytes_of(message);
    const crypto::Ed25519Signature classical = a.signer->sign_classical(bytes);
    // The post-quantum half signs the message followed by the classical signature: 12 bytes of
    // message plus 64 of Ed25519 make 76. Signing the message alone would not bind the two halves
    // together.
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    const std::string pqc = base::base64_encode(a.signer->sign_pqc(bound));
    EXPECT_EQ(verifier
                  .verify_hybrid_via_directory(bytes, a.key_id, base::base64_encode(classical), pqc,
                                               records::HybridPolicy::strict(), std::nullopt)
                  .kind,
              records::VerifyOutcome::Kind::HybridVerified);
    try {
      verifier.verify_hybrid_via_directory(bytes, "k-unknown", base::base64_encode(classical), pqc,
                                           records::HybridPolicy::strict(), std::nullopt);
      // Without this, a call that returned instead of throwing would let the test pass unnoticed.
      ADD_FAILURE() << "verified by an unknown key";
    } catch (const records::HybridVerifyError& e) {
      EXPECT_NE(std::string(e.what()).find("verify_unknown_key"), std::string::npos) << e.what();
    }
  }
}

TEST(DirectoryVerifier, BadKeysAndFailuresAsTheirTexts) {
  auto directory = std::make_shared<RowsDirectory>();
  // All four rows are accord holders, and k-31 must stay first because the listing check below
  // expects its error. For k-bits, 32 bytes of 7 end in "Bwc="; 'c' is 28, whose two low bits are
  // zero, and 'x' is 49, whose low bits are 01, so only those unused bits differ.
  directory->rows = {row("k-31", key_of(31)), row("k-33", key_of(33)),
                     row("k-pad", key_of(32).substr(0, 43)),           // its '=' missing
                     row("k-bits", key_of(32).substr(0, 42) + "x=")};  // non-zero trailing bits
  const StoreDirectoryVerifier verifier(directory);
  // These texts decode without trouble; it is the decoded size that is refused, and the message
  // reports it.
  EXPECT_EQ(error_text([&] { verifier.lookup_public_key("k-31"); }),
            "persist error: federation_keys.pubkey_ed25519 length != 32 for key_id=k-31 (got 31)");
  EXPECT_EQ(error_text([&] { verifier.lookup_public_key("k-33"); }),
            "persist error: federation_keys.pubkey_ed25519 length != 32 for key_id=k-33 (got 33)");
  // Only the start of the text is compared, up to the colon after the key id; what follows is left
  // open.
  for (const char* id : {"k-pad", "k-bits"}) {
    EXPECT_TRUE(error_text([&] { verifier.lookup_public_key(id); })
                    .starts_with("persist error: federation_keys.pubkey_ed25519_base64 decode for "
                                 "key_id=" +
                                 std::string(id) + ": "))
        << id;
  }
  // The first bad holder fails the whole listing.
  EXPECT_EQ(error_text([&] { verifier.list_accord_holders(); }),
            "persist error: accord-holder pubkey length != 32 for key_id=k-31 (got 31)");
  // The verifier shares this directory object, so the flag takes effect without building a new
  // one. Each error then names the read that failed ahead of the directory's own text.
  directory->fails = true;
  EXPECT_EQ(error_text([&] { verifier.lookup_public_key("k-31"); }),
            "persist error: lookup_public_key: connection reset");
  EXPECT_EQ(error_text([&] { verifier.list_accord_holders(); }),
            "persist error: list_keys_by_identity_type: connection reset");
}

TEST(DirectoryVerifier, AccordHoldersInTheDirectorysOrderWithDuplicates) {
  auto directory = std::make_shared<RowsDirectory>();
  // The ids are deliberately unsorted and k-2 appears twice with different fill bytes, so sorting
  // or merging by id would show. The "node" row has another type and drops out, leaving k-2, k-1,
  // k-2.
  directory->rows = {row("k-2", key_of(32, 2)), row("node", key_of(32, 9), "node"),
                     row("k-1", key_of(32, 1)), row("k-2", key_of(32, 3))};
  const std::vector<AccordHolderKey> holders =
      StoreDirectoryVerifier(directory).list_accord_holders();
  // Must stop the test on a mismatch, since the lines below index up to 2.
  ASSERT_EQ(holders.size(), 3u);
  EXPECT_EQ(holders[0].key_id, "k-2");
  EXPECT_EQ(holders[0].identity_ref, "ref:k-2");
  EXPECT_EQ(holders[0].public_key[0], 2);
  EXPECT_EQ(holders[1].key_id, "k-1");
  EXPECT_EQ(holders[2].key_id, "k-2");
  // Fill byte 3 identifies the second k-2 row, where the first holds 2; index 31 also reaches the
  // last byte of the key.
  EXPECT_EQ(holders[2].public_key[31], 3);
}

}  // namespace
}  // namespace fenra::edge
