// The signers of the node's self-describing records and the choice of the one that signs the
// self transport destination: the engine's node signer unless an installed pen is the node's
// key and the engine's own key is another one; every fallback and skip logged; and the
// delivery start's publication path, which asks for the signer only once there is a transport.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/self/self_publications.hpp"
#include "node/self/self_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/verify/transport_binding.hpp"
#include "server/tests/registered_key.hpp"

namespace fenra::server::boot {
namespace {

// Filters by target and keeps the order, so the checks below see the signer choice and the
// publication but no events logged under other targets.
std::vector<base::log::Event> compose_events(const base::log::Capture& capture) {
  std::vector<base::log::Event> out;
  for (auto& event : capture.events()) {
    if (event.target == "fenra_server::compose") out.push_back(std::move(event));
  }
  return out;
}

// Tells a missing field ("<absent>") from one that is there without a value (empty string).
std::string field(const base::log::Event& event, const std::string& name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value.value_or("");
  }
  return "<absent>";
}

// Copied into a vector so that it compares directly with FederationSigner::public_key().
std::vector<std::uint8_t> ed25519_of(const records::LocalSigner& signer) {
  const auto& key = signer.public_key();
  return {key.begin(), key.end()};
}

// The signer must have a post-quantum half, because the optional key is dereferenced unchecked;
// classical_node_ is therefore not for this helper.
std::vector<std::uint8_t> ml_dsa_of(const records::LocalSigner& signer) {
  return base::base64_decode(*signer.local_pqc_public_key_b64());
}

// Checks a fresh signature against the public keys that the same signer reports, so a signer whose
// keys and signatures do not belong together answers false. Signing stands outside the try block:
// a signer that throws fails the test instead of passing for a bad signature.
bool verifies(const verify::FederationSigner& signer, std::string_view text) {
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  const verify::HybridSignaturePair pair = signer.sign_hybrid(message);
  try {
    records::verify_hybrid_signature(message, pair.ed25519, pair.ml_dsa_65,
                                     base::base64_encode(signer.public_key()),
                                     base::base64_encode(signer.pqc_public_key()),
                                     records::HybridPolicy::strict(), std::nullopt);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

// Fills in just the two signers and leaves the other services at their defaults. Passing an
// identity without a post-quantum half gives an engine that cannot sign hybrid.
engine::EngineServices services_of(const engine::test::Identity& id) {
  engine::EngineServices services;
  services.local_signer = id.local;
  services.classical_signer = id.classical;
  return services;
}

// Two different keys, plus a variant of the first. node_ and classical_node_ are made from the
// same name and number, so they stand for the same node key, and they differ in whether a hybrid
// signature is possible.
class SelfSigners : public ::testing::Test {
 protected:
  engine::test::Identity node_ = engine::test::make_identity("self-signer-node", 71);
  engine::test::Identity other_ = engine::test::make_identity("self-signer-other", 73);
  // The node's own key without its post-quantum half: it answers no hybrid probe.
  engine::test::Identity classical_node_ =
      engine::test::make_identity("self-signer-node", 71, /*with_pqc=*/false);
  // Reads node_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  std::string node_key_id_ = engine::derive_key_id(*node_.local);
};

// Follows an engine signer from opening to signing, then the two ways it can fail: at the probe,
// where no signer comes into being, and after it, where sign_hybrid throws.
TEST_F(SelfSigners, TheEngineSelfSignerIsTheEnginesKeyAndSignsBothHalves) {
  const engine::EngineServices services = services_of(node_);
  const std::unique_ptr<ProbedSelfSigner> signer = open_engine_self_signer(services);
  EXPECT_EQ(signer->key_id(), engine::federation_key_id_of(services));
  EXPECT_EQ(signer->public_key(), ed25519_of(*node_.local));
  EXPECT_EQ(signer->pqc_public_key(), ml_dsa_of(*node_.local));
  EXPECT_TRUE(verifies(*signer, "a self record"));

  // An engine whose signer cannot sign never yields one.
  engine::EngineServices unsigned_services = services_of(classical_node_);
  try {
    open_engine_self_signer(unsigned_services);
    // Reached only if opening did not throw. ADD_FAILURE records the failure and throws nothing
    // itself, so the handler below does not hide it.
    ADD_FAILURE() << "opened an engine self-signer without a hybrid signer";
  } catch (const NodeError& error) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // what follows the prefix is the cause and may vary.
    EXPECT_EQ(error.chain_text().rfind("EngineSelfSigner: probe-sign to capture engine pubkeys", 0),
              0u)
        << error.chain_text();
  }

  // A signing failure after the probe carries the signer's name.
  int calls = 0;
  const ProbedSelfSigner failing_later("NodePenSelfSigner", node_key_id_,
                                       [&](std::span<const std::uint8_t> message) {
                                         // The probe in the constructor is call 0 and gets a real
                                         // signature; sign_hybrid below is call 1 and throws.
                                         // Throwing on call 0 would make the constructor fail,
                                         // outside the try block.
                                         if (calls++ > 0) throw std::runtime_error("pen unplugged");
                                         return node_.local->sign_hybrid(message);
                                       });
  try {
    failing_later.sign_hybrid(std::vector<std::uint8_t>{1, 2, 3});
    ADD_FAILURE() << "signed with a failing pen";
  } catch (const base::Error& error) {
    // The lambda threw a plain runtime_error, yet a base::Error arrives with the signer's name put
    // before the cause, so a log reader can tell which signer failed.
    EXPECT_NE(std::string(error.what()).find("NodePenSelfSigner sign_hybrid: pen unplugged"),
              std::string::npos)
        << error.what();
  }
}

TEST_F(SelfSigners, TheTransportDestinationSignerIsChosenByThePenAndTheEnginesKey) {
  struct Case {
    const char* name;
    const engine::test::Identity* engine_identity;
    // Null stands for a node with no pen installed.
    std::shared_ptr<const records::LocalSigner> pen;
    const engine::test::Identity* expected_keys;  // whose public keys the chosen signer has
    // Decides the expected id: node_key_id_ when the pen signs, otherwise the id of the engine's
    // federation key.
    bool pen_chosen;
    std::vector<std::string> warnings;
  };
  const std::string fallback =
      "node pen probe-sign failed \u2014 falling back to the engine signer";
  // The third and fifth rows use the same pen, which cannot sign hybrid. In the third the engine
  // already holds the node's key, so no warning appears, which shows the pen was not tried. In the
  // fifth the engine holds another key, so the pen is tried, its probe fails, and the engine signs
  // with the keys of other_ after one warning.
  const std::vector<Case> cases = {
      {"no pen", &node_, nullptr, &node_, false, {}},
      {"a pen of another key is ignored", &node_, other_.local, &node_, false, {}},
      {"the engine's own key is the node's: the pen is never probed",
       &node_,
       classical_node_.local,
       &node_,
       false,
       {}},
      {"the pen is the node's, the engine another key", &other_, node_.local, &node_, true, {}},
      {"a pen that cannot probe falls back to the engine",
       &other_,
       classical_node_.local,
       &other_,
       false,
       {fallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::EngineServices services = services_of(*c.engine_identity);
    base::log::Capture capture;
    const std::shared_ptr<const verify::FederationSigner> signer =
        transport_destination_signer(node_key_id_, services, c.pen);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->public_key(), ed25519_of(*c.expected_keys->local));
    EXPECT_EQ(std::string(signer->key_id()),
              c.pen_chosen ? node_key_id_ : engine::federation_key_id_of(services));
    EXPECT_TRUE(verifies(*signer, "a transport destination"));
    // Collects warnings alone, so an event of a lower level does not break a row. Comparing the
    // whole list catches an extra warning as well as a missing one.
    std::vector<std::string> warnings;
    for (const auto& event : compose_events(capture)) {
      if (event.level == base::log::Level::kWarn) warnings.push_back(event.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }

  // No engine signer to fall back to: skipped, saying why.
  const engine::EngineServices unsigned_services = services_of(classical_node_);
  base::log::Capture capture;
  // A null result is how the caller learns that there is nobody to sign; it is not an exception.
  EXPECT_EQ(transport_destination_signer(node_key_id_, unsigned_services, nullptr), nullptr);
  const auto events = compose_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message,
            "could not build the engine self-signer for the signed transport-destination "
            "\u2014 skipping");
  EXPECT_EQ(field(events[0], "key_id"), node_key_id_);
  EXPECT_NE(
      field(events[0], "error").find("EngineSelfSigner: probe-sign to capture engine pubkeys"),
      std::string::npos);
}

// The calls run from no transport, through a chooser without a signer, to a complete publication.
// The counter asked shows when the chooser is consulted.
TEST_F(SelfSigners, TheChosenSignerPublishesOnlyWhenThereIsATransport) {
  const std::shared_ptr<const federation::FederationDirectory> directory =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  const std::string key_id = test::register_key(directory, node_, "node");
  // The signer's id is derived from the key and the directory's id comes from registration. They
  // must agree, or the row would be attested by a key other than the one it is looked up under.
  ASSERT_EQ(key_id, node_key_id_);
  ReticulumTransportKeys transport;
  for (std::size_t i = 0; i < transport.public_keys.size(); ++i) {
    transport.public_keys[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  transport.destination = *verify::reticulum_destination_hash(
      "fenra", std::vector<std::string>{"edge"},
      std::span<const std::uint8_t, 32>(transport.public_keys.data(), 32),
      std::span<const std::uint8_t, 32>(transport.public_keys.data() + 32, 32));
  const engine::EngineServices services = services_of(node_);
  int asked = 0;
  // The engine's own key is the node's key here, so the choice needs no pen and ends with the
  // engine signer.
  const auto choose = [&] {
    ++asked;
    return transport_destination_signer(key_id, services, nullptr);
  };

  // Choosing a signer costs a probe signature, so without a transport the chooser must not be
  // called at all.
  publish_self_transport_destination(key_id, *directory, std::nullopt, choose);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(directory->list_signed_transport_destinations_for(key_id).empty());

  // A chooser that answers none ends the publication with nothing written.
  publish_self_transport_destination(key_id, *directory, transport, [] {
    return std::shared_ptr<const verify::FederationSigner>();
  });
  EXPECT_TRUE(directory->list_signed_transport_destinations_for(key_id).empty());

  base::log::Capture capture;
  publish_self_transport_destination(key_id, *directory, transport, choose);
  // Exactly one: the first call did not ask, and the second used a chooser of its own that does
  // not count.
  EXPECT_EQ(asked, 1);
  const auto events = compose_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  // "Inserted" also confirms that the two earlier calls left no row behind.
  EXPECT_EQ(field(events[0], "outcome"), "Inserted");
  const auto rows = directory->list_signed_transport_destinations_for(key_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attesting_key_id, key_id);
  EXPECT_EQ(rows[0].transport_destination.destination, base::hex_encode(transport.destination));
  EXPECT_TRUE(rows[0].signature.mldsa65_signature_base64.has_value());
}

}  // namespace
}  // namespace fenra::server::boot
