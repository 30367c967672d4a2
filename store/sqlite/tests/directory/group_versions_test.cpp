// Group supersession on a SQLite file store, for what only this store shows: the writer
// transaction (two supersedes of one head at once, a failure between the history insert and the
// head rewrite), the rows and admission instants on disk, the community columns, the
// affiliations cohort the history table does not admit, and the wire index entry of the new
// head. Writes and reads go through the directory; raw SQL only to see or damage the disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using key_test::at;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GroupVersionsTest : public ::testing::Test {
 protected:
  GroupVersionsTest() {
    dir_ = test_support::make_temp_folder("fenra-group-versions-");
    {
      base::log::Capture quiet;
      backend_ = open("sqlite:///" + (dir_ / "node.db").string(), false);
    }
    directory_ = SqliteDirectory::create(backend_);
    for (const char* key : {"k-a", "k-b", "k-c"}) {
      key_test::seed(*backend_, key_test::key_record(key));
    }
    directory_->put_family_local(founding_family());
  }
  ~GroupVersionsTest() override {
    directory_.reset();
    backend_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static records::Family founding_family() {
    records::Family family;
    family.family_key_id = "fam-s";
    family.family_name = "Stone";
    family.founded_at = at("2026-03-01T10:00:00.250Z");
    family.consensus_protocol = "majority";
    family.members.push_back({"k-a", at("2026-03-01T10:00:01Z"), std::string("founder")});
    return family;
  }

  std::string head_hash() const { return directory_->lookup_family("fam-s")->persist_row_hash; }

  // The next signed version of fam-s, chained to the held head.
  records::SignedFamily next_family(std::string name) const {
    records::SignedFamily next;
    next.family = founding_family();
    next.family.family_name = std::move(name);
    next.family.members.push_back({"k-b", at("2026-03-02T00:00:00Z"), std::nullopt});
    next.family.prev_head_digest = head_hash();
    next.family.persist_row_hash = "claimed by the sender";
    next.authority_key_id = "k-a";
    next.scrub_signature_classical = "c2ln";
    return next;
  }

  std::uint32_t supersede_family(const records::SignedFamily& next,
                                 const std::optional<json::Value>& authorization = std::nullopt) {
    return directory_->supersede_group_row(
        records::Cohort::family, json::parse(codecs::write_signed_family(next)), authorization);
  }

  // A one-column, one-row query on the writer, as text (NULL: none).
  std::optional<std::string> disk_text(const std::string& sql) const {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<std::string> {
      Statement statement = db.prepare(sql);
      if (!statement.step() || statement.column_is_null(0)) return std::nullopt;
      return statement.column_text(0);
    });
  }
  std::int64_t history_rows() const {
    return backend_->run_writer_task([](Connection& db) {
      Statement statement = db.prepare("SELECT COUNT(*) FROM federation_group_versions");
      statement.step();
      return statement.column_int64(0);
    });
  }
  void exec(const std::string& sql) const { key_test::exec(*backend_, sql); }

  // A signed community head as the settle procedure writes it.
  records::SignedCommunity insert_community(std::string key) const {
    records::SignedCommunity community;
    community.community.community_key_id = std::move(key);
    community.community.community_name = "Room";
    community.community.founded_at = at("2026-04-01T00:00:00Z");
    community.community.consensus_protocol = "quorum:2/3";
    community.community.members.push_back({"k-a", at("2026-04-01T00:00:00.5Z"), std::nullopt});
    community.community.persist_row_hash = codecs::community_row_hash(community.community);
    community.authority_key_id = "k-a";
    community.scrub_signature_classical = "classical-sig";
    backend_->run_writer_task([&](Connection& writer) {
      CommunityInsert row;
      row.signed_community = &community;
      row.members_json = write_members_json(community.community.members);
      row.persist_row_hash = community.community.persist_row_hash;
      row.cosignatures_json = "[]";
      row.lineage_json = "[]";
      insert_community_or_ignore(writer, row);
    });
    return community;
  }

  fs::path dir_;
  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<const SqliteDirectory> directory_;
};

FederationError refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "the call succeeded";
  return FederationError::backend("no refusal");
}

