// The edge configuration's per-mode presets and the build of an Edge from the engine's parts.

#include "fenra/edge/assembly/edge_assembly.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/assembly/local_classical_signer.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge {
namespace {

using assembly::InitRefusal;

TEST(EdgeAssembly, PresetsByModeAndTheOptionsThatReplaceThem) {
  // The disk budgets are 256 GiB for the proxy (256 x 1024^3 = 274877906944) and 1 TiB for the
  // server. The client gets 0, and only the server has a recursion depth above 0.
  const struct {
    AgentMode mode;
    std::uint64_t disk;
    std::uint8_t depth;
    std::uint32_t capacity;
    bool flag;
  } cases[] = {
      {AgentMode::Client, 0, 0, 256, false},
      {AgentMode::Proxy, 274877906944ULL, 0, 4096, true},
      {AgentMode::Server, 1099511627776ULL, 1, 65536, true},
  };
  for (const auto& c : cases) {
    assembly::EarlyChecks checks;
    checks.agent_mode = c.mode;
    // The policy is set in the early checks and must reach the configuration unchanged, whatever
    // the mode; 9 seconds is simply a value to recognise.
    checks.hybrid_policy = records::HybridPolicy::soft_freshness(std::chrono::seconds(9));
    assembly::AgentPresets presets;
    // One call gives two results: the configuration is returned, and the mode's presets are
    // written into the last argument.
    const EdgeConfig config = assembly::edge_config_for(checks, {}, presets);
    EXPECT_EQ(config.agent_mode, c.mode);
    EXPECT_EQ(config.hybrid_policy.kind, records::HybridPolicy::Kind::SoftFreshness);
    EXPECT_EQ(config.hybrid_policy.window, std::chrono::seconds(9));
    EXPECT_EQ(presets.disk_budget_bytes, c.disk);
    EXPECT_EQ(presets.trust_recursion_depth, c.depth);
    EXPECT_EQ(presets.capacity, c.capacity);
    EXPECT_EQ(presets.mode_flag, c.flag);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "edge-".
    EXPECT_EQ(config.instance_label.rfind("edge-", 0), 0u);
  }
  assembly::InitOptions options;
  // An explicit 0 counts as a given option, not as an unset one. The server presets of 1 TiB and
  // depth 1 must therefore both become 0.
  options.disk_budget_bytes = 0;
  options.trust_recursion_depth = 0;
  assembly::EarlyChecks server;
  server.agent_mode = AgentMode::Server;
  assembly::AgentPresets presets;
  (void)assembly::edge_config_for(server, options, presets);
  EXPECT_EQ(presets.disk_budget_bytes, 0u);
  EXPECT_EQ(presets.trust_recursion_depth, 0u);
  // Each configuration has an instance label of its own.
  assembly::AgentPresets ignored;
  EXPECT_NE(assembly::edge_config_for(server, {}, ignored).instance_label,
            assembly::edge_config_for(server, {}, ignored).instance_label);
}

TEST(EdgeAssembly, BuildsAnEdgeOverTheEngineParts) {
  auto store = testing::open_store(testing::Backend::Sqlite);
  const testing::Node node = testing::make_node(31, *store->directory);
  auto transport = std::make_shared<testing::InProcessTransport>("in-process");
  assembly::EdgeParts parts;
  parts.directory = store->directory;
  parts.queue = store->queue;
  parts.author_signer = node.signer;
  parts.transports = {transport};
  // The defaults are taken first and only the mode is changed, so that the check on the built
  // edge's mode shows that this configuration was used.
  parts.config = EdgeConfig::defaults();
  parts.config.agent_mode = AgentMode::Server;
  const Edge edge = assembly::build_edge(parts);
  EXPECT_EQ(edge.local_key_id(), node.key_id);
  EXPECT_EQ(edge.config().agent_mode, AgentMode::Server);
  // An assertion rather than an expectation, because the next line indexes the first transport and
  // must not run on an empty list.
  ASSERT_EQ(edge.transports().size(), 1u);
  EXPECT_EQ(edge.transports()[0]->transport_id(), "in-process");
  // Compares pointers: the edge has to hold the very signer it was given, not an equal one.
  EXPECT_EQ(edge.signers().signer, node.signer);
  EXPECT_EQ(edge.trust_scoring(), nullptr);

  // Without a transport the builder's refusal carries the step's prefix.
  parts.transports.clear();
  // The same parts built an edge above, so the missing transport is the only possible cause of the
  // refusal.
  try {
    (void)assembly::build_edge(parts);
    ADD_FAILURE() << "built without a transport";
  } catch (const InitRefusal& e) {
    EXPECT_EQ(e.kind(), InitRefusal::Kind::Runtime);
    // "Edge::build: " is the step's prefix and the rest is the builder's own text. Comparing the
    // whole string fixes both.
    EXPECT_EQ(std::string(e.what()), "Edge::build: config error: no transport configured");
  }
}

TEST(EdgeAssembly, AnAliasNamedSignerTakesTheFederationKeyIdItsKeyDerives) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  // A constant seed gives the same key pair, and so the same derived key id, on each run.
  const auto signer = records::LocalSigner::from_hardware(
      "node", std::nullopt,
      std::make_shared<const keyring::Ed25519SoftwareSigner>(
          keyring::Ed25519SoftwareSigner::new_with_seed(seed, "node")),
      nullptr);
  // The id is derived from the alias and the public key together, which is how the renaming can
  // tell a matching id from a foreign one.
  const std::string federation = records::format_key_id("node", signer->public_key());
  const auto named = assembly::federation_named(signer, federation);
  EXPECT_EQ(named->key_id(), federation);
  EXPECT_EQ(named->public_key(), signer->public_key());
  const std::array<std::uint8_t, 3> message{1, 2, 3};
  // Renaming must not change the key: a signature made by the renamed signer verifies under the
  // public key it reports.
  EXPECT_TRUE(crypto::ed25519_verify(named->public_key(), message, named->sign_classical(message)));
  // An id the alias and key do not derive, or a signer already so named, changes nothing.
  EXPECT_EQ(assembly::federation_named(signer, "node-aaaaaaaaaa"), signer);
  // These checks compare shared pointers, so "changes nothing" means that the same object comes
  // back, not a copy with the same name.
  EXPECT_EQ(assembly::federation_named(named, federation), named);
  EXPECT_EQ(assembly::federation_named(signer, ""), signer);
}

