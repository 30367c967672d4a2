// What a drive listing page costs the database: the owner's self room holds a hundred sealed
// files published as an upload publishes them, and a page of ten and a page of a hundred are
// listed over a real engine on SQLite and on PostgreSQL with the statements counted. A page runs
// the same statements whatever its length, and it writes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/publication.hpp"
#include "fenra/engine/delegation_records.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/store/common/statement_tally.hpp"
#include "node/content_occurrence.hpp"
#include "routes/drive/drive_state.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::server::routes::drive {
namespace {

namespace json = base::json;

std::array<std::uint8_t, 32> filled_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return seed;
}

class ListingStatements : public engine::EngineDataDirTest,
                          public ::testing::WithParamInterface<std::string> {
 protected:
  ListingStatements() : EngineDataDirTest("fenra_drive_listing_") {}

  void SetUp() override {
    EngineDataDirTest::SetUp();
    if (HasFatalFailure()) return;
    std::string dsn = "sqlite:///" + (dir_ / "node.db").string();
    if (GetParam() == "postgres") {
      if (store::postgres::test::server_url().empty()) {
        GTEST_SKIP() << "no PostgreSQL test server (run under scripts/with-postgres)";
      }
      scratch_.emplace("fenra_drive_listing");
      dsn = scratch_->url();
    }
    engine::EngineConfig config = identity_config(dsn, true);
    config.pqc_sweep_on_init = false;
    // One identity, as a node server's: the engine signs with its Ed25519 half.
    config.local_key_id = config.local_pqc_key_id = config.signing_key_id;
    config.open_platform_signer = [](std::string_view alias) -> std::unique_ptr<keyring::HardwareSigner> {
      const std::array<std::uint8_t, 32> seed = filled_seed(0x07);
      return std::make_unique<keyring::Ed25519SoftwareSigner>(
          keyring::Ed25519SoftwareSigner::new_with_seed(seed, std::string(alias)));
    };
    engine_.emplace(engine::EngineHandle::open(config));
    state_.engine = &*engine_;
    state_.drive.node_key_id = [this] {
      return engine::federation_key_id_of(engine_->parts().services);
    };
    owner_signer_ = federation::blob_test::make_signer("owner", 5);
    owner_ = federation::blob_test::key_id_of(*owner_signer_);
    records::KeyRecord record = store::test::admissible(owner_, "user");
    record.pubkey_ed25519_base64 = base::base64_encode(owner_signer_->public_key());
    record.pubkey_ml_dsa_65_base64 = owner_signer_->local_pqc_public_key_b64();
    const federation::FederationDirectory& directory = *engine_->parts().services.directory;
    store::test::put(directory, record);
    // This node's own key, which its content-KEM occurrence hangs from.
    const records::LocalSigner& node = *engine_->parts().local_signer;
    records::KeyRecord node_record =
        store::test::admissible(state_.drive.node_key_id(), "node");
    node_record.pubkey_ed25519_base64 = base::base64_encode(node.public_key());
    node_record.pubkey_ml_dsa_65_base64 = node.local_pqc_public_key_b64();
    store::test::put(directory, node_record);
    // The owner owns this node.
    engine::steward_bind(engine_->parts().services, *owner_signer_, state_.drive.node_key_id(),
                         {"infra:operate"}, "responsible_for");
    const auto provisioned = node::provision_owner_content_occurrence(*engine_, owner_);
    ASSERT_TRUE(std::holds_alternative<node::ProvisionedOccurrence>(provisioned))
        << std::get<std::string>(provisioned);
  }

  void TearDown() override {
    if (engine_) (void)engine_->close_blocking(std::chrono::seconds(10), false);
    engine_.reset();
    EngineDataDirTest::TearDown();
    scratch_.reset();
  }

  // `n` small files in the owner's self room, each a second after the one before.
  void publish(int n) {
    const StoreSides sides = store_sides(state_);
    const files::PublicationParts parts{sides.store, sides.services, sides.receipts};
    files::PublishRequest request;
    request.room = files::ScopeKey::self(owner_);
    request.signer = owner_signer_;
    request.author_key_id = owner_;
    request.media_type = "text/plain";
    base::Instant at = base::parse_rfc3339("2026-05-01T10:00:00Z");
    for (int i = 0; i < n; ++i) {
      request.filename = "note-" + std::to_string(i) + ".txt";
      const std::string text = "file number " + std::to_string(i);
      at.seconds += 1;
      files::publish_bytes(parts, request,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, at);
    }
  }

  struct Page {
    json::Value body;
    std::vector<std::string> statements;
  };
  Page page(const std::string& query) {
    store::StatementTally tally;
    const http::Response response = list_drive_page(state_, owner_, query);
    EXPECT_EQ(response.status, 200) << response.body;
    return {json::parse(response.body), tally.texts()};
  }

  std::optional<store::postgres::test::ScratchDatabase> scratch_;
  std::optional<engine::EngineHandle> engine_;
  DriveState state_;
  std::shared_ptr<const records::LocalSigner> owner_signer_;
  std::string owner_;
};

std::string listed(const std::vector<std::string>& statements) {
  std::string out;
  for (const std::string& sql : statements) {
    const std::size_t from = sql.find(" FROM ");
    out += "  " + (from == std::string::npos ? sql : sql.substr(0, 30) + " ..." + sql.substr(from)) + "\n";
  }
  return out;
}

TEST_P(ListingStatements, APageCostsTheSameStatementsWhateverItsLength) {
  base::log::Capture quiet;
  publish(100);
  const Page ten = page("cohort=self&limit=10");
  const Page hundred = page("cohort=self&limit=100");
  ASSERT_EQ(ten.body.as_object().find("entries")->as_array().size(), 10u);
  ASSERT_EQ(hundred.body.as_object().find("entries")->as_array().size(), 100u);
  for (const json::Value& entry : hundred.body.as_object().find("entries")->as_array()) {
    EXPECT_EQ(entry.as_object().find("bytes")->as_string(), "here");
    EXPECT_EQ(entry.as_object().find("description")->as_string(), "opened");
  }
  EXPECT_EQ(hundred.statements.size(), ten.statements.size())
      << "ten:\n" << listed(ten.statements) << "hundred:\n" << listed(hundred.statements);
  // The one write of a page: the accesses of the blobs it read, together.
  const auto writes = [](const std::vector<std::string>& statements) {
    return std::count_if(statements.begin(), statements.end(), [](const std::string& sql) {
      return sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE");
    });
  };
  EXPECT_EQ(writes(ten.statements), 1) << listed(ten.statements);
  EXPECT_EQ(writes(hundred.statements), 1) << listed(hundred.statements);
}

INSTANTIATE_TEST_SUITE_P(Backends, ListingStatements, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::drive
