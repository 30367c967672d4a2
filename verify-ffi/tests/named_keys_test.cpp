/*
 * Exercises the named-key exports against a real storage in a temporary directory, and against a
 * failing one put straight into the handle. Keys are seeded through a separate storage object on
 * the same directory, so the tests also show that handles share what is on disk. An id corresponds
 * to a blob called "named." plus the id, and the public key is derived from the stored seed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fenra/keyring/secure_blob_storage.hpp"
#include "ffi_test_support.hpp"
#include "handle.hpp"

namespace fenra::verify_ffi::test {
namespace {

// RFC 8032 test 1.
const Bytes kSeed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key that belongs to kSeed.
const Bytes kPublic = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Places a blob the way any writer of the shared storage does.
void place(const TempHome& home, const std::string& name, const Bytes& bytes) {
  // Opens the directory FENRA_DATA_DIR points to, which is where the handle looks as well.
  keyring::create_secure_blob_storage("named_keys", home.data())->store_blob(name, bytes);
}

std::string list(void* handle) {
  Text out;
  EXPECT_EQ(fenra_verify_list_named_keys(handle, &out.data), 0);
  return out.str();
}

TEST(NamedKeys, FoundListedReadAndDeletedAcrossHandles) {
  TempHome home;
  {
    Handle handle;
    EXPECT_EQ(list(handle.h), "[]");
    EXPECT_EQ(fenra_verify_has_named_key(handle.h, "alice"), 0);
    Buffer none;
    EXPECT_EQ(fenra_verify_get_named_key_public(handle.h, "alice", &none.data, &none.size), -5);
    EXPECT_EQ(none.data, nullptr);
  }
  place(home, "named.alice", kSeed);
  // Nothing follows the prefix, so this is a key whose id is the empty string; it is listed as ""
  // and can be queried.
  place(home, "named.", kSeed);
  place(home, "identity.wallet_seed", kSeed);  // another kind of blob in the same storage
  // One byte less than an Ed25519 seed: the key exists and is listed, but reading its public key
  // gives -99.
  place(home, "named.short", Bytes(31, 1));
  {
    Handle handle;
    EXPECT_EQ(fenra_verify_has_named_key(handle.h, "alice"), 1);
    Buffer pub;
    ASSERT_EQ(fenra_verify_get_named_key_public(handle.h, "alice", &pub.data, &pub.size), 0);
    EXPECT_EQ(pub.bytes(), kPublic);
    EXPECT_EQ(fenra_verify_has_named_key(handle.h, "short"), 1);
    Buffer bad;
    EXPECT_EQ(fenra_verify_get_named_key_public(handle.h, "short", &bad.data, &bad.size), -99);
    const std::string ids = list(handle.h);
    EXPECT_NE(ids.find("\"alice\""), std::string::npos);
    EXPECT_NE(ids.find("\"\""), std::string::npos);
    EXPECT_NE(ids.find("\"short\""), std::string::npos);
    // Blobs without the "named." prefix must not show up as ids.
    EXPECT_EQ(ids.find("wallet"), std::string::npos);
    ASSERT_EQ(fenra_verify_delete_named_key(handle.h, "alice"), 0);
    // Deleting an id that was never stored counts as success.
    EXPECT_EQ(fenra_verify_delete_named_key(handle.h, "never-stored"), 0);
  }
  Handle handle;  // the deletion is seen by a later handle
  EXPECT_EQ(fenra_verify_has_named_key(handle.h, "alice"), 0);
  EXPECT_EQ(list(handle.h).find("alice"), std::string::npos);
  EXPECT_EQ(fenra_verify_has_named_key(handle.h, ""), 1);
}

TEST(NamedKeys, InvalidUtf8IsRefusedBeforeTheStorageIsMade) {
  TempHome home;
  Handle handle;
  // The byte 0xff cannot occur in UTF-8.
  const char bad[] = {'\xff', 0};
  Buffer out;
  EXPECT_EQ(fenra_verify_has_named_key(handle.h, bad), -1);
  EXPECT_EQ(fenra_verify_get_named_key_public(handle.h, bad, &out.data, &out.size), -1);
  EXPECT_EQ(fenra_verify_delete_named_key(handle.h, bad), -1);
  // The slot is filled on first use, so a null here proves that the calls above stopped before
  // reaching it.
  EXPECT_EQ(static_cast<VerifyHandle*>(handle.h)->named_key_storage, nullptr);
  EXPECT_EQ(fenra_verify_list_named_keys(handle.h, nullptr), -1);
  EXPECT_EQ(fenra_verify_has_named_key(nullptr, "a"), -1);
}

// A storage whose reads fail in a way no caller expects.
class BrokenStorage final : public keyring::SecureBlobStorage {
 public:
  void store_blob(std::string_view, std::span<const std::uint8_t>) override {}
  keyring::Bytes load_blob(std::string_view) const override {
    throw std::logic_error("broken invariant");
  }
  // Answering true lets has_named_key succeed without a read, which shows that the handle works
  // before the failing load.
  bool blob_exists(std::string_view) const override { return true; }
  void delete_blob(std::string_view) override {}
  std::vector<std::string> list_blobs() const override { return {}; }
  bool is_hardware_backed() const override { return false; }
  std::string describe() const override { return "broken"; }
};

TEST(NamedKeys, AFailureCaughtWhileTheLockIsHeldPoisonsTheHandle) {
  TempHome home;
  Handle handle;
  // Filling the slot before its first use keeps the real storage from being created.
  static_cast<VerifyHandle*>(handle.h)->named_key_storage = std::make_unique<BrokenStorage>();
  EXPECT_EQ(fenra_verify_has_named_key(handle.h, "a"), 1);
  Buffer out;
  EXPECT_EQ(fenra_verify_get_named_key_public(handle.h, "a", &out.data, &out.size), -99);
  // The same query returned 1 before the failed read; from then on the handle answers -99, even to
  // calls that would not load a blob.
  EXPECT_EQ(fenra_verify_has_named_key(handle.h, "a"), -99);
  EXPECT_EQ(fenra_verify_delete_named_key(handle.h, "a"), -99);
  Text ids;
  EXPECT_EQ(fenra_verify_list_named_keys(handle.h, &ids.data), -99);
  // Another handle is unaffected.
  Handle other;
  // It makes its own storage in the empty directory, so the key is simply absent.
  EXPECT_EQ(fenra_verify_has_named_key(other.h, "a"), 0);
}

}  // namespace
}  // namespace fenra::verify_ffi::test
