// Two nodes in two processes, each with its own SQLite file store: one authors signed
// federation-tier attestations and hands their bytes over in a file, the other applies them as
// replicated from that peer and reports each outcome. A new row is inserted, a re-offer of a
// held row is unchanged, and a differing row under a held id (signed by a node sharing the
// first one's key) is refused as a conflict; what the receiver stores is what the author holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/tests/peer/peer_process.hpp"

namespace fenra::store::test {
namespace {

std::shared_ptr<const federation::FederationDirectory> reopen(const std::string& path) {
  base::log::Capture quiet;
  return sqlite::SqliteDirectory::create(sqlite::open("sqlite:///" + path, false));
}

// Runs the helper and fails the test with its error text when it does not exit cleanly.
std::string peer(const std::vector<std::string>& args) {
  const PeerRun run = run_peer(args);
  EXPECT_TRUE(run.exited_cleanly()) << args[0] << " status " << run.status << ": " << run.err;
  return run.out;
}

TEST(ReplicatedApplyAcrossProcesses, InsertedThenUnchangedThenConflict) {
  const ScratchDir scratch;
  const std::string author = scratch.file("author.db");
  const std::string receiver = scratch.file("receiver.db");
  const std::string fork = scratch.file("fork.db");
  const std::string batch = scratch.file("batch.jsonl");
  const std::string forked = scratch.file("forked.jsonl");

  peer({"make", author, batch, "first"});
  EXPECT_EQ(peer({"apply", receiver, batch, "author-node"}),
            "r-1 \"inserted\"\nr-2 \"inserted\"\n");
  // The same bytes offered again: held already, nothing written.
  EXPECT_EQ(peer({"apply", receiver, batch, "author-node"}),
            "r-1 \"unchanged\"\nr-2 \"unchanged\"\n");

  peer({"make", fork, forked, "fork"});
  EXPECT_EQ(peer({"apply", receiver, forked, "fork-node"}),
            "r-1 {\"refused\":{\"reason\":\"conflicting_attestation\"}}\n");

  // The receiver holds exactly the author's rows, byte for byte as records.
  const auto author_store = reopen(author);
  const auto receiver_store = reopen(receiver);
  for (const char* id : {"r-1", "r-2"}) {
    const std::optional<records::Attestation> held = author_store->get_attestation(id);
    ASSERT_TRUE(held) << id;
    EXPECT_EQ(receiver_store->get_attestation(id), held) << id;
  }
  EXPECT_EQ(receiver_store->list_attestations_by("alice-key").size(), 2u);
  EXPECT_NE(reopen(fork)->get_attestation("r-1"), author_store->get_attestation("r-1"));
}

}  // namespace
}  // namespace fenra::store::test
