#pragma once

// One pass of the equivocation detector over the node's own copy of the federation directory:
// it reads the next bounded window of live federation-tier attestations (newest first, on from
// where the last pass stopped), digests and indexes the rows, searches the whole index for one
// key's two different claims about one subject at one signed instant, re-reads each such pair
// and records every confirmed one as a hard case, which the directory keeps once per pair. The
// node only reports what it holds: no consensus, no penalty, both rows kept as they are.
//
// Threads: the caller's (the detector's own thread); the directory calls block and run one at a
// time. The state is the caller's alone for the pass.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "loops/equivocation/equivocation_index.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::server::loops::equivocation {

inline constexpr std::string_view kTarget = "fenra_server::equivocation";
inline constexpr std::string_view kLoopName = "equivocation";
inline constexpr std::string_view kHardCaseKind = "attestation_equivocation";

// The detector's constants; tests shrink the page and the window budget.
struct DetectorSettings {
  std::uint64_t cadence_secs = 900;
  std::int64_t page = 512;             // rows asked for per page query
  std::uint64_t rows_per_pass = 4096;  // a pass starts no page once it has read this many
};

struct EquivocationEvidence {
  std::string attesting_key_id;
  std::string subject_key_id;
  std::string dimension;
  std::string row_a;  // row_a < row_b in byte order
  std::string row_b;
  std::string content_hash_a;
  std::string content_hash_b;
  std::vector<std::string> differing_fields;  // ascending byte order, no repeats
  base::Instant signed_asserted_at;
};

struct PassReport {
  std::vector<EquivocationEvidence> contradictions;
  std::uint64_t pass = 0;
  std::uint64_t rows = 0;
  std::uint64_t pages = 0;
  std::uint64_t pairs = 0;
  std::uint64_t suspect_rows = 0;
  std::uint64_t no_signed_instant = 0;
  std::uint64_t candidates_unverified = 0;
  std::uint64_t index_rows = 0;
  std::uint64_t index_coordinates = 0;
  std::uint64_t read_ms = 0;
  std::uint64_t digest_ms = 0;
  std::uint64_t elapsed_ms = 0;
  bool resumed = false;    // began at a kept window position
  bool wrapped = false;    // finished a cycle
  bool truncated = false;  // stopped on the window budget with rows still to read
};

// The member names whose presence or value differs between the identity views of the two
// envelopes, ascending, each once; empty when either view is not an object.
std::vector<std::string> differing_fields(const base::json::Value& envelope_a,
                                          const base::json::Value& envelope_b);

// The evidence of two freshly read rows of `candidate`, ordered by attestation id.
EquivocationEvidence evidence_of(const CandidatePair& candidate, const records::Attestation& a,
                                 const records::Attestation& b);

// The hard-case record of one contradiction, its event id
// "attestation_equivocation:{row_a}:{row_b}".
records::HardCaseEvent hard_case_event(const EquivocationEvidence& evidence,
                                       base::Instant emitted_at);

// RFC 3339 in UTC written with the offset "+00:00", fraction digits as needed (0, 3, 6 or 9).
std::string utc_offset_text(base::Instant instant);

// One pass as `node_key_id`, the caller of every page query, over `services.directory` at
// `services.clock`. Throws NodeError "equivocation detector: scan window" over the cause when
// the window cannot be read; the rows already merged stay merged and the window is left empty.
// Unreadable candidates and unrecordable hard cases are logged and counted, never thrown.
PassReport run_equivocation_pass(std::string_view node_key_id,
                                 const engine::EngineServices& services,
                                 const DetectorSettings& settings, EquivocationState& state);

}  // namespace fenra::server::loops::equivocation
