// The holder rung of a self or family pull: the claim index is never asked; the author's nodes
// come first, then the audience nodes whose custody reports say they hold the bytes, each once,
// never this node; with nobody to ask the pull is ledgered for a retry. Then this node's own
// custody filing for such files: what it hands the engine, and when it files nothing; and the
// durability pass over a family room, filing and repairing from what the store holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/custody.hpp"
#include "fenra/edge/blob_swarm/durability.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/rooms/room_crossing.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using records::Attestation;
using records::Digest32;
using ::testing::ElementsAre;

class SelfFamilyHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_support::make_temp_folder("fenra-holders-");
    backend_ = store::sqlite::open("sqlite:///" + (folder_ / "node.db").string(), false);
    directory_ = store::sqlite::SqliteDirectory::create(backend_);
    node_ = testing::make_node(41, *directory_);
    for (const char* node : {"n-b", "n-c", "n-d"}) {
      records::KeyRecord record;
      record.key_id = node;
      record.pubkey_ed25519_base64 = base::base64_encode(std::vector<std::uint8_t>(32, node[2]));
      record.algorithm = "hybrid";
      record.identity_type = "node";
      record.identity_ref = "ref-1";
      record.valid_from = base::parse_rfc3339("2026-01-02T03:04:05Z");
      record.registration_envelope = base::json::Object{{"key_id", node}};
      record.original_content_hash = "00ff10ab";
      record.scrub_signature_classical = std::string("sig-") + node;
      record.scrub_key_id = node;
      record.scrub_timestamp = record.valid_from;
      directory_->put_public_key(records::SignedKeyRecord{record});
    }
    records::Family family;
    family.family_key_id = "fam";
    family.family_name = "the fam";
    family.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    family.consensus_protocol = "quorum:2/3";
    for (const std::string& key : {node_.key_id, std::string("n-b"), std::string("n-c"), std::string("n-d")})
      family.members.push_back({key, family.founded_at, std::nullopt});
    directory_->put_family_local(family);
    auto queue = std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(backend_);
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .config(EdgeConfig::defaults())
                      .directory(directory_)
                      .outbound_queue(queue)
                      .local_signer(node_.signer)
                      .build());
    blob_.fill(0x5e);
  }
  void TearDown() override {
    edge_.reset();
    directory_.reset();
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A federation-tier row straight into the store, as replication would have admitted it.
  void lay(const Attestation& row) {
    backend_->run_writer_task([&](store::sqlite::Connection& writer) {
      store::sqlite::AdmittedColumns columns;
      columns.envelope_text = base::json::write_compact(row.attestation_envelope);
      columns.subject_key_ids = "[]";
      columns.additional_scrubs = "[]";
      store::sqlite::insert_admitted_attestation_row(writer, row, columns, row.asserted_at);
    });
  }
  // `node`'s `here` report for the blob, made `hours_ago` before now.
  void report_here(const std::string& node, int hours_ago) { report(node, hours_ago, blob_, true); }
  void report(const std::string& node, int hours_ago, const Digest32& blob, bool here) {
    Attestation row;
    row.attestation_id = "report-" + node + "-" + base::hex_encode(blob).substr(0, 8);
    row.attesting_key_id = node;
    row.attested_key_id = node;
    row.attestation_type = "scores";
    row.asserted_at = base::Instant::from_unix_nanos(
        static_cast<std::int64_t>(base::Instant::now().unix_nanos()) -
        static_cast<std::int64_t>(hours_ago) * 3'600'000'000'000);
    row.scrub_timestamp = row.asserted_at;
    row.persist_row_hash = "hash-" + node;
    row.scrub_signature_classical = "sig";
    row.scrub_key_id = node;
    row.cohort_scope = "family";
    row.attestation_envelope =
        federation::blob::build_custody_envelope(
            blob, here ? federation::blob::CustodyAckState::Here : federation::blob::CustodyAckState::None,
            here ? std::optional<std::uint64_t>(10) : std::nullopt, "family", "fam");
    lay(row);
  }
  // A family file row by `author`, its pointer sealed for the family.
  Attestation file_row(const std::string& author) const {
    Attestation row;
    row.attestation_id = "file-1";
    row.attesting_key_id = author;
    row.attestation_type = "scores";
    row.cohort_scope = "family";
    row.scrub_signature_classical = "sig";
    row.scrub_key_id = author;
    files::BlobPointer pointer;
    pointer.community_key_id = "fam";
    pointer.tier = "invisible_encrypted";
    pointer.content_sha256 = base::hex_encode(blob_);
    row.attestation_envelope =
        base::json::Object{{"family_key_id", "fam"}, {"body", files::blob_pointer_json(pointer)}};
    return row;
  }
  BlobMeaning meaning_of(const Attestation& row) const {
    auto projected = BlobMeaning::project(row, blob_, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<BlobMeaning>(projected));
    return std::get<BlobMeaning>(projected);
  }
  std::variant<std::vector<std::string>, PullOutcome> holders(PullerShared& shared,
                                                              const Attestation& row) {
    return find_pull_holders(shared, row, meaning_of(row), blob_, 2);
  }

  // A file of the family room this node published: authored, crossed into the mesh, and
  // widened into the room, so the row carries the room's cohort and the family is its audience.
  void publish_family_file(const Digest32& blob) {
    files::BlobPointer pointer;
    pointer.community_key_id = "fam";
    pointer.tier = "invisible_encrypted";
    pointer.content_sha256 = base::hex_encode(blob);
    ++published_;
    Attestation row = files::author_file_row(
        {pointer, files::ScopeKey::family("fam"), "f" + std::to_string(published_), {}, {}, {}},
        *node_.signer,
        base::Instant::from_unix_nanos(1'770'000'000'000'000'000 + published_ * 1'000'000'000));
    directory_->put_attestation_authored(records::SignedAttestation{row});
    engine::EngineServices services;
    services.directory = directory_;
    services.local_signer = minting_.local;
    services.classical_signer = minting_.classical;
    rooms::cross_into_room(services, row.attestation_id, files::ScopeKey::family("fam"), nullptr);
    backend_->run_writer_task([&](store::sqlite::Connection& writer) {
      store::sqlite::Statement update = writer.prepare(
          "UPDATE federation_attestations SET cohort_scope = 'family' WHERE attestation_id = ?1");
      update.bind_all(row.attestation_id);
      update.step();
    });
  }

  std::filesystem::path folder_;
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
  testing::Node node_;
  std::optional<Edge> edge_;
  Digest32 blob_{};
  // This node's keys under the label its key id derives from: what signs its claims.
  const engine::test::Identity minting_ = engine::test::make_identity("node", 41, true);
  std::int64_t published_ = 0;
};

TEST_F(SelfFamilyHolders, AnUnresolvedAuthorLeavesTheNodesWithALiveHereOnlyAndNeverThisNode) {
  PullerShared shared(PullerConfig{}, *edge_, nullptr, nullptr);
  const Attestation row = file_row("unknown-author");
  // Nobody reports: no holder, a retry in the ledger, and the claim index was never asked (no
  // blob storage is wired at all).
  const auto none = holders(shared, row);
  ASSERT_TRUE(std::holds_alternative<PullOutcome>(none));
  EXPECT_EQ(std::get<PullOutcome>(none).debug(),
            PullOutcome::retried(PullOutcome::Kind::NoOtherNode, 2, true).debug());
  EXPECT_EQ(shared.retries.size(), 1u);

  // This node and n-d hold a live `here`, n-c's is 73 hours old, n-b never reported.
  report_here(node_.key_id, 1);
  report_here("n-d", 2);
  report_here("n-c", 73);
  const auto found = holders(shared, row);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(found))
      << std::get<PullOutcome>(found).debug();
  EXPECT_THAT(std::get<std::vector<std::string>>(found), ElementsAre("n-d"));
  EXPECT_EQ(edge_->metrics().blob_holder_lookups.get("family:author_nodes"), 2u);
  EXPECT_EQ(edge_->metrics().blob_holder_lookups.get("family:claim_index"), 0u);
}

// Records each acknowledgement it is asked for; refuses with `refusal` when set.
class RecordingAcknowledger final : public CustodyAcknowledger {
 public:
  struct Call {
    federation::blob::CustodyAckState state;
    std::optional<std::string> cohort_scope, cohort_target;
    std::vector<std::uint8_t> aad;
  };
  std::string put_custody_ack(const Digest32&, federation::blob::CustodyAckState state,
                              const std::optional<std::string>& cohort_scope,
                              const std::optional<std::string>& cohort_target,
                              const std::vector<std::uint8_t>& aad) const override {
    if (!refusal.empty()) throw records::FederationError::invalid_argument(refusal);
    calls.push_back({state, cohort_scope, cohort_target, aad});
    return "report-" + std::to_string(calls.size());
  }
  mutable std::vector<Call> calls;
  std::string refusal;
};

TEST_F(SelfFamilyHolders, CustodyIsFiledUnderTheFilesOwnDataAndNeverHereForARetractedFile) {
  using federation::blob::CustodyAckState;
  PullerShared shared(PullerConfig{}, *edge_, nullptr, nullptr);
  Attestation row = file_row("n-b");
  row.asserted_at = base::parse_rfc3339("2026-02-01T10:00:00.123Z");
  files::BlobPointer pointer = *meaning_of(row).pointer;
  pointer.content_field = "attachment";

  const auto unwired = file_custody_report(shared, row, blob_, pointer, CustodyAckState::Here);
  EXPECT_EQ(std::get<CustodyNotFiled>(unwired).error,
            "custody: no custody acknowledgement is wired to this puller");

  auto acks = std::make_shared<RecordingAcknowledger>();
  shared.custody = acks;
  const auto filed = file_custody_report(shared, row, blob_, pointer, CustodyAckState::Here);
  ASSERT_TRUE(std::holds_alternative<CustodyFiled>(filed)) << std::get<CustodyNotFiled>(filed).error;
  EXPECT_EQ(std::get<CustodyFiled>(filed).attestation_id, "report-1");
  ASSERT_EQ(acks->calls.size(), 1u);
  EXPECT_EQ(acks->calls[0].cohort_scope, "family");
  EXPECT_EQ(acks->calls[0].cohort_target, "fam");
  EXPECT_EQ(acks->calls[0].aad,
            files::blob_aad("n-b", row.asserted_at, files::ContentField::Attachment));

  // The author withdraws the file: `here` is refused before the engine is asked; `none` is not.
  Attestation withdraws;
  withdraws.attestation_id = "w-1";
  withdraws.attesting_key_id = "n-b";
  withdraws.attestation_type = "withdraws";
  withdraws.asserted_at = base::parse_rfc3339("2026-02-02T00:00:00Z");
  withdraws.scrub_timestamp = withdraws.asserted_at;
  withdraws.scrub_signature_classical = "sig";
  withdraws.scrub_key_id = "n-b";
  withdraws.persist_row_hash = "hash-w";
  withdraws.attestation_envelope = base::json::Object{{"references_attestation_id", "file-1"}};
  lay(withdraws);
  const auto refused = file_custody_report(shared, row, blob_, pointer, CustodyAckState::Here);
  EXPECT_EQ(std::get<CustodyNotFiled>(refused).error,
            "custody: `here` not filed \u2014 file-1 is retracted (VR 2.3)");
  EXPECT_TRUE(std::holds_alternative<CustodyFiled>(
      file_custody_report(shared, row, blob_, pointer, CustodyAckState::None)));
  EXPECT_EQ(acks->calls.size(), 2u);
  EXPECT_EQ(acks->calls[1].state, CustodyAckState::None);
}

TEST_F(SelfFamilyHolders, APulledFileIsReportedHereOnlyWhenStoredSelfOrFamilyAndTyped) {
  PullerShared shared(PullerConfig{}, *edge_, nullptr, nullptr);
  auto acks = std::make_shared<RecordingAcknowledger>();
  shared.custody = acks;
  const Attestation row = file_row("author-1");
  const std::optional<files::BlobPointer> pointer = meaning_of(row).pointer;
  const PullOutcome stored = PullOutcome::of(PullOutcome::Kind::Stored);
  Attestation community = row;
  community.cohort_scope = "community";

  base::log::Capture capture;
  file_pulled_custody(shared, PullOutcome::of(PullOutcome::Kind::AlreadyHeld), row, pointer, blob_);
  file_pulled_custody(shared, stored, row, std::nullopt, blob_);
  file_pulled_custody(shared, stored, community, pointer, blob_);
  EXPECT_TRUE(acks->calls.empty());
  EXPECT_TRUE(capture.events().empty());

  file_pulled_custody(shared, stored, row, pointer, blob_);
  ASSERT_EQ(acks->calls.size(), 1u);
  acks->refusal = "custody_ack_here_not_held: no row";
  file_pulled_custody(shared, stored, row, pointer, blob_);
  std::vector<std::string> lines;
  for (const base::log::Event& event : capture.events()) lines.push_back(event.message);
  EXPECT_THAT(lines, ElementsAre("custody `here` filed for a pulled file (FenraEdge#763, VR 3.1.3.3)",
                                 "custody `here` NOT filed for a pulled file (FenraEdge#763)"));
  EXPECT_EQ(capture.events()[0].fields[2].value, "report-1");
  EXPECT_EQ(capture.events()[1].level, base::log::Level::kWarn);
  EXPECT_THAT(*capture.events()[1].fields[2].value, ::testing::HasSubstr("custody_ack_here_not_held"));
}

TEST_F(SelfFamilyHolders, TheDurabilityPassFilesWhatItHoldsAndRepairsWhatItDropped) {
  using federation::blob::CustodyAckState;
  auto storage = std::make_shared<store::sqlite::SqliteBlobStorage>(backend_);
  PullerShared shared(PullerConfig{}, *edge_, storage, nullptr);
  auto acks = std::make_shared<RecordingAcknowledger>();
  shared.custody = acks;
  // Three files of the family room: `kept` is held here, `dropped` and `fresh` are not.
  const auto digest = [](std::uint8_t fill) {
    Digest32 d;
    d.fill(fill);
    return d;
  };
  const std::vector<std::uint8_t> bytes(10, 7);
  const Digest32 kept = crypto::sha256(bytes), dropped = blob_, never = digest(0x33);
  federation::blob::AttestedBlobWrite write;
  write.sha256 = kept;
  write.body = federation::blob_body::Inline{bytes};
  // The pass asks only whether a whole row is here; how it was stored does not matter to it.
  write.cohort_scope = "federation";
  write.attestation_id = federation::blob::random_claim_id();
  write.now = base::Instant::now();
  write.tier = federation::CryptoTier::Plaintext;
  federation::blob::put_blob_attested(*storage, *minting_.local, write);
  for (const Digest32& blob : std::vector<Digest32>{kept, dropped, never}) publish_family_file(blob);
  // This node's `here` for `kept` is 25 hours old (renewed), its `here` for `dropped` stands
  // (withdrawn with a `none`); n-d holds `dropped`, nobody holds `never`.
  report(node_.key_id, 25, kept, true);
  report(node_.key_id, 2, dropped, true);
  report_here("n-d", 3);

  base::log::Capture capture;
  const DurabilityPassReport pass = durability_pass(shared);
  EXPECT_EQ(pass.files, 3u) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(pass.not_in_audience, 0u);
  EXPECT_THAT(pass.reported_here, ElementsAre(kept));
  ASSERT_EQ(acks->calls.size(), 2u);
  // Files in listing order, newest first: `never` (nothing to file), `dropped`, `kept`.
  EXPECT_EQ(acks->calls[0].state, CustodyAckState::None);
  EXPECT_EQ(acks->calls[1].state, CustodyAckState::Here);
  ASSERT_EQ(pass.repairs.size(), 2u);
  EXPECT_EQ(pass.repairs[0].blob, never);  // nobody to ask: first
  EXPECT_TRUE(pass.repairs[0].holders.empty());
  EXPECT_EQ(pass.repairs[1].blob, dropped);
  EXPECT_THAT(pass.repairs[1].holders, ElementsAre("n-d"));
  {
    std::lock_guard lock(shared.pass_mutex);
    EXPECT_FALSE(shared.pass_cursor);  // a full cycle keeps no cursor
  }
  bool logged = false;
  for (const base::log::Event& event : capture.events())
    logged |= event.message == "durability pass (FenraEdge#763, VR 6.1.5.3)";
  EXPECT_TRUE(logged);
}

TEST_F(SelfFamilyHolders, ThePullerRunsThePassOnItsDurabilityTickAndPullsItsRepairs) {
  publish_family_file(blob_);
  PullerConfig config;
  config.period = std::chrono::milliseconds(50);
  config.durability_interval = std::chrono::milliseconds(300);
  auto shared = std::make_shared<PullerShared>(
      config, *edge_, std::make_shared<store::sqlite::SqliteBlobStorage>(backend_), nullptr);
  base::log::Capture capture;
  const auto passes = [&] {
    std::size_t n = 0;
    for (const base::log::Event& event : capture.events())
      n += event.message == "durability pass (FenraEdge#763, VR 6.1.5.3)";
    return n;
  };
  const auto started = std::chrono::steady_clock::now();
  {
    BlobPuller puller(shared, std::make_shared<PullQueue>(8));
    // The first pass comes on the durability tick, not on the puller's own (every 50 ms): no
    // pass before one interval has gone by.
    ASSERT_TRUE(
        fenra::test_support::eventually([&] { return passes() > 0; }, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(240));
    // The repair's pull found nobody to ask and ledgered a retry.
    ASSERT_TRUE(fenra::test_support::eventually(
        [&] {
          std::lock_guard lock(shared->retry_mutex);
          return shared->retries.contains(blob_);
        },
        std::chrono::seconds(10)))
        << "no repair was pulled";
    EXPECT_TRUE(puller.wait_idle(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
