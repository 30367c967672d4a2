/*
 * Checks which signer the factory picks and which log events it emits on the way. The TPM plugin
 * is tried first; if it is unavailable, the choice falls to the platform's key store signer or,
 * without one, to the software signer. Requiring hardware on a platform that has none fails before
 * the plugin is asked. Tests swap the platform part through SignerBackends and steer the plugin
 * with an environment variable or a TestPlugin, then judge the result by the signer's dynamic
 * type, the captured events and the files left in a temporary data directory.
 */
#include "fenra/keyring/signer_factory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/keyring/secure_enclave.hpp"
#include "fenra/keyring/tpm_signer.hpp"
#include "plugin/plugin_fixture.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::EventField;

// A keychain with no key that refuses nothing: the enclave signer is built without touching it.
class QuietKeychain final : public EnclaveKeychain {
 public:
  std::unique_ptr<Key> find_private_key(std::span<const std::uint8_t>) const override {
    return nullptr;
  }
  // Default results are enough here, because the tests look at which signer was built and how it
  // describes itself, not at its keys.
  PublicKeyResult copy_public_key(const Key&) const override { return {}; }
  SignResult create_signature(const Key&, std::span<const std::uint8_t>) const override {
    return {};
  }
  CreateResult create_enclave_key(std::span<const std::uint8_t>) const override { return {}; }
  int delete_private_key(std::span<const std::uint8_t>) const override { return 0; }
  void request_app_attest(std::span<const std::uint8_t>) const override {}
  CreateResult create_keychain_key(std::span<const std::uint8_t>) const override { return {}; }
  CryptResult ecies_encrypt(const Key&, std::span<const std::uint8_t>) const override { return {}; }
  CryptResult ecies_decrypt(const Key&, std::span<const std::uint8_t>) const override { return {}; }
};

// The factory's events, in order, with the debug line kept.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_level(base::log::Level::kDebug); }
  void TearDown() override { base::log::set_level(previous_level_); }

  // Filtering by target keeps events of other modules from shifting positions that the tests
  // index, such as factory_events()[1].
  std::vector<base::log::Event> factory_events() const {
    std::vector<base::log::Event> out;
    for (auto& e : capture_.events()) {
      if (e.target == "fenra_keyring::platform") out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> factory_messages() const {
    std::vector<std::string> out;
    for (const auto& e : factory_events()) out.push_back(e.message);
    return out;
  }
  // An empty optional means the message or the field is absent; a field logged without a value
  // gives "<no value>" instead, so the two cases stay apart. If a message occurs more than once,
  // the first event that has the field answers.
  std::optional<std::string> field(const std::string& message, const std::string& name) const {
    for (const auto& e : factory_events()) {
      if (e.message != message) continue;
      for (const auto& f : e.fields) {
        if (f.name == name) return f.value.value_or("<no value>");
      }
    }
    return std::nullopt;
  }

  // The macOS shape on this machine: a hardware key store whose signer is the enclave signer
  // over a keychain double.
  SignerBackends mac_like() const {
    // Just the capabilities and the platform function are replaced below; whatever else the
    // backends hold stays as on the host.
    SignerBackends backends = SignerBackends::for_this_platform();
    // Reporting hardware as present lets a call that requires it get past the check that stops it
    // on a software-only platform.
    backends.capabilities = {HardwareType::MacOsSecureEnclave, true};
    backends.platform = [](std::string_view alias, const std::filesystem::path&) {
      return std::unique_ptr<HardwareSigner>(std::make_unique<SecureEnclaveSigner>(
          std::string(alias), std::make_shared<QuietKeychain>()));
    };
    return backends;
  }

  // Read while the fixture is constructed, before SetUp changes the level; read later, it would
  // save kDebug and TearDown would restore the wrong one.
  base::log::Level previous_level_ = base::log::level();
  // Must stay above data_dir_, whose initializer reads this path.
  test::TempDir dir_;
  test::ScopedEnv data_dir_{"FENRA_DATA_DIR", dir_.path().c_str()};
  // With this path the plugin stage fails to load by default, whatever is installed on the
  // machine; tests that want a plugin construct a TestPlugin.
  test::ScopedEnv no_plugin_{"FENRA_TPM_PLUGIN", "/nonexistent/libfenra_tpm_plugin.so"};
  base::log::Capture capture_;
};

constexpr const char* kStart = "create_hardware_signer: starting";
constexpr const char* kTpmUnavailable =
    "TPM plugin signer unavailable, continuing signer selection";
constexpr const char* kDeclared = "create_hardware_signer: storage descriptor declared";

TEST_F(FactoryTest, RequiredHardwareOnAPlatformWithoutItFailsBeforeAnyPlugin) {
  FENRA_REQUIRE_TEST_PLUGINS();
  // A plugin is set up on purpose: the zero available_calls below then shows that the refusal came
  // first, not that there was nothing to ask.
  test::TestPlugin plugin;
  try {
    (void)create_hardware_signer("node", true);
    FAIL() << "created";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareNotAvailable);
    EXPECT_STREQ(e.what(),
                 "Hardware not available: Hardware security module required but not available");
  }
  EXPECT_EQ(plugin.state().available_calls, 0);
  // The start event alone: the failed call tried no signer and declared no descriptor.
  EXPECT_EQ(factory_messages(), std::vector<std::string>{kStart});
  EXPECT_EQ(factory_events()[0].fields, (std::vector<EventField>{{"hardware_type", "SoftwareOnly"},
                                                                 {"has_hardware", "false"},
                                                                 {"require_hardware", "true"}}));
  // A refused call must not leave a software key file behind.
  EXPECT_TRUE(test::names_in(dir_.path()).empty());
}

