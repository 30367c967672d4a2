// One post-quantum sweep pass over a directory: a row that cannot be signed is logged, counted
// and left pending, and rows that keep failing cannot hold the pass in a loop whatever the batch
// size; an engine without an ML-DSA-65 key signs nothing.

#include "fenra/engine/pqc_sweep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::engine {
namespace {

records::Attestation pending(const std::string& id, std::string classical, std::int64_t second) {
  records::Attestation row;
  row.attestation_id = id;
  row.attesting_key_id = "k-a";
  row.attested_key_id = "k-b";
  row.attestation_type = "scores";
  row.asserted_at = base::Instant{1767225600 + second, 0};
  row.attestation_envelope = base::json::parse(R"({"dimension":"d"})");
  row.scrub_signature_classical = std::move(classical);
  row.scrub_key_id = "k-a";
  row.scrub_timestamp = row.asserted_at;
  return row;
}

class PqcSweepPass : public ::testing::Test {
 protected:
  PqcSweepPass() : backend_(std::make_shared<store::memory::MemoryBackend>()) {
    directory_ = store::memory::MemoryDirectory::create(backend_);
  }
  void seed(std::vector<records::Attestation> rows) {
    backend_->with_state([&](store::memory::MemoryState& state) {
      for (auto& row : rows) state.attestations.push_back(std::move(row));
    });
  }
  std::shared_ptr<store::memory::MemoryBackend> backend_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

TEST_F(PqcSweepPass, FailedRowsAreLoggedLeftPendingAndNeverRetriedInOnePass) {
  // Two rows whose classical half does not decode come first in every batch of one.
  seed({pending("att-bad-1", "not base64!", 0), pending("att-bad-2", "@@@@", 1),
        pending("att-good", "c2lnbmF0dXJl", 2)});
  const test::Identity node = test::make_identity("node", 5);
  base::log::Capture capture;
  const PqcSweepCounts counts = pqc_sweep_pass(*directory_, *node.local, 1);
  PqcSweepCounts expected;
  expected.scanned = 3;
  expected.signed_ = 1;
  expected.failed = 2;
  expected.attestations_signed = 1;
  EXPECT_EQ(counts, expected);
  EXPECT_TRUE(directory_->get_attestation("att-good")->scrub_signature_pqc);
  std::vector<std::string> pending_ids;
  for (const auto& row : directory_->list_hybrid_pending_attestations(10)) {
    pending_ids.push_back(row.id);
  }
  EXPECT_EQ(pending_ids, (std::vector<std::string>{"att-bad-1", "att-bad-2"}));

  std::vector<std::string> failures;
  for (const base::log::Event& e : capture.events()) {
    if (e.message != "fenra-persist: PQC sweep row failed") continue;
    EXPECT_EQ(e.level, base::log::Level::kWarn);
    failures.push_back(e.fields[1].value.value_or("") + " " + e.fields[2].value.value_or(""));
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(failures[0].starts_with("att-bad-1 classical_sig base64 decode: ")) << failures[0];
}

TEST_F(PqcSweepPass, ASignerWithoutAnMlDsaKeySignsNothing) {
  seed({pending("att-1", "c2lnbmF0dXJl", 0)});
  const test::Identity classical_only = test::make_identity("node", 5, false);
  base::log::Capture capture;
  const PqcSweepCounts counts = pqc_sweep_pass(*directory_, *classical_only.local, 1000);
  EXPECT_EQ(counts.scanned, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.signed_, 0u);
  EXPECT_FALSE(directory_->get_attestation("att-1")->scrub_signature_pqc);
}

}  // namespace
}  // namespace fenra::engine
