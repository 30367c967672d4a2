// Two nodes in two processes, each with its own SQLite file store: one authors signed
// federation-tier attestations and hands their bytes over in a file, the other applies them as
// replicated from that peer and reports each outcome. A new row is inserted, a re-offer of a
// held row is unchanged, and a differing row under a held id (signed by a node sharing the
// first one's key) is refused as a conflict; what the receiver stores is what the author holds.
//
// Then a node on SQLite hands what its signed feeds serve (key records and the five membership
// kinds) to a node on PostgreSQL, one pass per process: the first pass writes every row, the
// second settles every row as held without one signature check, and a pass whose rows carry
// another row hash runs every full apply and changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fenra/base/log.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"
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

// Each row A's feeds serve for the handed-over kinds, in its wire form.
std::vector<std::string> served_rows(const federation::FederationDirectory& dir) {
  namespace policy = federation::replication_policy;
  std::vector<std::string> out;
  const auto add = [&](const auto& row) {
    std::string text;
    policy::write_wire_form(row, text);
    out.push_back(std::move(text));
  };
  for (const auto& s : dir.list_signed_family_membership_widenings_since(std::nullopt, 100))
    add(s.widening);
  for (const auto& s : dir.list_signed_family_membership_revocations_since(std::nullopt, 100))
    add(s.revocation);
  for (const auto& s : dir.list_signed_community_membership_widenings_since(std::nullopt, 100))
    add(s.widening);
  for (const auto& s : dir.list_signed_community_membership_revocations_since(std::nullopt, 100))
    add(s.revocation);
  for (const auto& s : dir.list_signed_community_membership_listings_since(std::nullopt, 100))
    add(s.listing);
  for (const char* id : {"alice", "bob", "carol"}) {
    if (const auto key = dir.lookup_public_key(id)) add(records::SignedKeyRecord{*key});
  }
  return out;
}

TEST(ReplicatedApplyAcrossProcesses, AHeldReofferSettlesWithoutASignatureCheckOnEachKind) {
  REQUIRE_SERVER();
  const ScratchDir scratch;
  const std::string author = scratch.file("author.db");
  const std::string feeds = scratch.file("feeds.txt");
  const postgres::test::ScratchDatabase receiver("fenra_settle");
  const auto settle_peer = [](const std::vector<std::string>& args) {
    const PeerRun run = PeerProcess(FENRA_SETTLE_PEER, args).finish();
    EXPECT_TRUE(run.exited_cleanly()) << args[0] << " status " << run.status << ": " << run.err;
    return run.out;
  };
  settle_peer({"make", author, feeds});

  // Each pass: the outcome per row, then the rows settled per kind; the verifications it ran
  // come last.
  const auto expected = [](const char* key_outcome, int settled) {
    const char* kinds[] = {"FamilyMembershipWidening", "FamilyMembershipRevocation",
                           "CommunityMembershipWidening", "CommunityMembershipRevocation",
                           "CommunityMembershipListing"};
    std::string text;
    for (int n = 0; n < 3; ++n) text += std::string("Key ") + key_outcome + "\n";
    for (const char* kind : kinds) text += std::string(kind) + " ok\n";
    text += "held Key " + std::to_string(3 * settled) + "\n";
    for (const char* kind : kinds) {
      text += "held " + std::string(kind) + " " + std::to_string(settled) + "\n";
    }
    return text + "verifications ";
  };
  const auto verifications = [](const std::string& out) {
    const std::size_t at = out.rfind("verifications ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 14));
  };
  const std::string first = settle_peer({"apply", receiver.url(), feeds, "as-served"});
  EXPECT_THAT(first, ::testing::StartsWith(expected("\"inserted\"", 0)));
  EXPECT_GT(verifications(first), 0);
  const std::string settled = settle_peer({"apply", receiver.url(), feeds, "as-served"});
  EXPECT_THAT(settled, ::testing::StartsWith(expected("\"unchanged\"", 1)));
  EXPECT_EQ(verifications(settled), 0);
  // Another row hash is other bytes: every row takes its full apply (and its signature checks),
  // and the store keeps the hashes it computed.
  const std::string lied = settle_peer({"apply", receiver.url(), feeds, "other-row-hash"});
  EXPECT_THAT(lied, ::testing::StartsWith(expected("\"unchanged\"", 0)));
  EXPECT_GT(verifications(lied), 0);

  const auto a = reopen(author);
  const std::shared_ptr<const federation::FederationDirectory> b = [&] {
    base::log::Capture quiet;
    return postgres::PostgresDirectory::create(postgres::PostgresBackend::open(receiver.url()));
  }();
  EXPECT_EQ(served_rows(*b), served_rows(*a));
  EXPECT_EQ(served_rows(*a).size(), 8u);
}

}  // namespace
}  // namespace fenra::store::test
