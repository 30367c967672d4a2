/*
 * Checks three steps that lead from a node's signers to its key id: which rows the id lets a
 * caller see, how the id and post-quantum signer are chosen, and when an empty directory slot is
 * filled with the id. A scripted classical signer supplies key bytes of a chosen length and counts
 * reads, so a test can prove that a path never touched the key. For the slot tests, a fixture
 * hands one directory to the code both as the slot it reads and as the target of its setter, so a
 * second call sees what the first one wrote.
 */
#include "fenra/engine/federation_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

using keyring::Bytes;

// A classical signer of a chosen custody whose key a test sets; counts its key reads.
class ScriptedSigner final : public keyring::HardwareSigner {
 public:
  ScriptedSigner(keyring::HardwareType type, Bytes key) : type_(type), key_(std::move(key)) {}

  int key_reads() const { return key_reads_; }

  keyring::ClassicalAlgorithm algorithm() const override {
    return keyring::ClassicalAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override { return type_; }
  Bytes public_key() const override {
    ++key_reads_;
    return key_;
  }
  Bytes sign(std::span<const std::uint8_t>) const override { return Bytes(64, 0); }
  keyring::PlatformAttestation attestation() const override {
    return keyring::SoftwareAttestation{"scripted", "memory", "SOFTWARE_ONLY: scripted"};
  }
  void generate_key(const keyring::KeyGenOptions&) const override {}
  bool has_key(std::string_view) const override { return true; }
  void delete_key(std::string_view) const override {}
  std::string_view key_id() const noexcept override { return "fenra-node"; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }

 private:
  keyring::HardwareType type_;
  Bytes key_;
  // Mutable because public_key() is const, as the interface demands, yet has to count. The counter
  // goes up before the key is returned, so a read whose bytes are later rejected counts too.
  mutable std::atomic<int> key_reads_{0};
};

constexpr auto kSoftware = keyring::HardwareType::SoftwareOnly;
// SHA-256 of 32 bytes 0x11, base32, first ten characters, lower-cased.
constexpr std::string_view kNodeKeyId = "fenra-node-alketiy7xm";

// With the default length the key is the one kNodeKeyId was computed from. Any other length keeps
// the same byte but is not an Ed25519 key, which drives the failure tests.
std::shared_ptr<ScriptedSigner> signer(keyring::HardwareType type = kSoftware,
                                       std::size_t key_length = 32) {
  return std::make_shared<ScriptedSigner>(type, Bytes(key_length, 0x11));
}

TEST(LocalTierVisible, LocalRowsOnlyToTheirOwnAttester) {
  struct Case {
    std::optional<std::string_view> node_key_id;
    std::string_view tier;
    std::string_view attester;
    bool visible;
  };
  // A node without a key id sees no local row, even one whose attester looks plausible, and key
  // ids compare by exact case: node-A is not node-a. Rows of another tier are visible whoever
  // attested them.
  const Case cases[] = {
      {"node-a", "local", "node-a", true},      {"node-a", "local", "node-b", false},
      {std::nullopt, "local", "node-a", false}, {"node-a", "local", "node-A", false},
      {"node-a", "federation", "node-b", true}, {std::nullopt, "federation", "node-b", true},
      {std::nullopt, "Local", "node-b", true},  // only the exact word is the local tier
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + "/" + std::string(c.attester));
    EXPECT_EQ(local_tier_visible(c.node_key_id, c.tier, c.attester), c.visible);
  }
}

TEST(LocalAttesterIdentity, CarriesThePostQuantumSignerOnlyWhenTheNodeHoldsOne) {
  const auto classical = signer();
  const auto pqc = std::make_shared<keyring::MlDsa65SoftwareSigner>(
      keyring::MlDsa65SoftwareSigner::from_bytes(std::array<std::uint8_t, 32>{}, "pqc"));
  const auto hybrid = records::LocalSigner::from_hardware("fenra-node", "pqc", classical, pqc);
  const auto classical_only =
      records::LocalSigner::from_hardware("fenra-node", std::nullopt, classical, nullptr);

  const LocalAttesterIdentity with = local_attester_identity({nullptr, hybrid, classical});
  EXPECT_EQ(with.key_id, kNodeKeyId);
  EXPECT_EQ(with.pqc_signer, hybrid);
  EXPECT_EQ(local_attester_identity({nullptr, classical_only, classical}).pqc_signer, nullptr);
  // With no local signer at all, the id still comes out the same, because it is derived from the
  // classical signer; just the post-quantum signer is absent.
  const LocalAttesterIdentity shared = local_attester_identity({nullptr, nullptr, classical});
  EXPECT_EQ(shared.key_id, kNodeKeyId);
  EXPECT_EQ(shared.pqc_signer, nullptr);

  // The hybrid signer was built over a good 32-byte key, so this failure shows that the id is read
  // from the classical signer passed beside it.
  try {
    local_attester_identity({nullptr, hybrid, signer(kSoftware, 64)});
    ADD_FAILURE() << "a 64-byte key gave an identity";
  } catch (const LocalAttesterError& e) {
    // rfind with position 0 matches at the start alone, so this is a prefix test and text after
    // the prefix is free to change.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "local derived key id: classical (Ed25519) sign: federation_key_id_of: signer "
                  "public_key is 64 bytes, not a 32-byte Ed25519 key",
                  0),
              0u)
        << e.what();
  }
}

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

