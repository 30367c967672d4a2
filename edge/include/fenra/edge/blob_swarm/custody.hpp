#pragma once

// This node's custody reports for the self and family files it keeps. Their bytes are never
// announced in the claim index, so the nodes of their audience learn who holds them only from
// these reports: a pulled file is reported `here` once stored, and the durability pass renews
// `here` daily and files `none` for bytes this node dropped.
//
// The report itself is made by the engine (`put_custody_ack`): it checks the claim against this
// node's own store (no `here` for bytes it cannot produce), signs and stores it. This side
// decides what to file and with which associated data and cohort target.
//
// Threads: called from pull jobs and the durability pass; the acknowledger must be safe for
// concurrent use.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::edge::blob_swarm {

struct PullerShared;
struct PullOutcome;

// The engine's custody acknowledgement door.
class CustodyAcknowledger {
 public:
  virtual ~CustodyAcknowledger() = default;
  // Files this node's report for `blob` and answers its attestation id. Throws the engine's
  // refusal (FederationError) or a store failure.
  virtual std::string put_custody_ack(const records::Digest32& blob,
                                      federation::blob::CustodyAckState state,
                                      const std::optional<std::string>& cohort_scope,
                                      const std::optional<std::string>& cohort_target,
                                      const std::vector<std::uint8_t>& aad) const = 0;
};

// The new report's attestation id, or the error text. A `here` report for a row a later
// withdraws or recants retracted is refused "custody: `here` not filed — {id} is retracted
// (VR 2.3)"; the standing lookup's error is returned as the error.
struct CustodyFiled {
  std::string attestation_id;
};
struct CustodyNotFiled {
  std::string error;
};
using CustodyFilingResult = std::variant<CustodyFiled, CustodyNotFiled>;

CustodyFilingResult file_custody_report(const PullerShared& shared, const records::Attestation& row,
                                        const records::Digest32& blob,
                                        const files::BlobPointer& pointer,
                                        federation::blob::CustodyAckState state);

// Under the puller's custody lock: reads this node's newest own report for `blob` and files what
// `custody_renewal` gives for bytes `held` (or not) at `now`. Nothing when nothing is due; an
// unreadable report counts as none (at worst one report too many is filed).
struct CustodyRenewal {
  federation::blob::CustodyAckState state;
  CustodyFilingResult filed;
};
std::optional<CustodyRenewal> renew_custody(const PullerShared& shared,
                                            const records::Attestation& row,
                                            const records::Digest32& blob,
                                            const files::BlobPointer& pointer, bool held,
                                            base::Instant now);

// After a pull: files `here` for a stored self or family file with a typed pointer, unless this
// node's newest report already says so (a durability pass may have seen the bytes land first);
// logs the result (INFO filed, WARN not filed) and never changes the pull's outcome.
void file_pulled_custody(const PullerShared& shared, const PullOutcome& outcome,
                         const records::Attestation& row,
                         const std::optional<files::BlobPointer>& pointer,
                         const records::Digest32& blob);

}  // namespace fenra::edge::blob_swarm
