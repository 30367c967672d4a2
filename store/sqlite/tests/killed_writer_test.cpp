// A writer process killed while it streams signed attestations into a SQLite file store: on
// reopen every stored attestation has the projections its write commits with it (subject rows
// for the attested key and every subject, and for a withdrawal its depth row), no projection
// names a row that is not stored, the file passes SQLite's integrity check, and the store goes
// on accepting writes. The wire-index entry is written once the row is durable, in a step of
// its own: a writer killed between the two leaves at most its last row without an entry, never
// a wrong one, and the rebuild restores it.
//
// The kill lands wherever the writer is: between writes or inside one, which is the case this
// guards. Several rounds make a kill inside a write's transaction likely.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/tests/peer/peer_process.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using StringSet = std::set<std::string>;

std::shared_ptr<sqlite::SqliteBackend> open_file(const std::string& path) {
  base::log::Capture quiet;
  return sqlite::open("sqlite:///" + path, false);
}

StringSet texts(sqlite::Connection& connection, const std::string& sql,
                const std::optional<std::string>& bound = std::nullopt) {
  sqlite::Statement select = connection.prepare_uncached(sql);
  if (bound) select.bind(1, *bound);
  StringSet out;
  while (select.step()) out.insert(select.column_text(0));
  return out;
}

std::string wire_hash(const records::Attestation& row) {
  const std::string bytes = codecs::write_attestation(row);
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

struct Stored {
  std::size_t rows = 0;
  std::size_t without_wire_entry = 0;
};

// Every stored row with its projections, and no projection without its row.
Stored expect_whole(sqlite::SqliteBackend& backend,
                    const federation::FederationDirectory& directory) {
  Stored stored;
  const StringSet ids = backend.run_reader_task([](sqlite::Connection& connection) {
    return texts(connection, "SELECT attestation_id FROM federation_attestations");
  });
  std::vector<records::Attestation> rows;
  for (const std::string& id : ids) {
    std::optional<records::Attestation> row = directory.get_attestation(id);
    if (row) {
      rows.push_back(std::move(*row));
    } else {
      ADD_FAILURE() << id << " is listed but not readable";
    }
  }
  backend.run_reader_task([&](sqlite::Connection& connection) {
    EXPECT_EQ(texts(connection, "PRAGMA integrity_check"), StringSet{"ok"});
    EXPECT_THAT(texts(connection, "PRAGMA foreign_key_check"), ::testing::IsEmpty());
    for (const records::Attestation& row : rows) {
      const std::string& id = row.attestation_id;
      SCOPED_TRACE(id);
      StringSet subjects(row.subject_key_ids.begin(), row.subject_key_ids.end());
      subjects.insert(row.attested_key_id);
      EXPECT_EQ(
          texts(connection,
                "SELECT subject_key_id FROM attestation_subjects WHERE attestation_id = ?1", id),
          subjects);
      const StringSet wire_keys =
          texts(connection,
                "SELECT record_key FROM signed_wire_index WHERE kind = 'Attestation' AND "
                "content_hash = ?1",
                wire_hash(row));
      if (wire_keys.empty()) {
        ++stored.without_wire_entry;
      } else {
        EXPECT_EQ(wire_keys, StringSet{R"({"attestation_id":")" + id + R"("})"});
      }
      const StringSet depth =
          texts(connection,
                "SELECT CAST(depth AS TEXT) FROM federation_withdraws_admission_depths WHERE "
                "attestation_id = ?1",
                id);
      EXPECT_EQ(depth.size(), row.attestation_type == "withdraws" ? 1u : 0u);
    }
    // The other way round: nothing projected for a row that is not stored.
    const auto orphans = [&](const std::string& sql) {
      StringSet out;
      for (const std::string& id : texts(connection, sql))
        if (!ids.contains(id)) out.insert(id);
      return out;
    };
    EXPECT_THAT(orphans("SELECT attestation_id FROM attestation_subjects"), ::testing::IsEmpty());
    EXPECT_THAT(orphans("SELECT attestation_id FROM federation_withdraws_admission_depths"),
                ::testing::IsEmpty());
    EXPECT_THAT(orphans("SELECT json_extract(record_key, '$.attestation_id') FROM "
                        "signed_wire_index WHERE kind = 'Attestation'"),
                ::testing::IsEmpty());
  });
  stored.rows = ids.size();
  return stored;
}

TEST(KilledWriter, LeavesEveryStoredAttestationWholeAndTheStoreWritable) {
  const ScratchDir scratch;
  const std::string path = scratch.file("node.db");
  std::size_t acknowledged = 0;  // rows the killed writers reported stored, withdrawals included
  constexpr const char* kWriters[] = {"a", "b", "c", "d", "e", "f"};
  for (const char* prefix : kWriters) {
    PeerProcess writer({"stream", path, prefix, "60"});
    int last = 0;
    while (last < 24) {
      const std::optional<std::string> line = writer.read_line();
      ASSERT_TRUE(line) << "the writer stopped: " << writer.finish().err;
      last = std::stoi(line->substr(std::string_view("stored ").size()));
    }
    // Somewhere inside the next rows' writes.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (prefix[0] - 'a')));
    ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
    const PeerRun run = writer.finish();
    // A writer descheduled long enough may have written all its rows before the kill.
    ASSERT_TRUE((WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) ||
                run.exited_cleanly())
        << run.err;
    acknowledged += last + last / 2;
  }

  const auto backend = open_file(path);
  const auto directory = sqlite::SqliteDirectory::create(backend);
  const Stored after_kills = expect_whole(*backend, *directory);
  EXPECT_GE(after_kills.rows, acknowledged);
  EXPECT_LE(after_kills.without_wire_entry, std::size(kWriters));
  directory->rebuild_signed_wire_index();
  EXPECT_EQ(expect_whole(*backend, *directory).without_wire_entry, 0u);

  // Writes go on: a new row in this process, and a whole stream in another.
  const Signer alice("alice-key", 1);
  EXPECT_EQ(directory->put_attestation(records::SignedAttestation{
                signed_scores(alice, "after-1", "bob-key", microsecond_now(), "n", {"eve-key"})}),
            records::AttestationOutcome::Inserted);
  const PeerRun more = run_peer({"stream", path, "z", "4"});
  EXPECT_TRUE(more.exited_cleanly()) << more.err;
  const Stored at_end = expect_whole(*backend, *directory);
  EXPECT_EQ(at_end.rows, after_kills.rows + 1 + 6);
  EXPECT_EQ(at_end.without_wire_entry, 0u);
}

}  // namespace
}  // namespace fenra::store::test