TEST_F(FactoryTest, WithoutAPluginTheSoftwareSignerIsChosenAndDeclared) {
  const auto signer = create_hardware_signer("node", false);
  ASSERT_NE(dynamic_cast<const SoftwareSigner*>(signer.get()), nullptr);
  const std::string key_path = (dir_ / "node.p256.key").string();
  EXPECT_TRUE(std::filesystem::exists(key_path));

  // Vectors compare position by position, so the plugin attempt must be logged before the software
  // choice and the descriptor last.
  EXPECT_EQ(
      factory_messages(),
      (std::vector<std::string>{kStart, kTpmUnavailable,
                                "Using software signer (no hardware security module)", kDeclared}));
  EXPECT_EQ(factory_events()[1].level, base::log::Level::kDebug);
  // The text after the final colon comes from the loader and varies by system, so just the prefix
  // is compared.
  EXPECT_EQ(field(kTpmUnavailable, "error")
                ->rfind("Operation not supported: fenra-tpm-plugin not loadable "
                        "(/nonexistent/libfenra_tpm_plugin.so): ",
                        0),
            0u);
  EXPECT_EQ(field("Using software signer (no hardware security module)", "key_dir"),
            dir_.path().string());
  EXPECT_EQ(factory_events()[3].fields,
            (std::vector<EventField>{{"alias", "node"},
                                     {"hardware_type", "SoftwareOnly"},
                                     {"descriptor", "SoftwareFile { path: \"" + key_path + "\" }"},
                                     {"is_hardware_backed", "false"},
                                     {"disk_path", key_path}}));
}

TEST_F(FactoryTest, AWorkingPluginGivesTheTpmSignerAndItsBlobIsReused) {
  FENRA_REQUIRE_TEST_PLUGINS();
  test::TestPlugin plugin;
  const std::string blob_path = (dir_ / "node.tpmplugin_signer").string();
  {
    // The inner scope ends this signer before the second creation below, which then has to start
    // from the blob on disk.
    const auto signer = create_hardware_signer("node", false);
    ASSERT_NE(dynamic_cast<const PluginTpmSigner*>(signer.get()), nullptr);
    EXPECT_EQ(factory_messages(),
              (std::vector<std::string>{
                  kStart, "Using fenra-tpm-plugin (dlopen) TPM signer for hardware security",
                  kDeclared}));
    EXPECT_EQ(factory_events()[2].fields,
              (std::vector<EventField>{
                  {"alias", "node"},
                  {"hardware_type", "TpmFirmware"},
                  {"descriptor", "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"" +
                                     blob_path + "\") }"},
                  {"is_hardware_backed", "true"},
                  {"disk_path", blob_path}}));
  }
  // The blob is the sole file, so no software key was made beside the TPM one.
  EXPECT_EQ(test::names_in(dir_.path()), std::vector<std::string>{"node.tpmplugin_signer"});
  EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_SIGNER_CREATE), 1);
  (void)create_hardware_signer("node", false);
  // The count stays at 1 after a second factory call, so the existing blob was loaded and not
  // replaced by a new key.
  EXPECT_EQ(plugin.calls(FENRA_TEST_TPM_SIGNER_CREATE), 1);
}

