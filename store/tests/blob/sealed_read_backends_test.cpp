// The stream keys a reader takes, on both relational blob storages: the grants addressed to a
// recipient by ascending sealer, the owner the stream registry names, the key opened from this
// node's own retention copy, and the grants that grant nothing (an unregistered stream, a sealer
// that does not speak for the owner, another epoch or recipient).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/sealed_read/stream_keys.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace sr = federation::sealed_read;

class Collectives final : public federation::audience::AudienceResolver {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override {
    const auto found = members.find(key_id);
    return found == members.end() ? std::vector<std::string>{} : found->second;
  }
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    return false;
  }
};

template <typename Store>
class StreamKeysForReaders : public BlobStorageOnBackends<Store> {
 protected:
  void grant(std::string_view stream, std::uint64_t epoch, std::string_view sealer,
             std::string_view recipient, std::string_view wrapped = "{}") {
    this->store_.exec("INSERT INTO " + this->t("federation_stream_dek_grants") +
                      " (stream_id, epoch, sealer_key_id, recipient_key_id, wrap_algorithm, "
                      "wrapped_dek, cohort_scope) VALUES ('" +
                      std::string(stream) + "', " + std::to_string(epoch) + ", '" +
                      std::string(sealer) + "', '" + std::string(recipient) +
                      "', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', '" + std::string(wrapped) +
                      "', 'self')");
  }
  Collectives collectives_;
};

TYPED_TEST_SUITE(StreamKeysForReaders, BlobBackends);

TYPED_TEST(StreamKeysForReaders, AReaderTakesTheFirstGrantOfASealerSpeakingForTheOwner) {
  const auto& blobs = this->blobs();
  std::array<std::uint8_t, 32> dek{};
  dek.fill(0x3c);
  const federation::ContentMasterKey master = blobs.resolve_content_master_key();
  this->store_.exec("INSERT INTO " + this->t("federation_streams") +
                    " (stream_id, cohort_scope, owner_key_id) VALUES ('st', 'self', 'owner')");
  this->store_.exec("INSERT INTO " + this->t("federation_stream_deks") +
                    " (stream_id, epoch, owner_key_id, cohort_scope, group_key_id, "
                    "self_retention_wrap) VALUES ('st', 0, 'owner', 'self', 'owner', '" +
                    federation::at_rest::wrap_dek_for_persist(master, dek) + "')");
  this->grant("st", 0, "owner", "viewer");
  this->grant("st", 0, "zz-stranger", "viewer");
  this->grant("st", 1, "owner", "other-epoch");
  this->grant("unregistered", 0, "owner", "viewer");

  const auto taken = sr::stream_grant_for_recipient(blobs, this->collectives_, "st", "viewer", 0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sealer_key_id, "owner");
  EXPECT_EQ(taken->recipient_key_id, "viewer");
  EXPECT_EQ(sr::open_stream_dek_for_recipient(blobs, this->collectives_, "st", "viewer", 0), dek);

  struct Nothing {
    const char* name;
    std::string stream, recipient;
    std::uint64_t epoch;
  };
  for (const Nothing& c : std::vector<Nothing>{
           {"an unregistered stream", "unregistered", "viewer", 0},
           {"another epoch", "st", "viewer", 1},
           {"an epoch past the signed range", "st", "viewer", 9223372036854775808ULL},
           {"another recipient", "st", "other-epoch", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        sr::stream_grant_for_recipient(blobs, this->collectives_, c.stream, c.recipient, c.epoch));
  }

  // A device of the owner's own collective whose id sorts first is taken before the owner; its
  // wrap is not this node's retention copy, so it must open with this node's identity, and fails.
  this->collectives_.members["owner"] = {"person"};
  this->collectives_.members["aa-device"] = {"person"};
  this->grant("st", 0, "aa-device", "viewer", "not a wrap");
  EXPECT_EQ(sr::stream_grant_for_recipient(blobs, this->collectives_, "st", "viewer", 0)
                ->sealer_key_id,
            "aa-device");
  try {
    (void)sr::open_stream_dek_for_recipient(blobs, this->collectives_, "st", "viewer", 0);
    ADD_FAILURE() << "a wrap that is not one opened";
  } catch (const federation::BlobError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("backend: stream st epoch 0: the wrap addressed to viewer does "
                                 "not open with this node's content-KEM identity"))
        << error.what();
  }
}

}  // namespace
}  // namespace fenra::store::test
