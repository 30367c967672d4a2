// The entry points the server reaches on the engine: a key registration is verified before it is
// stored (and a refused one writes nothing), and the canonical server listing is answered by the
// relational stores and refused by any other directory.

#include "fenra/engine/directory_entry_points.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/memory/backend.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::engine {
namespace {

using records::FederationError;
using records::KeyRecord;

// Key rows in a map; every put is counted.
class KeyRows final : public fenra::testing::UnscriptedDirectory {
 public:
  // The override is const, so `rows` and `puts` are mutable. A second put under the same key id
  // replaces the row but still raises the count, so a repeated write shows in `puts` even when the
  // map looks unchanged.
  void put_public_key(const records::SignedKeyRecord& record) const override {
    ++puts;
    rows[record.record.key_id] = record.record;
  }
  std::optional<KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto found = rows.find(std::string(key_id));
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  mutable std::map<std::string, KeyRecord> rows;
  mutable int puts = 0;
};

// A hybrid self-signed node record, minted by the node's own registration into a scratch
// directory.
KeyRecord minted_record() {
  // Fixed seeds give the same key pairs on every run, and the different fills keep the classical
  // and post-quantum halves from sharing a seed.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  std::array<std::uint8_t, 32> pqc_seed{};
  pqc_seed.fill(4);
  auto scratch = std::make_shared<KeyRows>();
  EngineServices services;
  services.directory = scratch;
  // The same signer object is handed to the local signer below, so both services sign with one
  // classical key.
  services.classical_signer = std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(seed, "node"));
  services.local_signer = records::LocalSigner::from_hardware(
      "node", "node-pqc", services.classical_signer,
      std::make_shared<keyring::MlDsa65SoftwareSigner>(
          keyring::MlDsa65SoftwareSigner::from_bytes(pqc_seed, "node-pqc")));
  const std::string key_id = register_self_federation_key(
      services, [](const std::string&) {},
      SelfKeyRegistration{.identity_type = "node", .identity_ref = "ref:node", .roles = {}});
  // The row is copied out before the scratch directory goes away; `at` throws if registration
  // stored nothing under the id it returned.
  return scratch->rows.at(key_id);
}

// "stored" means only that nothing was thrown, so the caller checks the put count as well. An
// exception of another type is not caught here and fails the test.
std::string refusal(const EngineServices& services, const KeyRecord& record) {
  try {
    verify_key_registration(services, records::SignedKeyRecord{record});
  } catch (const FederationError& error) {
    return error.what();
  }
  return "stored";
}

TEST(VerifyKeyRegistration, StoresOnlyARecordWhoseRegistrationVerifies) {
  const KeyRecord minted = minted_record();
  // Each variant changes one field of a copy after signing, so the envelope and signatures are
  // still those of the minted record.
  KeyRecord classical = minted;
  classical.algorithm = "ed25519";
  KeyRecord foreign_signer = minted;
  foreign_signer.scrub_key_id = "unknown-signer";
  KeyRecord other_subject = minted;
  other_subject.identity_type = "user";
  const struct {
    const char* name;
    // A reference, not a copy: the four records above must outlive this table.
    const KeyRecord& record;
    const char* answer;  // the refusal's text begins with it
  } cases[] = {
      {"the minted record", minted, "stored"},
      {"a classical record", classical,
       "invalid argument: algorithm must be 'hybrid' for registration (got 'ed25519')"},
      {"a signer the directory does not hold", foreign_signer,
       "scrub-signature verification failed: registration signer (scrub_key_id=unknown-signer) is not registered"},
      {"an envelope that binds another subject", other_subject,
       "scrub-signature verification failed: registration subject binding: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh, empty directory for each case starts `puts` at 0 and holds no signer row
    // beforehand, so the minted record has to pass on its own signature.
    auto rows = std::make_shared<KeyRows>();
    EngineServices services;
    services.directory = rows;
    const std::string answer = refusal(services, c.record);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: the subject-binding text may go on after its last colon.
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    const bool stored = std::string(c.answer) == "stored";
    EXPECT_EQ(rows->puts, stored ? 1 : 0);
    // Looked up only when a row is expected, since `at` would throw after a refusal.
    if (stored) EXPECT_EQ(rows->rows.at(c.record.key_id), c.record);
  }
}

TEST(ListCanonicalServers, IsAnsweredByTheRelationalStoreAndRefusedElsewhere) {
  // The process id keeps test processes running at the same time off each other's database file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("entry_points_" + std::to_string(::getpid()) + ".db");
  // Clears a file left by an earlier run with the same process id; a missing file is no error.
  std::filesystem::remove(path);
  {
    // The inner scope destroys this backend handle before the file is removed below.
    const auto backend = store::sqlite::open_backend("sqlite:///" + path.string());
    // A new store holds the built-in canonical servers: each listed once, by key_id.
    const std::vector<KeyRecord> servers = list_canonical_servers(*backend);
    EXPECT_FALSE(servers.empty());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      SCOPED_TRACE(servers[i].key_id);
      EXPECT_TRUE(records::identity_type_set_has(servers[i].identity_type, "canonical"));
      // Strictly less proves both the order and the absence of duplicates: two equal neighbouring
      // ids would fail.
      if (i > 0) EXPECT_LT(servers[i - 1].key_id, servers[i].key_id);
    }
  }
  std::filesystem::remove(path);

  const store::memory::MemoryBackend memory;
  try {
    list_canonical_servers(memory);
    ADD_FAILURE() << "no refusal";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::Unsupported);
  }
}

}  // namespace
}  // namespace fenra::engine

#endif
