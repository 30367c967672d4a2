// The boot emission phase of engine construction: after the minter sentinel is resolved, the
// pending pass carries the sets a previous run left owed; its outcome is logged and the engine
// is built either way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BootKeyGrants : public EngineDataDirTest {
 protected:
  BootKeyGrants() : EngineDataDirTest("boot_key_grants_") {}
  EngineConfig config(const std::string& dsn, bool with_pqc) const {
    return identity_config(dsn, with_pqc);
  }
  // A store an older release left: one epoch under the minter sentinel with one member grant,
  // never emitted.
  std::string owing_store() const {
    const std::string dsn = "sqlite:///" + (dir_ / "store.db").string();
    auto backend = store::sqlite::open(dsn, false);
    backend->run_writer_task([](store::sqlite::Connection& db) {
      db.execute_batch(
          "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
          "wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
          "'aes256_gcm_content_master', 'w');"
          "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, "
          "epoch, member_key_id, wrap_algorithm, wrapped_dek) VALUES ('c1', '__this_node__', 0, "
          "'m1', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'g');");
    });
    return dsn;
  }
  // The boot phase's events: level, then the count or the failure.
  static std::vector<std::string> boot_outcomes(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.target != "fenra_persist::engine" || !e.message.starts_with("pending KeyGrant sets")) {
        continue;
      }
      std::string line = e.level == base::log::Level::kInfo ? "INFO " : "WARN ";
      for (const auto& f : e.fields) line += f.name + "=" + f.value.value_or("");
      out.push_back(line);
    }
    return out;
  }
};

// Nothing owed, nothing said: the INFO event reports only a pass that emitted something, and the
// sweep over a store without epochs fails nothing.
TEST_F(BootKeyGrants, ANodeThatOwesNothingEmitsNoSet) {
  base::log::Capture capture;
  EngineHandle handle = EngineHandle::open(config("sqlite::memory:", true));
  EXPECT_EQ(boot_outcomes(capture), std::vector<std::string>{});
  for (const auto& e : capture.events())
    EXPECT_FALSE(e.message.starts_with("member-device re-wrap sweep failed"))
        << e.fields[0].value.value_or("");
}

// The owed epoch is found only because the sentinel was resolved to this node first; a node
// that cannot hybrid-sign logs the failure and is built all the same.
TEST_F(BootKeyGrants, AnOwedSetIsAttemptedAfterTheSentinelAndAFailureIsLogged) {
  const std::string dsn = owing_store();
  base::log::Capture capture;
  EngineHandle handle = EngineHandle::open(config(dsn, false));
  const std::vector<std::string> outcomes = boot_outcomes(capture);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(
      outcomes[0].starts_with("WARN error=attestation emission failed: key_grant set for "
                              "Epoch { community_key_id: \"c1\", minter_key_id: \"node-"))
      << outcomes[0];
  EXPECT_NO_THROW(handle.ensure_usable());
}

// The node server's engine reports the same phase "at boot"; the host's, "at init".
TEST_F(BootKeyGrants, TheNodeServersEngineReportsThePhaseAtBoot) {
  const std::string dsn = owing_store();
  base::log::Capture capture;
  EngineConfig server = config(dsn, false);
  server.node_server_boot = true;
  EngineHandle handle = EngineHandle::open(server);
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    if (e.target == "fenra_persist::engine" && e.message.starts_with("pending KeyGrant sets")) {
      messages.push_back(e.message);
    }
  }
  EXPECT_EQ(messages, std::vector<std::string>{
                          "pending KeyGrant sets could not be emitted at boot; the write doors "
                          "retry (#848 \u00a714)"});
  EXPECT_NO_THROW(handle.ensure_usable());
}

}  // namespace
}  // namespace fenra::engine
