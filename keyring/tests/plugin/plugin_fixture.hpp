#pragma once

// What the TPM plug-in tests share: the built test plug-ins, a second handle on the one the
// keyring loads (to turn its knobs and read its counters), environment overrides, and ECDSA
// verification of the plug-in's DER signatures.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/testing/scoped_env.hpp"
#include "test_tpm_plugin.h"

namespace fenra::keyring::test {

enum class PluginBuild { Full, NoAbiVersion, NoUnseal, NoSignerSign, NoEkCertificate };

// The built plug-in's path; null when this test binary was built without the plug-ins.
inline const char* plugin_path(PluginBuild build) {
#if defined(FENRA_TEST_TPM_PLUGIN)
  switch (build) {
    case PluginBuild::Full:
      return FENRA_TEST_TPM_PLUGIN;
    case PluginBuild::NoAbiVersion:
      return FENRA_TEST_TPM_PLUGIN_NO_ABI_VERSION;
    case PluginBuild::NoUnseal:
      return FENRA_TEST_TPM_PLUGIN_NO_UNSEAL;
    case PluginBuild::NoSignerSign:
      return FENRA_TEST_TPM_PLUGIN_NO_SIGNER_SIGN;
    case PluginBuild::NoEkCertificate:
      return FENRA_TEST_TPM_PLUGIN_NO_EK_CERTIFICATE;
  }
#endif
  (void)build;
  return nullptr;
}

using test_support::ScopedEnv;

// Keeps the plug-in file open beside the keyring's own handle, so both reach one copy of it,
// and points FENRA_TPM_PLUGIN at it. Knobs start at their defaults, counters at zero.
class TestPlugin {
 public:
  explicit TestPlugin(PluginBuild build = PluginBuild::Full)
      : path_(plugin_path(build)), env_(kEnv, path_) {
    if (path_ == nullptr) {
      ADD_FAILURE() << "the test TPM plug-ins were not built";
      return;
    }
    handle_ = ::dlopen(path_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "cannot open " << path_ << ": " << ::dlerror();
      return;
    }
    using StateFn = fenra_test_tpm_state* (*)();
    using ResetFn = void (*)();
    state_ = reinterpret_cast<StateFn>(::dlsym(handle_, "fenra_test_tpm_get_state"))();
    reinterpret_cast<ResetFn>(::dlsym(handle_, "fenra_test_tpm_reset"))();
  }
  ~TestPlugin() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  TestPlugin(const TestPlugin&) = delete;
  TestPlugin& operator=(const TestPlugin&) = delete;

  fenra_test_tpm_state& state() { return *state_; }
  int calls(fenra_test_tpm_op op) const { return state_->calls[op]; }
  const char* path() const { return path_; }

 private:
  static constexpr const char* kEnv = "FENRA_TPM_PLUGIN";
  const char* path_;
  ScopedEnv env_;
  void* handle_ = nullptr;
  fenra_test_tpm_state* state_ = nullptr;
};

// Skips the calling test when the plug-ins were not built into this binary.
#define FENRA_REQUIRE_TEST_PLUGINS()                                                      \
  do {                                                                                    \
    if (::fenra::keyring::test::plugin_path(::fenra::keyring::test::PluginBuild::Full) == \
        nullptr) {                                                                        \
      GTEST_SKIP() << "keyring_tests was built without the test TPM plug-ins";            \
    }                                                                                     \
  } while (false)

// Whether `signature` (DER, or raw r || s when `raw` is set) is a valid ECDSA P-256 / SHA-256
// signature of `message` under the 65-byte uncompressed `public_key`, checked by OpenSSL.
inline bool p256_verifies(std::span<const std::uint8_t> public_key,
                          std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature, bool raw = false) {
  std::vector<std::uint8_t> der(signature.begin(), signature.end());
  if (raw) {
    if (signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    if (len <= 0) return false;
    der.assign(out, out + len);
    OPENSSL_free(out);
  }

  char group[] = "prime256v1";
  std::vector<std::uint8_t> point(public_key.begin(), public_key.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool built = from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
                     EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  if (!built) return false;

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace fenra::keyring::test
