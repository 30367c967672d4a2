// The hardware-rooted secrets master: where its seed lives, when it is minted, and what a
// re-derivation refuses. A hardware-backed double stands in for the platform store; the
// platform's own selection on this host is the software store, which every derivation refuses.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fenra/engine/secrets/secrets_service.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::engine::secrets::test {
namespace {

namespace sec = store::secrets;
using sec::SecretsError;

// The software store, claiming to be hardware-backed.
class HardwareDouble final : public keyring::SecureBlobStorage {
 public:
  // The double takes the same two arguments as the software store and passes both on, so blobs
  // written through it sit where a plain software store on the same service and directory would
  // look.
  HardwareDouble(std::string service, std::filesystem::path dir)
      : inner_(std::move(service), std::move(dir)) {}
  void store_blob(std::string_view id, std::span<const std::uint8_t> bytes) override {
    inner_.store_blob(id, bytes);
  }
  keyring::Bytes load_blob(std::string_view id) const override { return inner_.load_blob(id); }
  bool blob_exists(std::string_view id) const override { return inner_.blob_exists(id); }
  void delete_blob(std::string_view id) override { inner_.delete_blob(id); }
  std::vector<std::string> list_blobs() const override { return inner_.list_blobs(); }
  // This answer is what separates the double from the store it wraps: the blobs are kept the same
  // way, but a source that asks for hardware backing accepts it.
  bool is_hardware_backed() const override { return true; }
  std::string describe() const override { return "hardware double"; }

 private:
  keyring::SoftwareSecureBlobStorage inner_;
};

// Has the shape of SealedSeedMasterSource::OpenStorage, so the source under test opens its storage
// through it and picks the service name and directory itself.
std::unique_ptr<keyring::SecureBlobStorage> open_double(std::string_view service,
                                                        const std::filesystem::path& dir) {
  return std::make_unique<HardwareDouble>(std::string(service), dir);
}

// Gives each test a data directory of its own through FENRA_DATA_DIR. The variable belongs to the
// whole process, so tests using this fixture must not run side by side in one process.
class SealedSeedTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_folder("fenra-seed-");
    ::setenv("FENRA_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FENRA_DATA_DIR");
    // The variable is cleared before the folder goes, so a later test cannot inherit a path to a
    // deleted directory.
    std::filesystem::remove_all(dir_);
  }
  // Runs one derivation that must be refused and hands back the refusal; create says whether a
  // missing seed may be minted.
  static SecretsError error_of(const SealedSeedMasterSource& source, bool create) {
    try {
      source.derive(kHardwareMasterContext, create);
    } catch (const SecretsError& error) {
      return error;
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and this method must
    // return one. The Internal error that follows lets the caller go on and fail its own check of
    // the kind.
    ADD_FAILURE() << "derivation succeeded";
    return SecretsError::internal("none");
  }
  std::filesystem::path dir_;
};

TEST_F(SealedSeedTest, MintsOnceAndDerivesTheSameKeyPerContext) {
  const SealedSeedMasterSource source(open_double);
  // A re-derivation never mints: without a seed it refuses and leaves none behind.
  const SecretsError absent = error_of(source, false);
  EXPECT_EQ(absent.kind(), SecretsError::Kind::HardwareKeyUnavailable);
  // rfind with start 0 can match only at the front, so a result of 0 means the detail begins with
  // this text; whatever follows it is left open.
  EXPECT_EQ(absent.detail().rfind("the hardware-sealed seed \"fenralens-secrets-seed\" is ABSENT "
                                  "and this derivation (context=secrets-store-master-v1) is a "
                                  "re-derivation",
                                  0),
            0u)
      << absent.detail();
  EXPECT_TRUE(HardwareDouble("fenra-persist-secrets", dir_ / "keyring").list_blobs().empty());

  // The store is empty here and create is true, so this call mints the seed that the calls below
  // depend on.
  const auto first = source.derive(kHardwareMasterContext, true);
  EXPECT_EQ(first.descriptor,
            "hardware-blob-storage seed=fenralens-secrets-seed context=secrets-store-master-v1");
  const auto again = source.derive(kHardwareMasterContext, true);
  const auto rederived = source.derive(kHardwareMasterContext, false);
  EXPECT_EQ(first.key, again.key);  // the seed was not replaced
  EXPECT_EQ(first.key, rederived.key);
  // The context takes part in the derivation: one seed yields unrelated keys for two contexts, and
  // the second needs no minting of its own.
  const auto other = source.derive("content-at-rest-master-v1", false);
  EXPECT_NE(first.key, other.key);
  EXPECT_EQ(other.descriptor,
            "hardware-blob-storage seed=fenralens-secrets-seed context=content-at-rest-master-v1");
}