// The classical signer the edge hands its transports answers as the engine's own signer does:
// it signs with the local key and refuses key management and platform attestation, so no part
// reads an attestation or a key inventory off the node's identity.
TEST(EdgeAssembly, TheClassicalSignerSignsAndRefusesWhatTheLocalIdentityCannotAnswer) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  const auto local = records::LocalSigner::from_hardware(
      "node", std::nullopt,
      std::make_shared<const keyring::Ed25519SoftwareSigner>(
          keyring::Ed25519SoftwareSigner::new_with_seed(seed, "node")),
      nullptr);
  const auto classical = assembly::classical_signer_of(local);
  EXPECT_EQ(classical->key_id(), "node");
  EXPECT_EQ(classical->hardware_type(), keyring::HardwareType::SoftwareOnly);
  const std::array<std::uint8_t, 3> message{7, 8, 9};
  // The signature is checked against the key of the local signer, not against one reported by the
  // wrapper, which proves that the local key did the signing.
  const keyring::Bytes signature = classical->sign(message);
  EXPECT_TRUE(crypto::ed25519_verify(local->public_key(), message, signature));
  // Each call is wrapped in a function object so that both go through the same check. The key
  // asked about is the signer's own id: even that question is refused rather than answered.
  for (const auto& refused : {std::function<void()>([&] { (void)classical->attestation(); }),
                              std::function<void()>([&] { (void)classical->has_key("node"); })}) {
    try {
      refused();
      // Reached only when the call returned normally. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "not refused";
    } catch (const keyring::KeyringError& e) {
      EXPECT_EQ(e.kind(), keyring::KeyringError::Kind::NotSupported);
    }
  }
}

}  // namespace
}  // namespace fenra::edge
