#pragma once

// The durability pass: this node's side of keeping self and family files alive. Their bytes are
// never announced in the claim index, so they survive only while the nodes of their audience
// report `here` for the copies they keep (a report is live 72 hours). Each pass walks the files
// of this node's own principals' rooms (its self collective's members, and the families each
// belongs to), renews this node's `here` report once it is a day old or its holding changed,
// files `none` for bytes it dropped, and lists every file it should hold but does not, with the
// nodes holding it, as repairs for the puller to pull.
//
// Work per pass is bounded: pages of 64 files and a budget of 4096 files; a pass that hits the
// budget leaves a cursor in the puller's shared state and the next pass resumes there.
//
// Threads: one pass at a time, on a thread of its own; the cursor is read and written under
// its mutex in PullerShared; the directory, engine and stores are shared with the pull jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_bodies.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::edge::blob_swarm {

struct PullerShared;

inline constexpr std::size_t kDurabilityPageSize = 64;
inline constexpr std::uint64_t kDurabilityPassBudget = 4096;
// This node renews its own live `here` report once it is this old.
inline constexpr std::int64_t kOwnHereFreshSeconds = 86'400;

// A room whose files the pass walks: a self room (a member key id) or a family room.
using DurabilityPrincipal = files::ScopeKey;

// Where the next pass resumes: a principal and the listing cursor of its next page, if any.
struct PassCursor {
  DurabilityPrincipal principal;
  std::optional<records::AttestationCursor> page;
  bool operator==(const PassCursor&) const = default;
};

struct RepairItem {
  records::Attestation row;
  records::Digest32 blob{};
  std::vector<std::string> holders;  // the deficit's live `here` nodes, this node left out
};

struct DurabilityPassReport {
  std::vector<RepairItem> repairs;  // fewest holders first, then by digest
  std::vector<records::Digest32> reported_here;
  std::uint64_t not_in_audience = 0;
  std::uint64_t files = 0;  // logged only
};

// What to file for one held or dropped file given this node's newest own report: `here` when
// held and the report is none, `none`, or a `here` at least 24 hours old (or without a time);
// `none` when dropped and the report is `here`; otherwise nothing.
std::optional<federation::blob::CustodyAckState> custody_renewal(
    bool held, const std::optional<federation::blob::CustodyReport>& latest, base::Instant now);

// Sorts repairs by their number of holders (fewest first), then by digest bytes.
void sort_repairs(std::vector<RepairItem>& repairs);

// The rooms a pass visits, in order: from the stored cursor's principal when it is still in the
// list (else the first), wrapping once around the list, one room more when it resumes inside a
// room so that room's earlier pages come last. The first entry carries the cursor's page.
std::vector<PassCursor> durability_walk(const std::vector<DurabilityPrincipal>& principals,
                                        const std::optional<PassCursor>& stored);

// The pass itself. Never throws: every read failure skips a file, a room or the principals,
// logged; filing failures neither stop the pass nor prevent the repair.
DurabilityPassReport durability_pass(PullerShared& shared);

}  // namespace fenra::edge::blob_swarm