TEST_F(SealedSeedTest, RefusesWithoutADataDirOrHardware) {
  struct Case {
    const char* data_dir;  // nullptr: unset
    SealedSeedMasterSource::OpenStorage open;
    std::string detail;
  };
  const std::string no_dir =
      "FENRA_DATA_DIR is not set \u2014 refusing to place hardware-key storage under a "
      "world-writable /tmp path; set FENRA_DATA_DIR to a process-private directory to enable "
      "hardware-backed secrets";
  const std::string no_hardware =
      "no hardware-backed secure storage on this platform (no TPM / Keystore / Secure Enclave)";
  // An empty variable is refused like an unset one. The word "set" is a marker that the loop swaps
  // for the real temporary directory.
  const Case cases[] = {
      {nullptr, open_double, no_dir},
      {"", open_double, no_dir},
      {"set", {}, no_hardware},  // this host's own selection: the software store
      {"set",
       [](std::string_view, const std::filesystem::path&)
           -> std::unique_ptr<keyring::SecureBlobStorage> { throw std::runtime_error("no tpm"); },
       "secure storage init failed: no tpm"},
  };
  for (const Case& c : cases) {
    if (c.data_dir == nullptr) {
      ::unsetenv("FENRA_DATA_DIR");
    } else {
      ::setenv("FENRA_DATA_DIR", std::string(c.data_dir) == "set" ? dir_.c_str() : "", 1);
    }
    const SealedSeedMasterSource source(c.open);
    // Permission to mint must not change the refusal, since the directory and the hardware are
    // settled before a seed is looked for.
    for (bool create : {true, false}) {
      const SecretsError error = error_of(source, create);
      EXPECT_EQ(error.kind(), SecretsError::Kind::HardwareKeyUnavailable);
      EXPECT_EQ(error.detail(), c.detail);
    }
  }
  // The software store never holds a seed: nothing was minted.
  EXPECT_FALSE(keyring::SoftwareSecureBlobStorage("fenra-persist-secrets", dir_ / "keyring")
                   .blob_exists("fenralens-secrets-seed"));
}

// The service adds the suffix the caller sees, and a recorded hardware row is derived again,
// never minted.
TEST_F(SealedSeedTest, ServiceKeepsTheSoftwareKeyWhenHardwareIsMissing) {
  // The null store is enough because this call needs just the hardware source, which is built
  // without an opener and so uses the platform's selection.
  const SecretsService service(nullptr, std::make_shared<SealedSeedMasterSource>());
  try {
    service.hardware_secrets_master_key(true);
    FAIL() << "derived";
  } catch (const SecretsError& error) {
    // The detail is the text the previous test expects from the source; here it is wrapped in the
    // kind's prefix and the service's suffix.
    EXPECT_EQ(std::string(error.what()),
              "hardware key path unavailable: no hardware-backed secure storage on this platform "
              "(no TPM / Keystore / Secure Enclave) \u2014 keeping the software master key");
  }
}

}  // namespace
}  // namespace fenra::engine::secrets::test
