// Entering the mesh on the SQLite directory: a local row crosses once, in one transaction with
// its subject projections, at a serve position after every other and with its wire index entry;
// a federation-tier row answers already-in-mesh without a write; a refusal writes nothing; of
// two concurrent crossings of one row exactly one wins.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "federation/tests/crossing/crossing_test_support.hpp"
#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite {
namespace {

namespace ct = federation::crossing::testing;
using records::FederationError;
using Kind = records::FederationError::Kind;

// What the tests read back of a row, straight from the tables.
struct StoredState {
  std::string tier;
  std::string admitted_at;
  std::string envelope;
  std::string additional_scrubs;
  std::vector<std::string> subject_tiers;
  int wire_entries = 0;

  // Comparing all members lets a test state "nothing was written" as one equality, including the
  // serve position, the subject tiers and the wire index count.
  bool operator==(const StoredState&) const = default;
};

// actor_ is the key that signs the rows and node_ the key that co-scrubs them. Tests seed and
// inspect the tables through backend_ and cross rows through directory_, both over the same
// database.
class SqliteMeshEntry : public ::testing::Test {
 protected:
  SqliteMeshEntry() : actor_("k-actor", 1), node_("k-node", 2) {}

  void SetUp() override { use(key_test::memory_store()); }

  // The directory is built on the new backend and both signers' key rows are inserted at once, so
  // a test starts with its keys registered but with no attestation from this fixture.
  void use(std::shared_ptr<SqliteBackend> backend) {
    backend_ = std::move(backend);
    directory_ = SqliteDirectory::create(backend_);
    backend_->run_writer_task([&](Connection& db) {
      key_test::insert_key_row(db, actor_.record());
      key_test::insert_key_row(db, node_.record());
    });
  }

  // Stores `row` at the local tier with its subject rows, at serve position `admitted_at`.
  void seed_local(const records::Attestation& row, const std::string& admitted_at) {
    // The attestation and its subject rows go in within one writer task. Both carry the local
    // tier, so a crossing has to change both tables; state() reads the two tiers separately to
    // show it.
    backend_->run_writer_task([&](Connection& db) {
      const std::vector<std::uint8_t> hash = base::hex_decode(row.original_content_hash);
      insert_local_attestation_row(db, row, base::json::write_compact(row.attestation_envelope),
                                   hash, base::parse_rfc3339(admitted_at));
      write_attestation_subject_rows(db, row, "trace:sample:v1", "local");
    });
  }

  StoredState state(const std::string& id) {
    // All three queries run in one writer task, so no other write can fall between them and the
    // result describes a single moment.
    return backend_->run_writer_task([&](Connection& db) {
      StoredState out;
      Statement row = db.prepare_uncached(
          "SELECT tier, admitted_at, attestation_envelope, additional_scrubs FROM "
          "federation_attestations WHERE attestation_id = ?1");
      row.bind(1, id);
      // An unknown id gives the default state: empty texts, no subjects and no wire entries.
      if (!row.step()) return out;
      out.tier = row.column_text(0);
      out.admitted_at = row.column_text(1);
      out.envelope = row.column_text(2);
      out.additional_scrubs = row.column_text(3);
      // The order makes the list of tiers comparable between two reads of the same row.
      Statement subjects = db.prepare_uncached(
          "SELECT tier FROM attestation_subjects WHERE attestation_id = ?1 ORDER BY "
          "subject_key_id");
      subjects.bind(1, id);
      while (subjects.step()) out.subject_tiers.push_back(subjects.column_text(0));
      Statement wire = db.prepare_uncached(
          "SELECT COUNT(*) FROM signed_wire_index WHERE kind = 'Attestation' AND record_key = ?1");
      // The index key is a JSON object as text, {"attestation_id":"a-1"} for a-1. The id is pasted
      // in without escaping, so test ids must not contain quotes or backslashes.
      wire.bind(1, R"({"attestation_id":")" + id + R"("})");
      wire.step();
      out.wire_entries = static_cast<int>(wire.column_int64(0));
      return out;
    });
  }

  std::string greatest_position() {
    return backend_->run_writer_task([](Connection& db) {
      // A row without admitted_at takes its position from promoted_at, then from asserted_at. That
      // is how a row seeded with just an asserted_at can still be the greatest.
      Statement s = db.prepare_uncached(
          "SELECT MAX(COALESCE(admitted_at, promoted_at, asserted_at)) FROM "
          "federation_attestations");
      s.step();
      return s.column_text(0);
    });
  }

