/*
 * Finds keys, attestations and revocations that are still waiting for their post-quantum
 * signature, signs each one's envelope with the given signer and attaches the result. One generic
 * routine does the work, driven by a small table per record kind that supplies the listing call,
 * the attaching call, the log texts and the counter to fill. Failures are logged and counted
 * instead of thrown, so one bad row or one failed listing does not hold up the rest.
 */
#include "fenra/engine/pqc_sweep.hpp"

#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/cold_path_completion.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

struct Table {
  std::string_view id_field;      // the log field naming a row
  std::string_view list_failed;   // the WARN of a failed listing
  std::string_view attach_failed; // the WARN of a failed attach
  std::function<std::vector<records::HybridPendingRow>(std::int64_t)> list;
  // Attaches (public key, signature) to the row with that id; only a key record takes the key.
  std::function<void(const std::string&, const std::string&, const std::string&)> attach;
  // Picks the part of the report that belongs to this table, so sweep_table can count without
  // knowing which kind it handles.
  PqcSweepCounts PqcSweepReport::*counts;
};

void sweep_table(const Table& table, const records::LocalSigner& signer, std::int64_t limit,
                 PqcSweepReport& report) {
  PqcSweepCounts& counts = report.*table.counts;
  std::vector<records::HybridPendingRow> rows;
  try {
    rows = table.list(limit);
  } catch (const std::exception& error) {
    // A failed listing shows only in the log: the table's counts all stay zero, and failed is not
    // raised.
    base::log::warn(kLogTarget, table.list_failed, {{"error", std::string_view(error.what())}});
    return;
  }
  counts.scanned = rows.size();
  for (const records::HybridPendingRow& row : rows) {
    PqcHalf half;
    try {
      // The classical signature goes in with the envelope, so each half is made for that row alone
      // and cannot be reused for another.
      half = sign_canonical_envelope(signer, row.envelope, row.scrub_signature_classical);
    } catch (const std::exception& error) {
      base::log::warn(kLogTarget, "sweep: cold_path_pqc_sign failed",
                      {{table.id_field, row.id}, {"error", std::string_view(error.what())}});
      ++counts.failed;
      continue;
    }
    try {
      table.attach(row.id, half.public_key_b64, half.signature_b64);
      ++counts.signed_;
    } catch (const records::FederationError& error) {
      // Another worker got there first, so the row is neither signed here nor failed. Scanned can
      // therefore exceed the other two together: 10 scanned with 7 signed and 1 failed means 2
      // such rows. This handler stands before the general one so that the token is looked at
      // first.
      if (error.kind_token() == "federation_conflict") {
        base::log::debug(kLogTarget, "sweep: row hybrid-completed by another worker",
                         {{table.id_field, row.id}});
        continue;
      }
      base::log::warn(kLogTarget, table.attach_failed,
                      {{table.id_field, row.id}, {"error", std::string_view(error.what())}});
      ++counts.failed;
    } catch (const std::exception& error) {
      base::log::warn(kLogTarget, table.attach_failed,
                      {{table.id_field, row.id}, {"error", std::string_view(error.what())}});
      ++counts.failed;
    }
  }
}

}  // namespace

PqcSweepReport pqc_sweep_pass(const federation::FederationDirectory& directory,
                              const records::LocalSigner& signer,
                              std::int64_t batch_size) noexcept {
  // Every backend reads a negative size as no limit, not only those whose SQL allows it.
  const std::int64_t limit = batch_size < 0 ? std::numeric_limits<std::int64_t>::max() : batch_size;
  // The lambdas hold the directory by reference, which is enough because the tables do not outlive
  // this call. The last two ignore the public key they are handed.
  const Table tables[] = {
      {"key_id", "sweep_keys: list_hybrid_pending_keys failed",
       "sweep: attach_key_pqc_signature failed",
       [&](std::int64_t n) { return directory.list_hybrid_pending_keys(n); },
       [&](const std::string& id, const std::string& key, const std::string& sig) {
         directory.attach_key_pqc_signature(id, key, sig);
       },
       &PqcSweepReport::keys},
      {"attestation_id", "sweep_attestations: list failed",
       "sweep: attach_attestation_pqc_signature failed",
       [&](std::int64_t n) { return directory.list_hybrid_pending_attestations(n); },
       [&](const std::string& id, const std::string&, const std::string& sig) {
         directory.attach_attestation_pqc_signature(id, sig);
       },
       &PqcSweepReport::attestations},
      {"revocation_id", "sweep_revocations: list failed",
       "sweep: attach_revocation_pqc_signature failed",
       [&](std::int64_t n) { return directory.list_hybrid_pending_revocations(n); },
       [&](const std::string& id, const std::string&, const std::string& sig) {
         directory.attach_revocation_pqc_signature(id, sig);
       },
       &PqcSweepReport::revocations},
  };
  PqcSweepReport report;
  for (const Table& table : tables) {
    // The function is noexcept, so an exception leaving this loop would end the process. Catching
    // per table also lets the remaining tables run.
    try {
      sweep_table(table, signer, limit, report);
    } catch (...) {
      // Logging itself failed (out of memory); what was counted stands.
    }
    // Added up outside the try block, so the totals include a table that was broken off halfway.
    const PqcSweepCounts& counts = report.*table.counts;
    report.scanned += counts.scanned;
    report.signed_ += counts.signed_;
    report.failed += counts.failed;
  }
  return report;
}

}  // namespace fenra::engine
