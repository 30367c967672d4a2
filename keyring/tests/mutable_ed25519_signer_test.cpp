#include "fenra/keyring/mutable_ed25519_signer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fenra/keyring/error.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring::test {
namespace {

// The environment a signer reads, pointed into a temporary directory for one test.
struct Env {
  TempDir dir;
  Env() {
    ::setenv("FENRA_DATA_DIR", dir.path().c_str(), 1);
    ::unsetenv("FENRA_KEY_PATH");
  }
  ~Env() {
    ::unsetenv("FENRA_DATA_DIR");
    ::unsetenv("FENRA_KEY_PATH");
  }
};

const Bytes kSeed(32, 0x11);

TEST(MutableEd25519Signer, KeyFileLocationFollowsTheEnvironment) {
  Env env;
  {
    MutableEd25519Signer signer("agent_signing");
    signer.import_key(kSeed);
    EXPECT_TRUE(std::filesystem::exists(env.dir.path() / "agent_signing.key"));
    EXPECT_EQ(signer.storage_path(), env.dir.path() / "agent_signing.key");
  }
  const auto explicit_path = env.dir.path() / "elsewhere" / "device.bin";
  ::setenv("FENRA_KEY_PATH", explicit_path.c_str(), 1);
  MutableEd25519Signer signer("agent_signing");
  EXPECT_FALSE(signer.has_key());  // the FENRA_DATA_DIR file is not consulted
  signer.import_key(kSeed);
  EXPECT_EQ(std::filesystem::file_size(explicit_path), 32u);
  const std::string diagnostics = signer.diagnostics();
  EXPECT_NE(diagnostics.find("- storage_path: Some(\"" + explicit_path.string() + "\")\n"),
            std::string::npos);
  EXPECT_TRUE(
      diagnostics.ends_with("\n- FENRA_DATA_DIR: Some(\"" + env.dir.path().string() + "\")"))
      << diagnostics;
  EXPECT_NE(diagnostics.find("- hardware_backed: false - DISABLED (software-only)\n"),
            std::string::npos);
}

TEST(MutableEd25519Signer, AKeyFileOfTheWrongSizeIsRefusedAndKept) {
  Env env;
  const auto path = env.dir.path() / "agent_signing.key";
  { std::ofstream(path, std::ios::binary) << std::string(31, 'x'); }
  MutableEd25519Signer signer("agent_signing");
  EXPECT_FALSE(signer.has_key());
  EXPECT_EQ(std::filesystem::file_size(path), 31u);
  try {
    signer.import_key(Bytes(16, 1));
    FAIL() << "a 16-byte key was taken";
  } catch (const KeyringError& error) {
    EXPECT_STREQ(error.what(), "Invalid key: Ed25519 key must be 32 bytes, got 16 bytes");
  }
  EXPECT_EQ(std::filesystem::file_size(path), 31u);
}

TEST(MutableEd25519Signer, ClearDropsTheKeyAndItsFile) {
  Env env;
  MutableEd25519Signer signer("agent_signing");
  signer.clear_key();  // empty: nothing to delete, still fine
  signer.import_key(kSeed);
  ASSERT_TRUE(signer.get_seed().has_value());
  EXPECT_EQ(*signer.get_seed(), kSeed);
  signer.clear_key();
  EXPECT_FALSE(signer.has_key());
  EXPECT_FALSE(signer.get_public_key().has_value());
  EXPECT_FALSE(std::filesystem::exists(env.dir.path() / "agent_signing.key"));
  try {
    signer.sign(kSeed);
    FAIL() << "signed without a key";
  } catch (const KeyringError& error) {
    EXPECT_EQ(error.kind(), KeyringError::Kind::KeyNotFound);
    EXPECT_STREQ(error.what(), "Key not found: agent_signing");
  }
}

}  // namespace
}  // namespace fenra::keyring::test
