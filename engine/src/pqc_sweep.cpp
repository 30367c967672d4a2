#include "fenra/engine/pqc_sweep.hpp"

#include <exception>
#include <functional>
#include <set>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/cold_path_completion.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Table {
  std::string_view name;  // the row kind named in a failure's log line
  std::function<std::vector<records::HybridPendingRow>(std::int64_t)> list;
  // Attaches (public key, signature) to the row with that id.
  std::function<void(const std::string&, const std::string&, const std::string&)> attach;
  std::uint64_t PqcSweepCounts::*signed_count;
};

}  // namespace

PqcSweepCounts pqc_sweep_pass(const federation::FederationDirectory& directory,
                              const records::LocalSigner& signer, std::int64_t batch_size) {
  const Table tables[] = {
      {"key", [&](std::int64_t n) { return directory.list_hybrid_pending_keys(n); },
       [&](const std::string& id, const std::string& key, const std::string& sig) {
         directory.attach_key_pqc_signature(id, key, sig);
       },
       &PqcSweepCounts::keys_signed},
      {"attestation", [&](std::int64_t n) { return directory.list_hybrid_pending_attestations(n); },
       [&](const std::string& id, const std::string&, const std::string& sig) {
         directory.attach_attestation_pqc_signature(id, sig);
       },
       &PqcSweepCounts::attestations_signed},
      {"revocation", [&](std::int64_t n) { return directory.list_hybrid_pending_revocations(n); },
       [&](const std::string& id, const std::string&, const std::string& sig) {
         directory.attach_revocation_pqc_signature(id, sig);
       },
       &PqcSweepCounts::revocations_signed},
  };
  PqcSweepCounts counts;
  for (const Table& table : tables) {
    // A row that failed stays pending and comes back in every later batch; it is not tried
    // again, and each read asks for that many more rows so that it still brings up to
    // `batch_size` rows not yet seen.
    std::set<std::string> seen;
    std::int64_t failed_here = 0;
    for (;;) {
      const std::int64_t limit = batch_size + failed_here;
      const std::vector<records::HybridPendingRow> batch = table.list(limit);
      bool fresh = false;
      for (const records::HybridPendingRow& row : batch) {
        if (!seen.insert(row.id).second) continue;
        fresh = true;
        ++counts.scanned;
        try {
          const PqcHalf half =
              sign_canonical_envelope(signer, row.envelope, row.scrub_signature_classical);
          table.attach(row.id, half.public_key_b64, half.signature_b64);
          ++counts.signed_;
          ++(counts.*table.signed_count);
        } catch (const std::exception& error) {
          ++counts.failed;
          ++failed_here;
          base::log::warn(
              kLogTarget, "fenra-persist: PQC sweep row failed",
              {{"kind", table.name}, {"id", row.id}, {"error", std::string_view(error.what())}});
        }
      }
      if (!fresh || static_cast<std::int64_t>(batch.size()) < limit) break;
    }
  }
  return counts;
}

}  // namespace fenra::engine