  // Naming k-node as a subject gives the row two subject projections, one for the attested key and
  // one for this subject. Without it there is one.
  records::Attestation subject_row(const std::string& id) {
    records::Attestation row = ct::local_row(actor_, id);
    row.subject_key_ids = {"k-node"};
    return row;
  }

  ct::Signer actor_, node_;
  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<SqliteDirectory> directory_;
};

// The same instant as the text given to co_scrub in the first test; the two must be changed
// together.
const base::Instant kCosigned = base::parse_rfc3339("2026-03-01T10:00:02.5Z");

TEST_F(SqliteMeshEntry, ALocalRowCrossesWithItsProjectionsAndWireEntry) {
  const records::Attestation row = subject_row("a-1");
  seed_local(row, "2026-03-01T10:00:00+00:00");
  // Another row holds a serve position far ahead of the clock: the crossed row goes after it.
  backend_->run_writer_task([](Connection& db) {
    attestation_test::insert_row(db, {.id = "ahead",
                                      .attester = "k-node",
                                      .attested = "k-node",
                                      .asserted_at = "2999-01-01T00:00:00+00:00"});
  });
  // Guards the premise: if the far row did not hold the greatest position, the expected position
  // further down would prove nothing.
  ASSERT_EQ(greatest_position(), "2999-01-01T00:00:00+00:00");

  const records::MeshCrossingOutcome outcome = directory_->enter_mesh(
      "a-1", ct::truthful(row), node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02.5Z"));

  const auto* crossed = std::get_if<records::MeshCrossing>(&outcome);
  ASSERT_NE(crossed, nullptr);
  EXPECT_EQ(crossed->attestation_id, "a-1");
  // The outcome carries the co-scrub time in a normal form with three fraction digits, so 02.5Z
  // comes back as 02.500Z.
  EXPECT_EQ(crossed->custody,
            records::CrossingCustody(
                records::crossing_custody::ActorSignedNodeCoScrubbed{"2026-03-01T10:00:02.500Z"}));
  // The age runs to the co-scrub's instant, 2.5 s after 10:00:00, and not to the time at which the
  // test runs.
  EXPECT_EQ(crossed->age_at_crossing_ms, 2500);

  const StoredState stored = state("a-1");
  EXPECT_EQ(stored.tier, "federation");
  // One microsecond past the row in 2999. The clock would have given a far earlier position, so
  // this value can only come from the table.
  EXPECT_EQ(stored.admitted_at, "2999-01-01T00:00:00.000001+00:00");
  // Compared as parsed JSON, so the check is on the content and not on the spacing of the stored
  // text.
  EXPECT_EQ(base::json::parse(stored.envelope), row.attestation_envelope);
  EXPECT_EQ(stored.subject_tiers, (std::vector<std::string>{"federation", "federation"}));
  EXPECT_EQ(stored.wire_entries, 1);

  // Read back through the directory: the co-scrub and the crossing instant are stored.
  const std::optional<records::Attestation> read = directory_->get_attestation("a-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->promoted_at, kCosigned);
  EXPECT_EQ(read->pqc_completed_at, kCosigned);
  // The actor's signature stays where it was. The node's signature is added as an entry in
  // additional_scrubs and does not replace it.
  EXPECT_EQ(read->scrub_signature_classical, row.scrub_signature_classical);
  ASSERT_EQ(read->additional_scrubs.size(), 1u);
  EXPECT_EQ(read->additional_scrubs[0].scrub_key_id, "k-node");
  EXPECT_EQ(read->additional_scrubs[0].cosigned_at, "2026-03-01T10:00:02.500Z");
  EXPECT_EQ(read->original_content_hash, row.original_content_hash);
  // The stored hash must match one computed from the row as read back. A hash left over from the
  // local form, taken before the crossing changed the row, would differ if it covers any changed
  // field.
  EXPECT_EQ(read->persist_row_hash, codecs::attestation_row_hash(*read));
}

TEST_F(SqliteMeshEntry, AnActorSignedRowWithoutSubjectsCrosses) {
  const records::Attestation row = ct::local_row(actor_, "a-1", ct::default_envelope(), false);
  seed_local(row, "2026-03-01T10:00:00+00:00");
  // The microseconds matter: the exact comparisons below fail if storing either timestamp cuts the
  // fraction to milliseconds.
  const base::Instant signed_at = base::parse_rfc3339("2026-03-01T10:00:03.123456Z");

  const records::MeshCrossingOutcome outcome = directory_->enter_mesh(
      "a-1", ct::truthful(row), actor_.actor_signed(row.attestation_envelope, signed_at));
  ASSERT_TRUE(std::holds_alternative<records::MeshCrossing>(outcome));
  // ActorSigned holds no time of its own, unlike the co-scrubbed custody. The signing instant is
  // found on the row, as scrub_timestamp and promoted_at.
  EXPECT_EQ(std::get<records::MeshCrossing>(outcome).custody,
            records::CrossingCustody(records::crossing_custody::ActorSigned{}));

  const StoredState stored = state("a-1");
  EXPECT_EQ(stored.tier, "federation");
  EXPECT_EQ(stored.subject_tiers, std::vector<std::string>{"federation"});  // the attested key
  const std::optional<records::Attestation> read = directory_->get_attestation("a-1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->scrub_signature_classical.empty());
  EXPECT_TRUE(read->scrub_signature_pqc.has_value());
  EXPECT_EQ(read->scrub_timestamp, signed_at);
  EXPECT_EQ(read->promoted_at, signed_at);
  EXPECT_EQ(read->persist_row_hash, codecs::attestation_row_hash(*read));
}

TEST_F(SqliteMeshEntry, AFederationRowIsAlreadyInMeshAndNothingIsWritten) {
  const records::Attestation row = subject_row("a-1");
  seed_local(row, "2026-03-01T10:00:00+00:00");
  const records::NodeCoScrub custody =
      node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02.5Z");
  // The first crossing has to succeed, otherwise the loop would be testing a row that is still
  // local.
  ASSERT_TRUE(std::holds_alternative<records::MeshCrossing>(
      directory_->enter_mesh("a-1", ct::truthful(row), custody)));
  const StoredState after_first = state("a-1");

  // Again, and with a description that would be refused: the same answer, no write at all.
  records::ContextualIntegrity wrong = ct::truthful(row);
  // A false sender would be refused for a local row. Getting the same answer here shows that the
  // tier is looked at before the description is judged.
  wrong.sender = "k-node";
  for (const records::ContextualIntegrity& description : {ct::truthful(row), wrong}) {
    const records::MeshCrossingOutcome outcome =
        directory_->enter_mesh("a-1", description, custody);
    EXPECT_EQ(outcome,
              records::MeshCrossingOutcome(records::mesh_crossing_outcome::AlreadyInMesh{"a-1"}));
    // Equality covers admitted_at and the wire count, so a repeat may neither move the row to a
    // later position nor add a second index entry.
    EXPECT_EQ(state("a-1"), after_first);
  }
}

TEST_F(SqliteMeshEntry, AnUnknownRowIsAnInvalidArgument) {
  // The row is built to get a matching description and co-scrub but is not stored; the id asked
  // for does not exist either.
  const records::Attestation row = subject_row("a-1");
  const FederationError error = ct::error_of([&] {
    directory_->enter_mesh("missing", ct::truthful(row),
                           node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z"));
  });
  EXPECT_EQ(error.kind(), Kind::InvalidArgument);
  EXPECT_EQ(error.detail(), "federation_attestations row missing does not exist");
}

TEST_F(SqliteMeshEntry, ARefusalWritesNothing) {
  const records::Attestation row = subject_row("a-1");
  seed_local(row, "2026-03-01T10:00:00+00:00");
  const StoredState before = state("a-1");
  records::ContextualIntegrity misdescribed = ct::truthful(row);
  misdescribed.recipient_see = records::audience::Species{};
  const records::NodeCoScrub good =
      node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z");
  // The forgery still names k-node and keeps the rest of the good co-scrub. Its classical
  // signature is made by the actor's key over the same envelope, so one wrong signature is enough
  // for a refusal.
  records::NodeCoScrub forged = good;
  forged.scrub_signature_classical = actor_.sign(row.attestation_envelope).classical;

  struct Case {
    const char* name;
    records::ContextualIntegrity description;
    records::TierPromotionCustody custody;
    Kind kind;
  };
  // Each case spoils one thing and keeps the rest valid, so the error kind shows which check
  // refused it. The last one has a genuine signature, but the attester may not act as its own
  // co-scrubber.
  const std::vector<Case> cases = {
      {"misdescribed audience", misdescribed, good, Kind::ContextualIntegrityMismatch},
      {"forged co-scrub", ct::truthful(row), forged, Kind::FederationTierUnverified},
      {"co-scrub by the attester", ct::truthful(row),
       actor_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z"), Kind::InvalidArgument},
  };
  // The cases share one stored row. That works because a refusal leaves it local; had one crossed,
  // the following calls would answer already-in-mesh and not throw.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        ct::error_of([&] { directory_->enter_mesh("a-1", c.description, c.custody); });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_EQ(state("a-1"), before);
  }
}

// On a file store the reads run on reader connections, so two crossings of one row can both
// read it as local while the writer is held; the second update then matches nothing.
TEST(SqliteMeshEntryConcurrency, OfTwoCrossingsOfOneRowExactlyOneWins) {
  // The process id keeps test processes running at the same time on separate files, and the remove
  // clears a file left by an earlier run with the same id.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("fenra-mesh-entry-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    // Declared in an inner block so that the directory and the backend are released before the
    // database file is removed.
    std::shared_ptr<SqliteBackend> backend;
    {
      base::log::Capture quiet;
      backend = open("sqlite:///" + path.string(), false);
    }
    const ct::Signer actor("k-actor", 1), node("k-node", 2);
    const records::Attestation row = ct::local_row(actor, "a-1");
    backend->run_writer_task([&](Connection& db) {
      key_test::insert_key_row(db, actor.record());
      key_test::insert_key_row(db, node.record());
      insert_local_attestation_row(db, row, base::json::write_compact(row.attestation_envelope),
                                   base::hex_decode(row.original_content_hash),
                                   base::parse_rfc3339("2026-03-01T10:00:00Z"));
    });
    const auto directory = SqliteDirectory::create(backend);
    // Both crossings use this same valid custody, so either could succeed alone and the loser
    // fails because of the race.
    const records::NodeCoScrub custody =
        node.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z");

    // Two signals: `held` tells the test that the writer is taken, and `release` lets the holder
    // give it back.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> held;
    // Holds the writer until both crossings have read and checked the row and wait for it.
    std::thread holder([&] {
      backend->run_writer_task([&](Connection&) {
        held.set_value();
        released.wait();
      });
    });
    // Without this wait a crossing could get the writer before the holder and finish, and the
    // other would then find a federation row and answer already-in-mesh.
    held.get_future().wait();
    std::atomic<pid_t> crossers[2] = {0, 0};
    auto cross = [&](int i) {
      // Published before the crossing starts, so the test can watch this thread while it is
      // blocked inside enter_mesh. Zero means the thread has not got this far.
      crossers[i] = test_support::kernel_thread_id();
      // Outcome and error both become text, so the two results can be sorted and compared without
      // knowing which thread won.
      try {
        return std::string(
            records::debug_text(directory->enter_mesh("a-1", ct::truthful(row), custody)));
      } catch (const FederationError& error) {
        return std::string(error.what());
      }
    };
    // std::launch::async is required: a deferred call would not start until get(), so its thread
    // id would stay zero while the test waits for it below.
    std::future<std::string> first = std::async(std::launch::async, cross, 0);
    std::future<std::string> second = std::async(std::launch::async, cross, 1);
    // Sleeping in the kernel is the sign that a crossing has done its reads and is queued for the
    // writer. Releasing earlier could let one crossing commit before the other has read the row as
    // local.
    test_support::eventually([&] {
      return crossers[0] != 0 && crossers[1] != 0 &&
             test_support::sleeps_in_kernel(crossers[0]) &&
             test_support::sleeps_in_kernel(crossers[1]);
    });
    release.set_value();
    holder.join();
    std::vector<std::string> results{first.get(), second.get()};
    // Upper-case 'C' sorts before lower-case 'c', so "Crossed(" comes first and "conflicts"
    // second, whichever thread won.
    std::sort(results.begin(), results.end());
    EXPECT_TRUE(results[0].starts_with("Crossed(")) << results[0];
    EXPECT_EQ(results[1],
              "conflicts with existing row: federation_attestations row a-1 was concurrently "
              "promoted");
    // The losing crossing must not have undone or altered the winner's tier change.
    EXPECT_EQ(directory->get_attestation("a-1")->tier, "federation");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace fenra::store::sqlite
