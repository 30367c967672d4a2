// A producer killed with SIGKILL while it appends community chunks and seals its stream, in a
// process of its own over a SQLite file store. Whatever the kill interrupted — a chunk write or
// a seal, inside its transaction or outside — the store holds only whole things on reopen:
// every stored DAG reads back, as the member device, exactly the chunks it was sealed over; the
// chunk rows stamped sealed are exactly those of the last stored DAG; and the seal repeated by
// the next process completes over every chunk the killed writer stored.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/tests/peer/peer_process.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

constexpr std::uint64_t kInlineCap = 1024;  // small, so the sealed manifests split into pages
constexpr std::size_t kChunkSize = 24;      // chunk_text's length

// The file store, its directory and the reads of the checks, all in this process.
struct FileNode {
  explicit FileNode(const std::string& path) {
    {
      base::log::Capture quiet;
      backend = sqlite::open("sqlite:///" + path, false);
    }
    sqlite::SqliteBlobStorage::Options options;
    options.inline_cap = kInlineCap;
    blobs = std::make_unique<sqlite::SqliteBlobStorage>(backend, std::move(options));
    directory = sqlite::SqliteDirectory::create(backend);
    cascade.emplace(*blobs, *directory, audience);
    sealed.emplace(federation::sealed_read::SealedStore{*blobs, *directory, audience, *cascade});
  }
  void exec(const std::string& sql) const {
    backend->run_writer_task([&](sqlite::Connection& db) { db.execute_batch(sql); });
  }
  std::int64_t count(const std::string& sql) const {
    return backend->run_writer_task([&](sqlite::Connection& db) {
      sqlite::Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  }
  std::vector<federation::BlobHash> dags() const {
    return backend->run_writer_task([](sqlite::Connection& db) {
      sqlite::Statement s =
          db.prepare_uncached("SELECT sha256 FROM federation_blobs WHERE storage_kind = 'chunk_dag'");
      std::vector<federation::BlobHash> out;
      while (s.step()) {
        const federation::BlobBytes raw = s.column_blob(0);
        federation::BlobHash sha{};
        std::copy(raw.begin(), raw.end(), sha.begin());
        out.push_back(sha);
      }
      return out;
    });
  }
  // The DAG's whole plaintext as the member device reads it.
  federation::BlobBytes read(const federation::BlobHash& dag) const {
    const federation::sealed_read::SealedManifest opened =
        federation::sealed_read::open_sealed_manifest(*sealed, dag, "amy-phone", std::nullopt);
    return federation::sealed_read::read_blob_range_as(
        *sealed, dag, "amy-phone", 0, opened.manifest.total_size - 1, std::nullopt);
  }

  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::unique_ptr<sqlite::SqliteBlobStorage> blobs;
  std::shared_ptr<const federation::FederationDirectory> directory;
  SelfOnlyCollectives audience;
  std::optional<federation::at_rest::StoreViewerCascade> cascade;
  std::optional<federation::sealed_read::SealedStore> sealed;
};

// The community-member directory of the typed fixtures, on the file store.
void prepare(const FileNode& node, const records::LocalSigner& signer) {
  const federation::FederationDirectory& dir = *node.directory;
  for (const char* id : {"c1", "amy"}) put(dir, admissible(id, "user"));
  put(dir, admissible("amy-phone", "agent"));
  register_node_key(dir, signer);
  node.exec(
      "INSERT INTO federation_communities (community_key_id, community_name, members, "
      "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('c1', 'c1', "
      "'[{\"key_id\":\"amy\",\"joined_at\":\"2026-01-01T00:00:00Z\",\"role\":\"founder\"}]', "
      "'2026-01-01T00:00:00+00:00', 'founder_only', 'h', '2026-01-01T00:00:00+00:00')");
  const federation::ContentKemPublicKeys keys = node.blobs->load_or_init_content_kem_identity();
  records::IdentityOccurrence phone;
  phone.identity_key_id = "amy";
  phone.occurrence_key_id = "amy-phone";
  phone.device_class = "phone";
  phone.asserted_at = at("2026-01-01T00:00:00Z");
  phone.encryption_pubkeys = records::EncryptionPubkeys{keys.content_x25519_pubkey_b64,
                                                        keys.content_ml_kem_768_pubkey_b64};
  dir.put_identity_occurrence_local(phone);
}

federation::BlobBytes joined(std::uint64_t chunks) {
  federation::BlobBytes out;
  for (std::uint64_t seq = 0; seq < chunks; ++seq) {
    const federation::BlobBytes part = chunk_text(seq);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct Round {
  const char* name;
  bool after_sealing;  // kill once the writer says it is sealing, else after a stored chunk
  int marker;          // which such line (1-based) triggers the kill
  int delay_us;        // the pause between reading the line and the kill
};

TEST(StreamSealKilledWriter, TheStoreHoldsOnlyWholeDagsAndTheNextSealCompletes) {
  const auto signer = federation::blob_test::make_signer("sealer", 6);
  // A seal takes about a millisecond here: the kills after its first line are spread over it.
  std::vector<Round> rounds = {{"between chunk writes", false, 13, 0},
                               {"between chunk writes, later", false, 22, 300}};
  for (int step = 0; step < 10; ++step) {
    rounds.push_back({"in or around a seal", true, 1 + step % 3, step * 100});
  }
  int killed_while_sealing = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::string(round.name) + ", " + std::to_string(round.delay_us) + " us");
    ScratchDir scratch;
    const std::string path = scratch.file("node.db");
    prepare(FileNode(path), *signer);

    bool sealing = false;
    {
      PeerProcess writer(FENRA_STREAM_SEAL_PEER,
                         {path, std::to_string(kInlineCap), "talk", "200", "8"});
      int seen = 0;
      while (const std::optional<std::string> line = writer.read_line()) {
        if (line->starts_with("sealing")) sealing = true;
        if (line->starts_with("sealed")) sealing = false;
        const bool counts = round.after_sealing ? line->starts_with("sealing")
                                                : line->starts_with("stored");
        if (counts && ++seen == round.marker) {
          std::this_thread::sleep_for(std::chrono::microseconds(round.delay_us));
          ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
          break;
        }
      }
      const PeerRun run = writer.finish();
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
      // The writer may have finished the seal after its last line was read.
      for (std::size_t at = 0; (at = run.out.find("sealed", at)) != std::string::npos; ++at) {
        sealing = false;
      }
    }
    if (sealing) ++killed_while_sealing;

    const FileNode node(path);
    EXPECT_EQ(node.backend->run_writer_task([](sqlite::Connection& db) {
      sqlite::Statement check = db.prepare_uncached("PRAGMA integrity_check");
      check.step();
      return check.column_text(0);
    }),
              "ok");
    const federation::StreamChunks listed = node.blobs->stream_chunks("talk");
    const std::uint64_t held = listed.chunks.size();
    for (std::uint64_t seq = 0; seq < held; ++seq) EXPECT_EQ(listed.chunks[seq].seq, seq);

    // Every stored DAG is whole: it reads back a prefix of the stream, chunk by chunk.
    std::uint64_t newest = 0;
    for (const federation::BlobHash& dag : node.dags()) {
      const federation::BlobBytes plaintext = node.read(dag);
      const std::uint64_t covered = plaintext.size() / kChunkSize;
      EXPECT_LE(covered, held);
      EXPECT_EQ(plaintext, joined(covered));
      newest = std::max(newest, covered);
    }
    EXPECT_EQ(node.count("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NOT "
                         "NULL"),
              static_cast<std::int64_t>(newest));

    // The next writer's seal covers every stored chunk.
    federation::blob::StreamSealRequest request;
    request.cohort_scope = "community";
    request.stream_id = "talk";
    request.community_key_id = "c1";
    const federation::blob::ScopedSealOutcome out =
        federation::blob::seal_stream_scoped(*node.blobs, *node.directory, *signer, request);
    EXPECT_EQ(out.chunk_count, held);
    EXPECT_EQ(node.read(out.manifest_sha256), joined(held));
    EXPECT_EQ(node.count("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NULL"),
              0);
  }
  // Kills right after a seal's first line cannot all have missed it.
  EXPECT_GE(killed_while_sealing, 1);
}

}  // namespace
}  // namespace fenra::store::test