// Of many supersedes of one head at once, each chained to that head, exactly one wins; every
// other one is judged against the winner's head and refused, and one history row is kept.
TEST_F(GroupVersionsTest, ConcurrentSupersedesOfOneHeadHaveOneWinner) {
  ASSERT_GT(backend_->readers()->total(), 0u);
  constexpr int kThreads = 8;
  std::vector<json::Value> offers;
  for (int i = 0; i < kThreads; ++i) {
    offers.push_back(
        json::parse(codecs::write_signed_family(next_family("offer " + std::to_string(i)))));
  }
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        if (directory_->supersede_group_row(records::Cohort::family, offers[i], std::nullopt) ==
            2u) {
          ++won;
        }
      } catch (const FederationError& error) {
        if (error.kind() == FederationError::Kind::Conflict &&
            std::string(error.what()).find("lineage_prev_head_mismatch") != std::string::npos) {
          ++refused;
        } else {
          failures[i] = error.what();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(history_rows(), 1);
  const std::vector<records::GroupVersion> chain =
      directory_->list_group_versions(records::Cohort::family, "fam-s");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(codecs::read_family(chain[0].snapshot).family_name, "Stone");
  EXPECT_THAT(codecs::read_family(chain[1].snapshot).family_name, HasSubstr("offer "));
  EXPECT_EQ(
      disk_text(
          "SELECT CAST(version AS TEXT) FROM federation_families WHERE family_key_id = 'fam-s'"),
      "2");
}

// A failure after the history insert (here the head rewrite, refused by a trigger) rolls the
// whole supersede back: the old head stays, no history row is left, and the writer is free for
// the next supersede, which then succeeds.
TEST_F(GroupVersionsTest, FailureBetweenHistoryAndHeadLeavesNothingBehind) {
  const records::Family before = *directory_->lookup_family("fam-s");
  exec(
      "CREATE TRIGGER refuse_head BEFORE UPDATE ON federation_families BEGIN SELECT "
      "RAISE(ABORT, 'head rewrite refused'); END");
  const records::SignedFamily next = next_family("Stone, widened");
  const FederationError error = refusal([&] { supersede_family(next); });
  EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
  EXPECT_EQ(error.detail(), "supersede family: head rewrite refused");
  EXPECT_EQ(directory_->lookup_family("fam-s"), before);
  EXPECT_EQ(history_rows(), 0);
  EXPECT_EQ(
      disk_text(
          "SELECT CAST(version AS TEXT) FROM federation_families WHERE family_key_id = 'fam-s'"),
      "1");

  exec("DROP TRIGGER refuse_head");
  EXPECT_EQ(supersede_family(next), 2u);
  EXPECT_EQ(history_rows(), 1);
}

// What the supersede leaves on disk: the history row's columns, and the new head's columns with
// the store's own hash, the new version and the signature, proof and cosignature texts.
TEST_F(GroupVersionsTest, SupersedeWritesHistoryAndHeadColumns) {
  const std::string held = head_hash();
  records::SignedFamily next = next_family("Stone, widened");
  next.family.dissolved_at = at("2026-05-01T00:00:00.5Z");
  next.scrub_signature_pqc = "cHFj";
  next.supersede_proof = records::GroupSupersedeProof{held, json::parse(R"({"op":"add"})"), {}};
  next.cosignatures.push_back({"k-b", "Y28=", std::nullopt});
  const json::Value authorization = json::parse(R"({"envelope": {"op": "add"}})");
  EXPECT_EQ(supersede_family(next, authorization), 2u);

  const std::string history =
      "SELECT %s FROM federation_group_versions WHERE cohort = 'family' AND group_key_id = "
      "'fam-s' AND version = 1";
  const auto history_column = [&](const std::string& column) {
    std::string sql = history;
    sql.replace(sql.find("%s"), 2, column);
    return disk_text(sql);
  };
  EXPECT_EQ(history_column("persist_row_hash"), held);
  EXPECT_EQ(history_column("change_authorization"), R"({"envelope":{"op":"add"}})");
  records::Family founded = founding_family();
  founded.persist_row_hash = held;
  EXPECT_EQ(codecs::read_family(json::parse(*history_column("snapshot"))), founded);
  EXPECT_THAT(*history_column("superseded_at"), ::testing::EndsWith("+00:00"));

  const auto head_column = [&](const std::string& column) {
    return disk_text("SELECT " + column +
                     " FROM federation_families WHERE family_key_id = 'fam-s'");
  };
  next.family.persist_row_hash = codecs::family_row_hash(next.family);
  EXPECT_EQ(head_column("persist_row_hash"), next.family.persist_row_hash);
  EXPECT_EQ(head_column("CAST(version AS TEXT)"), "2");
  EXPECT_EQ(head_column("dissolved_at"), "2026-05-01T00:00:00.500+00:00");
  EXPECT_EQ(head_column("authority_key_id"), "k-a");
  EXPECT_EQ(head_column("scrub_signature_pqc"), "cHFj");
  EXPECT_EQ(codecs::read_supersede_proof_text(*head_column("supersede_proof")),
            *next.supersede_proof);
  EXPECT_EQ(codecs::read_cosignatures_text(*head_column("cosignatures")), next.cosignatures);
  EXPECT_EQ(directory_->lookup_family("fam-s"), next.family);
}

// The new head's admission instant only grows within its table: with the table's greatest
// instant ahead of the clock, the head is admitted one microsecond after it.
TEST_F(GroupVersionsTest, AdmissionFollowsTheTablesGreatestInstant) {
  records::Family other = founding_family();
  other.family_key_id = "fam-later";
  directory_->put_family_local(other);
  exec(
      "UPDATE federation_families SET admitted_at = '2999-01-01T00:00:00+00:00' WHERE "
      "family_key_id = 'fam-later'");
  EXPECT_EQ(supersede_family(next_family("Stone, widened")), 2u);
  EXPECT_EQ(disk_text("SELECT admitted_at FROM federation_families WHERE family_key_id = 'fam-s'"),
            "2999-01-01T00:00:00.000001+00:00");
}

// The signed wire index carries the new head after the supersede.
TEST_F(GroupVersionsTest, NewHeadIsInTheWireIndex) {
  records::SignedFamily next = next_family("Stone, widened");
  EXPECT_EQ(supersede_family(next), 2u);
  const std::optional<std::string> hash = disk_text(
      "SELECT content_hash FROM signed_wire_index WHERE kind = 'Family' AND record_key = "
      "'{\"family_key_id\":\"fam-s\"}'");
  ASSERT_TRUE(hash.has_value());
  const std::optional<std::vector<std::uint8_t>> bytes =
      directory_->lookup_signed_record_by_content_hash("Family", *hash);
  ASSERT_TRUE(bytes.has_value());
  next.family.persist_row_hash = codecs::family_row_hash(next.family);
  EXPECT_EQ(codecs::read_signed_family_bytes(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())),
            next);
}

