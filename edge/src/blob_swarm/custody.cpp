/*
 * Reports to the federation whether this edge holds a file's blob. After a pull,
 * file_pulled_custody picks out the stored files whose scope calls for a report, renew_custody
 * decides from the latest report whether a new one is due, and file_custody_report builds and
 * files it. The mutex in the shared puller state covers the decision and the filing together.
 * Failures travel back as values and end in a log line, not as an error of the pull.
 */
#include "fenra/edge/blob_swarm/custody.hpp"

#include <exception>
#include <mutex>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/durability.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;
using federation::blob::CustodyAckState;

namespace {

constexpr std::string_view kCustody = "fenra_edge::blob_swarm::custody";

}  // namespace

// Every refusal and every std::exception comes back as CustodyNotFiled with its text, so callers
// need no handler. It takes no lock itself: renew_custody holds the mutex around it, and a direct
// call would run outside that order.
CustodyFilingResult file_custody_report(const PullerShared& shared, const records::Attestation& row,
                                        const records::Digest32& blob,
                                        const files::BlobPointer& pointer, CustodyAckState state) {
  try {
    // Only a `here` report depends on the file's fate. Any other state skips this block, and so
    // can be filed for a retracted file and without a directory.
    if (state == CustodyAckState::Here) {
      // Bytes of a retracted file are no custody anyone should count on.
      const auto& directory = shared.edge.directory();
      if (!directory) return CustodyNotFiled{"custody: no federation directory is wired to this edge"};
      const files::FileFate fate = files::file_row_fate(*directory, row);
      if (fate == files::FileFate::Withdrawn || fate == files::FileFate::Recanted)
        return CustodyNotFiled{"custody: `here` not filed \u2014 " + row.attestation_id +
                               " is retracted (VR 2.3)"};
    }
    // The data the file was sealed under: the engine opens the manifest with it before it
    // believes every chunk is here. An unknown field word seals under nothing it could open.
    const std::optional<files::ContentField> field = files::content_field_of_word(pointer.content_field);
    if (!field)
      return CustodyNotFiled{"custody: the pointer's content_field " + pointer.content_field +
                             " is not body | attachment | preview"};
    // Rebuilt from the row's author, its assertion time and the field, so these must be the row's
    // own values: other inputs give data that does not open the manifest.
    const std::vector<std::uint8_t> aad =
        files::blob_aad(row.attesting_key_id, row.asserted_at, *field);
    std::optional<std::string> target;
    // Has its own handler so that a bad target does not reach the outer one, which would drop the
    // report. The target stays empty and the filing goes on.
    try {
      target = records::cohort_target_of_payload(row.attestation_envelope);
    } catch (const std::exception&) {
      // Aliases that disagree name no target.
    }
    if (!shared.custody)
      return CustodyNotFiled{"custody: no custody acknowledgement is wired to this puller"};
    return CustodyFiled{
        shared.custody->put_custody_ack(blob, state, row.cohort_scope, target, aad)};
  } catch (const std::exception& e) {
    return CustodyNotFiled{e.what()};
  }
}

// An empty result means no report is due. A report that was due but could not be filed still
// returns a renewal, with the failure inside it.
std::optional<CustodyRenewal> renew_custody(const PullerShared& shared,
                                            const records::Attestation& row,
                                            const records::Digest32& blob,
                                            const files::BlobPointer& pointer, bool held,
                                            base::Instant now) {
  // Held from reading the latest report until the new one is filed. Otherwise two callers could
  // both find no recent report and file the same one twice.
  std::lock_guard lock(shared.custody_mutex);
  std::optional<federation::blob::CustodyReport> latest;
  // With no directory, or when the read fails, latest stays empty and the decision is made as if
  // nothing had been reported. A failed read therefore does not stop a report.
  try {
    if (const auto& directory = shared.edge.directory())
      latest = federation::blob::latest_custody_report(*directory, shared.edge.local_key_id(),
                                                       base::hex_encode(blob));
  } catch (const std::exception&) {
  }
  const std::optional<CustodyAckState> state = custody_renewal(held, latest, now);
  if (!state) return std::nullopt;
  return CustodyRenewal{*state, file_custody_report(shared, row, blob, pointer, *state)};
}

// Returns nothing to the caller, so a report that could not be filed shows up only as a warning in
// the log.
void file_pulled_custody(const PullerShared& shared, const PullOutcome& outcome,
                         const records::Attestation& row,
                         const std::optional<files::BlobPointer>& pointer,
                         const records::Digest32& blob) {
  if (outcome.kind != PullOutcome::Kind::Stored) return;
  // Rows of any other scope get no custody report from this path.
  if (row.cohort_scope != "self" && row.cohort_scope != "family") return;
  if (!pointer) return;
  const std::string hex = base::hex_encode(blob);
  // Held is passed as true because only a Stored outcome gets this far.
  const std::optional<CustodyRenewal> renewed =
      renew_custody(shared, row, blob, *pointer, true, base::Instant::now());
  if (!renewed) {
    log::debug(kCustody, "custody `here` already reported for a pulled file",
               {{"blob", hex}, {"attestation_id", row.attestation_id}});
    return;
  }
  const CustodyFilingResult& filed = renewed->filed;
  if (const auto* ok = std::get_if<CustodyFiled>(&filed)) {
    log::info(kCustody, "custody `here` filed for a pulled file (FenraEdge#763, VR 3.1.3.3)",
              {{"blob", hex}, {"attestation_id", row.attestation_id}, {"report", ok->attestation_id}});
    return;
  }
  // CustodyFiled has already returned above, so the variant holds the failure and the get cannot
  // throw.
  log::warn(kCustody, "custody `here` NOT filed for a pulled file (FenraEdge#763)",
            {{"blob", hex},
             {"attestation_id", row.attestation_id},
             {"error", std::get<CustodyNotFiled>(filed).error}});
}

}  // namespace fenra::edge::blob_swarm
