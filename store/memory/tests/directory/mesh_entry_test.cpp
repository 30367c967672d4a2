// Entering the mesh on the memory directory: a local row crosses once, in its place in the
// attestation list, with an arrival stamp after every other row and its wire index entry; a
// federation-tier row answers already-in-mesh without a write; an unknown id and a refused
// crossing write nothing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {
namespace {

namespace ct = federation::crossing::testing;
using records::FederationError;
using Kind = records::FederationError::Kind;

// Calls enter_mesh on rows seeded into a memory backend and compares the state before and after.
// The fixture fixes the clock at this instant and registers two signers: the actor attests the row
// and the node co-scrubs its envelope. A test seeds its rows, keeps a copy to describe the
// crossing with, and takes snapshots around the call. Comparing two snapshots covers the whole
// attestation list, the stamp of one row and the number of attestation index entries, so an
// unwanted write to these shows up.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T10:00:05Z");
// Far beyond the standing clock, so a stamp taken from the clock alone would sort before a row
// asserted here.
const base::Instant kAhead = base::parse_rfc3339("2999-01-01T00:00:00Z");

// What a test reads back of the state around one row.
struct Snapshot {
  std::vector<records::Attestation> rows;
  // Empty when the row has no stamp or when no attestation stamps exist at all.
  std::optional<base::Instant> stamp;
  std::size_t attestation_index_entries = 0;

  // Compares the rows in list order with all their fields, so a moved row counts as a change too.
  bool operator==(const Snapshot&) const = default;
};

class MemoryMeshEntry : public ::testing::Test {
 protected:
  MemoryMeshEntry() : actor_("k-actor", 1), node_("k-node", 2) {
    MemoryBackendOptions options;
    options.clock = [] { return kNow; };
    backend_ = std::make_shared<MemoryBackend>(std::move(options));
    directory_ = MemoryDirectory::create(backend_);
    backend_->with_state([&](MemoryState& s) {
      for (const ct::Signer* signer : {&actor_, &node_}) {
        // Placed directly in the key table, so that crossings can find both signers without a key
        // write.
        s.key_records.emplace(signer->key_id(), signer->record());
      }
    });
  }

  // Adds the row alone, with no stamp and no index entry; whatever a snapshot later finds of these
  // came from the crossing.
  void seed(records::Attestation row) {
    backend_->with_state([&](MemoryState& s) { s.attestations.push_back(std::move(row)); });
  }

  Snapshot snapshot(const std::string& id) const {
    return backend_->with_state([&](const MemoryState& s) {
      Snapshot out;
      out.rows = s.attestations;
      if (auto kind = s.kind_stamps.find("Attestation"); kind != s.kind_stamps.end()) {
        if (auto stamp = kind->second.find(id); stamp != kind->second.end()) {
          out.stamp = stamp->second;
        }
      }
      for (const auto& [pair, record_key] : s.signed_wire_index) {
        if (pair.first == "Attestation") ++out.attestation_index_entries;
      }
      return out;
    });
  }

  // Signs the row's envelope in the node's name, 2.5 seconds before the standing clock.
  records::NodeCoScrub co_scrub(const records::Attestation& row) const {
    return node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02.5Z");
  }