// A community supersede writes its own columns (policy, lineage, cosignatures) and chains its
// history; the listing shows each superseded version once, then the head.
TEST_F(GroupVersionsTest, CommunityChainAndColumns) {
  const records::SignedCommunity founded = insert_community("com-1");
  records::SignedCommunity second = founded;
  second.community.community_name = "Room, renamed";
  second.community.prev_head_digest = founded.community.persist_row_hash;
  second.community.policy_blob = json::parse(R"({"cohort_subkind": "geographic"})");
  second.lineage.push_back(founded);
  second.cosignatures.push_back({"k-b", "Y28=", std::string("cHE=")});
  const auto supersede = [&](const records::SignedCommunity& next) {
    return directory_->supersede_group_row(records::Cohort::community,
                                           json::parse(codecs::write_signed_community(next)),
                                           std::nullopt);
  };
  EXPECT_EQ(supersede(second), 2u);
  second.community.persist_row_hash = codecs::community_row_hash(second.community);
  EXPECT_EQ(directory_->lookup_signed_community("com-1"), second);

  records::SignedCommunity third = second;
  third.community.community_name = "Room, third";
  third.community.prev_head_digest = second.community.persist_row_hash;
  third.community.policy_blob.reset();
  EXPECT_EQ(supersede(third), 3u);
  EXPECT_EQ(disk_text("SELECT policy_blob FROM federation_communities"), std::nullopt);

  const std::vector<records::GroupVersion> chain =
      directory_->list_group_versions(records::Cohort::community, "com-1");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(codecs::read_community(chain[0].snapshot), founded.community);
  EXPECT_EQ(codecs::read_community(chain[1].snapshot), second.community);
  third.community.persist_row_hash = codecs::community_row_hash(third.community);
  EXPECT_EQ(codecs::read_community(chain[2].snapshot), third.community);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].version, i + 1);
    EXPECT_EQ(chain[i].is_current, i == 2);
    EXPECT_EQ(chain[i].superseded_at.has_value(), i < 2);
  }
}

// Refusals with the texts this store gives, each changing nothing: the self cohort, and the
// affiliations cohort, whose groups live in the community table but whose word the history
// table does not admit.
TEST_F(GroupVersionsTest, SelfAndAffiliationsChangeNothing) {
  const records::SignedCommunity founded = insert_community("com-1");
  records::SignedCommunity next = founded;
  next.community.community_name = "Room, renamed";
  next.community.prev_head_digest = founded.community.persist_row_hash;
  const json::Value next_row = json::parse(codecs::write_signed_community(next));
  struct Case {
    records::Cohort cohort;
    FederationError::Kind kind;
    std::string detail;  // a prefix
  };
  const Case cases[] = {
      {records::Cohort::self, FederationError::Kind::InvalidArgument,
       "supersede: the `self` cohort is not versioned (manage occurrences via "
       "put_identity_occurrence / put_identity_occurrence_revocation)"},
      {records::Cohort::affiliations, FederationError::Kind::Backend,
       "supersede affiliations: CHECK constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(records::cohort_word(c.cohort));
    const FederationError error =
        refusal([&] { directory_->supersede_group_row(c.cohort, next_row, std::nullopt); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_THAT(error.detail(), ::testing::StartsWith(c.detail));
    EXPECT_EQ(directory_->lookup_signed_community("com-1"), founded);
    EXPECT_EQ(history_rows(), 0);
  }
  // An affiliations group lists as its head alone.
  const std::vector<records::GroupVersion> chain =
      directory_->list_group_versions(records::Cohort::affiliations, "com-1");
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].is_current);
}

}  // namespace
}  // namespace fenra::store::sqlite