TEST_F(FactoryTest, PluginRefusalsAreLoggedAndSelectionGoesOn) {
  FENRA_REQUIRE_TEST_PLUGINS();
  test::TestPlugin plugin;
  // Each row breaks one condition: the first has ABI 3 but no usable device, the second has a
  // device but ABI 1, which lacks the signer path.
  const struct {
    std::uint32_t abi;
    int available;
    const char* error;
  } cases[] = {
      {3, 0, "Operation not supported: fenra-tpm-plugin reports no usable TPM device"},
      {1, 1, "Operation not supported: fenra-tpm-plugin has no signer path (ABI v1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // field() returns the first match, so without this the second row would read the first row's
    // error.
    capture_.clear();
    plugin.state().abi_version = c.abi;
    plugin.state().available = c.available;
    const auto signer = create_hardware_signer("node", false);
    EXPECT_NE(dynamic_cast<const SoftwareSigner*>(signer.get()), nullptr);
    EXPECT_EQ(field(kTpmUnavailable, "error"), c.error);
  }
}

TEST_F(FactoryTest, APlatformWithAKeyStoreFallsBackToItsSigner) {
  // Hardware is required and the plugin fails, yet the call succeeds: the platform's key store
  // meets the requirement as well as a TPM would.
  const auto signer = create_hardware_signer("node", true, mac_like());
  ASSERT_NE(dynamic_cast<const SecureEnclaveSigner*>(signer.get()), nullptr);
  EXPECT_EQ(factory_messages(),
            (std::vector<std::string>{kStart, kTpmUnavailable,
                                      "Using Secure Enclave signer on macOS", kDeclared}));
  // The enclave signer has no file, so disk_path is logged without a value and not left out.
  EXPECT_EQ(factory_events()[3].fields,
            (std::vector<EventField>{
                {"alias", "node"},
                {"hardware_type", "IosSecureEnclave"},
                {"descriptor", "Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }"},
                {"is_hardware_backed", "true"},
                {"disk_path", std::nullopt}}));
  EXPECT_TRUE(test::names_in(dir_.path()).empty());
}

TEST_F(FactoryTest, PlatformSignerFollowsTheCapabilities) {
  {
    const auto signer = create_platform_signer("node");
    EXPECT_NE(dynamic_cast<const SoftwareSigner*>(signer.get()), nullptr);
    // A single event and no kStart: on a platform without hardware this path does not go through
    // create_hardware_signer.
    EXPECT_EQ(factory_messages(),
              std::vector<std::string>{"Platform signer: detected capabilities"});
    EXPECT_EQ(field("Platform signer: detected capabilities", "has_hardware"), "false");
  }
  // The first call's event would otherwise stay at index 0 and push each later one up by one.
  capture_.clear();
  {
    const auto signer = create_platform_signer("node", mac_like());
    EXPECT_NE(dynamic_cast<const SecureEnclaveSigner*>(signer.get()), nullptr);
    const auto messages = factory_messages();
    // Guards the indexing below; events after the third are left open.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Platform signer: detected capabilities");
    EXPECT_EQ(messages[1], "Platform signer: attempting hardware signer (alias=node)");
    EXPECT_EQ(messages[2], kStart);
    // Even with hardware detected, the inner call does not insist on it.
    EXPECT_EQ(field(kStart, "require_hardware"), "false");
  }
  // The hardware choice's error reaches the caller unchanged.
  SignerBackends failing = mac_like();
  // The return type is spelled out because a lambda that just throws would deduce void, which does
  // not convert to the signer pointer.
  failing.platform = [](std::string_view,
                        const std::filesystem::path&) -> std::unique_ptr<HardwareSigner> {
    throw KeyringError::hardware_error("enclave gone");
  };
  try {
    (void)create_platform_signer("node", failing);
    FAIL() << "created";
  } catch (const KeyringError& e) {
    // A failing platform signer is not replaced by a software one; the caller sees the failure
    // itself.
    EXPECT_STREQ(e.what(), "Hardware security error: enclave gone");
  }
}

TEST_F(FactoryTest, SoftwareSignerFactoryUsesTheDefaultDirectoryWithoutLogging) {
  // No directory is passed, so the key goes where FENRA_DATA_DIR points, the fixture's temporary
  // directory.
  const auto signer = create_software_signer("node");
  EXPECT_NE(dynamic_cast<const SoftwareSigner*>(signer.get()), nullptr);
  EXPECT_EQ(signer->storage_descriptor(),
            (StorageDescriptor{StorageDescriptor::SoftwareFile{dir_ / "node.p256.key"}}));
  // The level is kDebug here, so even a debug event from the factory would show up.
  EXPECT_TRUE(factory_messages().empty());
}

}  // namespace
}  // namespace fenra::keyring