// The store's slot as the directory reads it and the setter writes it.
class SlotDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  // Returns a copy made under the lock, so the caller holds no reference into the slot.
  std::optional<std::string> node_key_id() const override {
    std::lock_guard lock(mutex_);
    return slot_;
  }
  void set(const std::string& key_id) {
    std::lock_guard lock(mutex_);
    slot_ = key_id;
    ++sets_;
  }
  int sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  mutable std::mutex mutex_;  // guards slot_ and sets_
  std::optional<std::string> slot_;
  int sets_ = 0;
};

// Debug level is needed because the hardware-key path reports itself with a DEBUG line that the
// tests compare. The previous level is read by a member initializer, which runs before the
// constructor body changes it, and the destructor puts it back for later tests.
struct SlotFixture {
  explicit SlotFixture(std::shared_ptr<ScriptedSigner> s) : classical(std::move(s)) {
    base::log::set_level(base::log::Level::kDebug);
  }
  ~SlotFixture() { base::log::set_level(previous_level); }

  void ensure() {
    ensure_node_key_id({directory, nullptr, classical},
                       [this](const std::string& key_id) { directory->set(key_id); });
  }

  base::log::Level previous_level = base::log::level();
  std::shared_ptr<ScriptedSigner> classical;
  std::shared_ptr<SlotDirectory> directory = std::make_shared<SlotDirectory>();
  base::log::Capture capture;
};

TEST(EnsureNodeKeyId, FillsAnEmptySlotFromASoftwareKeyOnceAndThenStops) {
  SlotFixture f(signer());
  f.ensure();
  EXPECT_EQ(f.directory->node_key_id(), kNodeKeyId);
  f.ensure();
  EXPECT_EQ(f.directory->sets(), 1);
  // Two calls, one read: the first derives and stores the id, the second returns on the filled
  // slot.
  EXPECT_EQ(f.classical->key_reads(), 1);  // a filled slot ends the call before the signer
  EXPECT_TRUE(f.capture.events().empty());
}

TEST(EnsureNodeKeyId, NeverWaitsOnAHardwareKey) {
  // The custody type alone settles this case: the slot stays empty and the read count stays 0, so
  // a slow device cannot stall the call.
  SlotFixture f(signer(keyring::HardwareType::TpmDiscrete));
  f.ensure();
  EXPECT_EQ(f.directory->node_key_id(), std::nullopt);
  EXPECT_EQ(f.classical->key_reads(), 0);
  EXPECT_EQ(f.capture.lines(),
            std::vector<std::string>{
                "DEBUG fenra_persist::engine: from_shared: the signer answers asynchronously; the "
                "#916 doors derive the node key lazily"});
}

TEST(EnsureNodeKeyId, LeavesTheSlotEmptyAndWarnsWhenTheKeyIsNotEd25519) {
  // One byte too long and twice the length. Each pass builds a new fixture, so the single expected
  // event belongs to that length, and the call itself must not throw.
  for (const std::size_t length : {std::size_t{33}, std::size_t{64}}) {
    SlotFixture f(signer(kSoftware, length));
    f.ensure();
    EXPECT_EQ(f.directory->node_key_id(), std::nullopt);
    const auto events = f.capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].target, "fenra_persist::engine");
    EXPECT_EQ(events[0].message,
              "from_shared: no node key for the shared backend; the #916 doors derive it lazily");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "error");
    // The warning carries the cause in its error field, so the actual length, such as 33 bytes,
    // has to appear there and not in the fixed message.
    EXPECT_NE(events[0].fields[0].value->find("signer public_key is " + std::to_string(length) +
                                              " bytes"),
              std::string::npos);
  }
}

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

}  // namespace
}  // namespace fenra::engine
