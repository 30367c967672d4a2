/*
 * Checks the C function that reports where a handle's signing key is stored: the JSON text, byte
 * count, return codes and log messages it produces. Each case swaps the handle's platform signer
 * for a wrapper reporting a chosen descriptor, then calls the function through the C interface.
 * Log messages reach the tests through a plain function callback, so they are gathered in globals
 * under a mutex. Both tests install that callback before their first call and remove it at the
 * end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "ffi_test_support.hpp"
#include "handle.hpp"

namespace fenra::verify_ffi::test {
namespace {

using keyring::StorageDescriptor;

// The handle's own platform signer in every respect but where it says its key lives.
class DescribedSigner : public keyring::HardwareSigner {
 public:
  DescribedSigner(std::shared_ptr<const keyring::HardwareSigner> inner, StorageDescriptor d)
      : inner_(std::move(inner)), descriptor_(std::move(d)) {}
  keyring::ClassicalAlgorithm algorithm() const override { return inner_->algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
  keyring::Bytes public_key() const override { return inner_->public_key(); }
  keyring::Bytes sign(std::span<const std::uint8_t> m) const override { return inner_->sign(m); }
  keyring::PlatformAttestation attestation() const override { return inner_->attestation(); }
  void generate_key(const keyring::KeyGenOptions& o) const override { inner_->generate_key(o); }
  bool has_key(std::string_view a) const override { return inner_->has_key(a); }
  void delete_key(std::string_view a) const override { inner_->delete_key(a); }
  std::string_view key_id() const noexcept override { return inner_->key_id(); }
  // The one answer not forwarded to the inner signer, so a test can present any storage kind
  // regardless of the machine it runs on.
  StorageDescriptor storage_descriptor() const override { return descriptor_; }

 private:
  // Shared ownership keeps the original signer alive once the handle's own pointer is replaced by
  // the wrapper.
  std::shared_ptr<const keyring::HardwareSigner> inner_;
  StorageDescriptor descriptor_;
};

std::mutex lines_mutex;
// Nothing clears this list, so entries from one test stay visible to a later one in the same
// process.
std::vector<std::pair<std::uint32_t, std::string>> lines;
void keep(std::uint32_t level, const char*, const char* message) {
  std::lock_guard lock(lines_mutex);
  // Copies the text into a string, so the entry doesn't depend on the caller's buffer after the
  // callback returns.
  lines.emplace_back(level, message);
}
bool logged(std::uint32_t level, const std::string& message) {
  std::lock_guard lock(lines_mutex);
  for (const auto& [l, m] : lines) {
    if (l == level && m == message) return true;
  }
  return false;
}

// The handle must really point to a VerifyHandle, as the cast is unchecked. Repeated calls nest
// wrappers around one another, and the outermost, latest descriptor is the one reported.
void describe(void* handle, StorageDescriptor d) {
  auto& record = *static_cast<VerifyHandle*>(handle);
  record.platform_signer = std::make_shared<DescribedSigner>(record.platform_signer, std::move(d));
}

TEST(SignerStorageDescriptor, ReturnsTheSignersDescriptorAsCompactJsonOfExactLength) {
  TempHome home;
  Handle handle;
  fenra_verify_set_log_callback(keep);
  struct Case {
    StorageDescriptor descriptor;
    std::string json;
  };
  // The comparison is on text, so key order and the absence of spaces count. A missing blob path
  // must still appear, as null.
  const std::vector<Case> cases = {
      {{StorageDescriptor::Hardware{keyring::HardwareType::MacOsSecureEnclave, std::nullopt}},
       R"({"kind":"hardware","hardware_type":"MacOsSecureEnclave","blob_path":null})"},
      {{StorageDescriptor::Hardware{keyring::HardwareType::TpmDiscrete, "/var/k/blob"}},
       R"({"kind":"hardware","hardware_type":"TpmDiscrete","blob_path":"/var/k/blob"})"},
      {{StorageDescriptor::SoftwareFile{"/home/ü/key"}},
       R"({"kind":"software_file","path":"/home/ü/key"})"},
      {{StorageDescriptor::SoftwareOsKeyring{"secret-service", keyring::KeyringScope::System}},
       R"({"kind":"software_os_keyring","backend":"secret-service","scope":"system"})"},
      {{StorageDescriptor::InMemory{}}, R"({"kind":"in_memory"})"},
  };
  for (const Case& c : cases) {
    describe(handle.h, c.descriptor);
    Buffer out;
    ASSERT_EQ(fenra_verify_signer_storage_descriptor(handle.h, &out.data, &out.size), 0);
    EXPECT_EQ(out.text(), c.json);
    // The size is in bytes and leaves out any terminator: {"kind":"in_memory"} gives 20, the
    // json_len expected in the log below.
    EXPECT_EQ(out.size, c.json.size());
  }
  EXPECT_TRUE(logged(3,
                     "fenra_verify_signer_storage_descriptor: returning descriptor, "
                     "descriptor={\"kind\":\"in_memory\"}, json_len=20"));
  fenra_verify_set_log_callback(nullptr);
}

TEST(SignerStorageDescriptor, RefusesNullArgumentsAndPathsThatAreNotUtf8) {
  TempHome home;
  Handle handle;
  fenra_verify_set_log_callback(keep);
  Buffer out;
  EXPECT_EQ(fenra_verify_signer_storage_descriptor(nullptr, &out.data, &out.size), -1);
  EXPECT_EQ(fenra_verify_signer_storage_descriptor(handle.h, nullptr, &out.size), -1);
  EXPECT_EQ(fenra_verify_signer_storage_descriptor(handle.h, &out.data, nullptr), -1);
  EXPECT_TRUE(logged(1, "fenra_verify_signer_storage_descriptor: invalid arguments"));

  // Both paths are malformed UTF-8: 0xFF can't occur in it, and 0xC3 needs a continuation byte but
  // is followed by 'b'. The second literal must stay split, because 'b' is a hex digit and would
  // otherwise join the escape.
  for (const StorageDescriptor& bad :
       {StorageDescriptor{StorageDescriptor::SoftwareFile{"/tmp/\xFF"
                                                          "key"}},
        StorageDescriptor{StorageDescriptor::Hardware{keyring::HardwareType::TpmFirmware,
                                                      "/tmp/\xC3"
                                                      "blob"}}}) {
    describe(handle.h, bad);
    EXPECT_EQ(fenra_verify_signer_storage_descriptor(handle.h, &out.data, &out.size), -99);
    EXPECT_EQ(out.data, nullptr) << "nothing is handed out on failure";
  }
  EXPECT_TRUE(logged(1,
                     "Failed to serialize storage descriptor: path contains invalid UTF-8 "
                     "characters"));
  fenra_verify_set_log_callback(nullptr);
}

}  // namespace
}  // namespace fenra::verify_ffi::test
