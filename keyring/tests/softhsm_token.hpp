#pragma once

// A real SoftHSM2 token for the PKCS#11 tests, made once per test process in a temporary
// directory of its own (SOFTHSM2_CONF points there) with softhsm2-util and pkcs11-tool as
// separate processes, so the module this process loads is initialised only by the code under
// test. Tests skip when SoftHSM2 or the tools are not installed.
//
// Objects on the token (label, CKA_ID):
//   fenra-ed     01  Ed25519 key pair
//   fenra-p256   02  P-256 key pair
//   fenra-rsa    03  RSA-1024 key pair
//   fenra-p384   04  P-384 key pair
//   fenra-orphan 05  Ed25519 private key whose public key was deleted
//   fenra-ed2    06  a second Ed25519 key pair (another token's key, for the wrap tests)

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace fenra::keyring::test {

class SoftHsmToken {
 public:
  static constexpr const char* kPin = "1234";
  static constexpr const char* kLabel = "fenra-test";

  // The process's token, or none when SoftHSM2 is absent or setting it up failed (`error` says
  // which; `installed` tells a failed setup, which is a test failure, from a missing package).
  static const SoftHsmToken* get(std::string* error, bool* installed) {
    static SoftHsmToken token;
    *installed = token.installed_;
    if (!token.ready_) {
      *error = token.error_;
      return nullptr;
    }
    return &token;
  }

  const std::filesystem::path& module() const { return module_; }

 private:
  SoftHsmToken() {
    for (const char* candidate :
         {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
          "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so",
          "/usr/local/lib/softhsm/libsofthsm2.so", "/opt/homebrew/lib/softhsm/libsofthsm2.so"}) {
      if (std::filesystem::exists(candidate)) {
        module_ = candidate;
        break;
      }
    }
    if (module_.empty() ||
        std::system("command -v softhsm2-util pkcs11-tool >/dev/null 2>&1") != 0) {
      error_ = "softhsm2 (module, softhsm2-util, pkcs11-tool) not installed";
      return;
    }
    installed_ = true;
    std::filesystem::create_directories(dir_ / "tokens");
    {
      std::ofstream conf(dir_ / "softhsm2.conf");
      conf << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
           << "objectstore.backend = file\nlog.level = ERROR\n";
    }
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    const std::string tool = "pkcs11-tool --module '" + module_.string() + "' --token-label " +
                             kLabel + " --login --pin " + kPin + " ";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string steps[] = {
        std::string("softhsm2-util --init-token --free --label ") + kLabel +
            " --so-pin 0000 --pin " + kPin + quiet,
        tool + "--keypairgen --key-type EC:edwards25519 --label fenra-ed --id 01" + quiet,
        tool + "--keypairgen --key-type EC:prime256v1 --label fenra-p256 --id 02" + quiet,
        tool + "--keypairgen --key-type rsa:1024 --label fenra-rsa --id 03" + quiet,
        tool + "--keypairgen --key-type EC:secp384r1 --label fenra-p384 --id 04" + quiet,
        tool + "--keypairgen --key-type EC:edwards25519 --label fenra-orphan --id 05" + quiet,
        tool + "--delete-object --type pubkey --id 05" + quiet,
        tool + "--keypairgen --key-type EC:edwards25519 --label fenra-ed2 --id 06" + quiet,
    };
    for (const auto& step : steps) {
      if (std::system(step.c_str()) != 0) {
        error_ = "token setup failed: " + step;
        return;
      }
    }
    ready_ = true;
  }

  TempDir dir_;
  std::filesystem::path module_;
  std::string error_;
  bool installed_ = false;
  bool ready_ = false;
};

// Skips the test when SoftHSM2 is not installed; fails it when the token could not be made.
#define FENRA_REQUIRE_SOFTHSM(token_var)                                               \
  std::string softhsm_error_;                                                          \
  bool softhsm_installed_ = false;                                                     \
  const auto* token_var =                                                              \
      ::fenra::keyring::test::SoftHsmToken::get(&softhsm_error_, &softhsm_installed_); \
  if (token_var == nullptr && softhsm_installed_) FAIL() << softhsm_error_;            \
  if (token_var == nullptr) GTEST_SKIP() << softhsm_error_

}  // namespace fenra::keyring::test