  ct::Signer actor_, node_;
  std::shared_ptr<MemoryBackend> backend_;
  std::shared_ptr<MemoryDirectory> directory_;
};

TEST_F(MemoryMeshEntry, ALocalRowCrossesInPlaceAfterEveryOtherRow) {
  const records::Attestation row = ct::local_row(actor_, "a-1");
  seed(row);
  // A federation row asserted far ahead of the clock: the crossed row is stamped after it.
  records::Attestation ahead = ct::local_row(node_, "ahead");
  ahead.tier = "federation";
  ahead.asserted_at = kAhead;
  seed(ahead);

  const records::MeshCrossingOutcome outcome =
      directory_->enter_mesh("a-1", ct::truthful(row), co_scrub(row));
  const auto* crossed = std::get_if<records::MeshCrossing>(&outcome);
  // Stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(crossed, nullptr);
  EXPECT_EQ(crossed->attestation_id, "a-1");

  const Snapshot after = snapshot("a-1");
  ASSERT_EQ(after.rows.size(), 2u);
  EXPECT_EQ(after.rows[0].attestation_id, "a-1");  // kept its place
  EXPECT_EQ(after.rows[0].tier, "federation");
  EXPECT_EQ(after.rows[0].attestation_envelope, row.attestation_envelope);
  ASSERT_EQ(after.rows[0].additional_scrubs.size(), 1u);
  EXPECT_EQ(after.rows[0].additional_scrubs[0].scrub_key_id, "k-node");
  EXPECT_EQ(after.rows[0].persist_row_hash, codecs::attestation_row_hash(after.rows[0]));
  // The clock reads 2026, but the row ahead is asserted at the start of 2999, so the stamp becomes
  // that instant plus 1,000 nanoseconds.
  EXPECT_EQ(after.stamp, (base::Instant{kAhead.seconds, 1000}));
  // Two rows are stored but one index entry exists: the seeded row ahead never got one.
  EXPECT_EQ(after.attestation_index_entries, 1u);

  // The feed serves the crossed row last, at its new stamp.
  const std::vector<records::ServedAttestation> feed =
      directory_->list_attestations_since(std::nullopt, 10);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].attestation.attestation_id, "ahead");
  EXPECT_EQ(feed[1].attestation.attestation_id, "a-1");
  EXPECT_EQ(feed[1].admitted_at, *after.stamp);
}

TEST_F(MemoryMeshEntry, AFederationRowIsAlreadyInMeshAndNothingIsWritten) {
  const records::Attestation row = ct::local_row(actor_, "a-1");
  seed(row);
  ASSERT_TRUE(std::holds_alternative<records::MeshCrossing>(
      directory_->enter_mesh("a-1", ct::truthful(row), co_scrub(row))));
  const Snapshot after_first = snapshot("a-1");

  // Again, and with a description that would be refused: the same answer, no write at all.
  records::ContextualIntegrity wrong = ct::truthful(row);
  // The sender is now the node instead of the attester. Since the answer is still AlreadyInMesh,
  // the tier is looked at before the description is judged.
  wrong.sender = "k-node";
  for (const records::ContextualIntegrity& description : {ct::truthful(row), wrong}) {
    EXPECT_EQ(directory_->enter_mesh("a-1", description, co_scrub(row)),
              records::MeshCrossingOutcome(records::mesh_crossing_outcome::AlreadyInMesh{"a-1"}));
    EXPECT_EQ(snapshot("a-1"), after_first);
  }
}

TEST_F(MemoryMeshEntry, UnknownRowsAndRefusedCrossingsWriteNothing) {
  const records::Attestation row = ct::local_row(actor_, "a-1");
  seed(row);
  // Taken before the first attempt and reused for the refusals below, so a partial write left by
  // one case would also show in the next.
  const Snapshot before = snapshot("a-1");

  const FederationError unknown =
      ct::error_of([&] { directory_->enter_mesh("missing", ct::truthful(row), co_scrub(row)); });
  EXPECT_EQ(unknown.kind(), Kind::InvalidArgument);
  EXPECT_EQ(unknown.detail(), "federation_attestations row missing does not exist");

  records::ContextualIntegrity misdescribed = ct::truthful(row);
  misdescribed.recipient_see = records::audience::Species{};
  records::NodeCoScrub forged = co_scrub(row);
  // The signature covers the right envelope but comes from the actor's key, while the co-scrub
  // still names k-node, so it cannot verify under that key.
  forged.scrub_signature_classical = actor_.sign(row.attestation_envelope).classical;
  struct Case {
    const char* name;
    records::ContextualIntegrity description;
    records::TierPromotionCustody custody;
    Kind kind;
  };
  // Each case changes one input and keeps the other truthful, so the expected kind points to a
  // single cause. In the last one the signature is the actor's own, and it is refused because the
  // attester cannot co-scrub its own row.
  const std::vector<Case> cases = {
      {"misdescribed audience", misdescribed, co_scrub(row), Kind::ContextualIntegrityMismatch},
      {"forged co-scrub", ct::truthful(row), forged, Kind::FederationTierUnverified},
      {"co-scrub by the attester", ct::truthful(row),
       actor_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z"), Kind::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        ct::error_of([&] { directory_->enter_mesh("a-1", c.description, c.custody); });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    // The row must still be local, unstamped and without an index entry.
    EXPECT_EQ(snapshot("a-1"), before);
  }
}

}  // namespace
}  // namespace fenra::store::memory
