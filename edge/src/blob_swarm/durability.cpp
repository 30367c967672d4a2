/*
 * Runs one bounded pass over the files in this node's own rooms, renews its custody reports and
 * collects the blobs it should hold but does not. durability_pass takes the stored cursor,
 * durability_walk turns it and the principals into an ordered list of rooms, and each room is read
 * page by page. A file that survives the filters is checked with holds_file; the answer feeds
 * renew_custody and, when the bytes are absent, the repair list. The cursor in PullerShared is
 * guarded by pass_mutex and carries the position from one pass to the next. A read that fails
 * costs its file or the rest of its room, not the pass.
 */
#include "fenra/edge/blob_swarm/durability.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/custody.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/blob_swarm/sealed_dag.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/durability_deficit.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;
using federation::blob::CustodyAckState;
using federation::blob::CustodyReport;
using records::Digest32;

namespace {

constexpr std::string_view kDurability = "fenra_edge::blob_swarm::durability";

// Turns malformed hex and a wrong length alike into nullopt; 64 hex digits give the 32 bytes
// needed.
std::optional<Digest32> digest_of_hex(std::string_view hex) {
  try {
    const std::vector<std::uint8_t> bytes = base::hex_decode(hex);
    if (bytes.size() != 32) return std::nullopt;
    Digest32 out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether this node holds the file's bytes: a chunk DAG only when every chunk is here (as this
// node opens the manifest under the file's data); a whole blob only when the pointer names no
// stream (a stream's bytes are a DAG, so a whole row under its address is not the file).
// Throws the failing read's error, prefixed as the log line shows it.
bool holds_file(const PullerShared& shared, const records::Attestation& row, const Digest32& blob,
                const files::BlobPointer& pointer, std::string_view self) {
  std::optional<federation::BlobHead> head;
  try {
    // Thrown inside the try so that it receives the same blob_head prefix as a failing read.
    if (!shared.storage) throw base::Error("no blob storage is wired to this puller");
    head = shared.storage->blob_head(blob);
  } catch (const std::exception& e) {
    throw base::Error(std::string("blob_head: ") + e.what());
  }
  if (!head) return false;
  if (head->storage_kind != "chunk_dag") return !pointer.stream_id.has_value();
  try {
    if (!shared.sealed_dags) throw base::Error("no sealed DAG store is wired to this puller");
    const std::optional<files::ContentField> field =
        files::content_field_of_word(pointer.content_field);
    if (!field) throw base::Error("content_field " + pointer.content_field + " is not body | attachment | preview");
    const federation::BlobBytes aad = files::blob_aad(row.attesting_key_id, row.asserted_at, *field);
    // The readiness question is asked with associated data built from the row's attesting key, its
    // time and the content field, so the row passed in must be the one that carries this pointer.
    return shared.sealed_dags->readiness(blob, self, aad).held;
  } catch (const std::exception& e) {
    throw base::Error(std::string("sealed_dag_readiness: ") + e.what());
  }
}

// This node's principals: the self room of each member of its self collective, then each
// family that member currently belongs to (a family shared by several members is listed once
// per member; the seen set keeps its files to one examination).
std::vector<DurabilityPrincipal> durability_principals(const federation::FederationDirectory& directory,
                                                       const std::string& self) {
  std::vector<DurabilityPrincipal> out;
  std::vector<std::string> members;
  try {
    members = federation::audience::resolve_self_collective(directory, self);
    // A node that stands for no owner is its own collective.
    if (members.empty()) members.push_back(self);
  } catch (const std::exception& e) {
    // Returns an empty list, which makes the whole pass walk no rooms.
    log::warn(kDurability, "durability pass: principals unreadable", {{"error", e.what()}});
    return out;
  }
  for (const std::string& member : members) {
    // Added before the families are read, so a member whose family listing fails still has its
    // self room examined.
    out.push_back(files::ScopeKey::self(member));
    try {
      for (const records::Family& family : directory.list_families_for_member_active(member))
        out.push_back(files::ScopeKey::family(family.family_key_id));
    } catch (const std::exception& e) {
      log::warn(kDurability, "durability pass: families unreadable",
                {{"principal", member}, {"error", e.what()}});
    }
  }
  return out;
}

}  // namespace

// Decides which custody state, if any, is due for reporting. A node without the bytes withdraws an
// earlier Here with None and otherwise stays silent. A node with the bytes reports Here when it
// has no report or its last one was None, and repeats any other report once it is
// kOwnHereFreshSeconds old.
std::optional<CustodyAckState> custody_renewal(bool held, const std::optional<CustodyReport>& latest,
                                               base::Instant now) {
  if (!held) {
    if (latest && latest->state == CustodyAckState::Here) return CustodyAckState::None;
    return std::nullopt;
  }
  if (!latest || latest->state == CustodyAckState::None) return CustodyAckState::Here;
  // The seconds are widened to 128 bits before the multiplication to nanoseconds. A report dated
  // after now gives a negative age and counts as fresh.
  const bool fresh = now.unix_nanos() - latest->reported_at.unix_nanos() <
                     static_cast<__int128>(kOwnHereFreshSeconds) * 1'000'000'000;
  if (fresh) return std::nullopt;
  return CustodyAckState::Here;
}

// Puts the blobs with the fewest other holders first. Equal counts fall back to digest order,
// which makes the result independent of the order in which rooms were walked.
void sort_repairs(std::vector<RepairItem>& repairs) {
  std::stable_sort(repairs.begin(), repairs.end(), [](const RepairItem& a, const RepairItem& b) {
    if (a.holders.size() != b.holders.size()) return a.holders.size() < b.holders.size();
    return a.blob < b.blob;
  });
}

// Rotates the principals so that the walk starts at the stored one. A cursor whose principal is no
// longer in the list is ignored, and the walk starts at the first principal from its beginning.
std::vector<PassCursor> durability_walk(const std::vector<DurabilityPrincipal>& principals,
                                        const std::optional<PassCursor>& stored) {
  std::vector<PassCursor> walk;
  if (principals.empty()) return walk;
  std::size_t start = 0;
  std::optional<records::AttestationCursor> page;
  if (stored) {
    const auto found = std::find(principals.begin(), principals.end(), stored->principal);
    if (found != principals.end()) {
      start = static_cast<std::size_t>(found - principals.begin());
      page = stored->page;
    }
  }
  // Resuming in the middle of a room adds one more visit at the end, to cover the pages before the
  // cursor. For principals A, B, C and a cursor at page p of B, the walk is B from p, C, A, then B
  // from its start.
  const std::size_t rooms = principals.size() + (page ? 1 : 0);
  for (std::size_t i = 0; i < rooms; ++i)
    walk.push_back({principals[(start + i) % principals.size()], std::nullopt});
  // Only the first entry resumes at a page. front() is valid because an empty principal list has
  // already returned.
  walk.front().page = std::move(page);
  return walk;
}

DurabilityPassReport durability_pass(PullerShared& shared) {
  const base::Instant now = base::Instant::now();
  DurabilityPassReport report;
  std::optional<PassCursor> stored;
  {
    std::lock_guard lock(shared.pass_mutex);
    // Takes the cursor out under the lock and leaves none behind, so a pass that ends early lets
    // the next one start from the beginning.
    stored = std::exchange(shared.pass_cursor, std::nullopt);
  }
  const std::string self = shared.edge.local_key_id();
  const auto& directory = shared.edge.directory();
  std::vector<DurabilityPrincipal> principals;
  // With no directory the principals stay empty and so does the walk, which is why the loop below
  // can dereference directory without another test.
  if (!directory) {
    log::warn(kDurability, "durability pass: principals unreadable",
              {{"error", "no federation directory is wired to this edge"}});
  } else {
    principals = durability_principals(*directory, self);
  }
  const std::vector<PassCursor> walk = durability_walk(principals, stored);

  // Shared by all rooms of the pass: a blob listed in several rooms, or met again on the repeated
  // visit to the first room, is examined once.
  std::set<Digest32> seen;
  std::optional<PassCursor> next;
  for (std::size_t room_index = 0; room_index < walk.size(); ++room_index) {
    const files::ScopeKey& room = walk[room_index].principal;
    std::optional<records::AttestationCursor> after = walk[room_index].page;
    bool budget_hit = false;
    for (;;) {
      if (shared.pass_abort.load()) return report;  // the puller is going: no cursor is kept
      files::RoomFilePage page;
      try {
        page = files::list_room_file_page(*directory, room, self, after, kDurabilityPageSize,
                                          files::RoomFileMode::Live);
      } catch (const std::exception& e) {
        log::warn(kDurability, "durability pass: listing failed",
                  {{"room", room.text()}, {"error", e.what()}});
        // Gives up this room alone; the walk goes on with the next one.
        break;
      }
      for (const files::RoomFile& listed : page.files) {
        // Counted before any filter, so the budget limits the files listed, including duplicates
        // and skipped ones.
        ++report.files;
        const files::BlobPointer& pointer = listed.file.content;
        const std::optional<Digest32> blob = digest_of_hex(pointer.content_sha256);
        if (!blob || !seen.insert(*blob).second) continue;
        std::optional<records::Attestation> row;
        try {
          row = directory->get_attestation(listed.file.attestation_id);
        } catch (const std::exception&) {
        }
        if (!row) continue;
        // Rows of wider scopes are left out of custody reports and repairs alike.
        if (row->cohort_scope != "self" && row->cohort_scope != "family") continue;
        const std::string hex = base::hex_encode(*blob);
        federation::blob::DurabilityDeficit deficit;
        try {
          deficit = federation::blob::row_durability_deficit(*directory, *row, *blob, now);
        } catch (const std::exception& e) {
          log::debug(kDurability, "durability pass: deficit unreadable",
                     {{"blob", hex}, {"error", e.what()}});
          continue;
        }
        const auto* audience =
            std::get_if<federation::blob::durability_audience_kind::Nodes>(&deficit.audience);
        // Covers two cases under one counter: an audience that is not a list of nodes, and a list
        // that lacks this node.
        if (audience == nullptr ||
            std::find(audience->keys.begin(), audience->keys.end(), self) == audience->keys.end()) {
          ++report.not_in_audience;
          continue;
        }
        bool held = false;
        try {
          held = holds_file(shared, *row, *blob, pointer, self);
        } catch (const std::exception& e) {
          log::debug(kDurability, "durability pass: holding unreadable",
                     {{"blob", hex}, {"error", e.what()}});
          // An unreadable holding is not the same as an absent one. Going on with held = false
          // would withdraw the custody report and queue a repair for bytes that may be here.
          continue;
        }
        if (const auto renewed = renew_custody(shared, *row, *blob, pointer, held, now)) {
          if (const auto* failed = std::get_if<CustodyNotFiled>(&renewed->filed)) {
            log::warn(kDurability, "durability pass: custody report not filed",
                      {{"blob", hex},
                       {"state", federation::blob::custody_state_word(renewed->state)},
                       {"error", failed->error}});
          } else if (renewed->state == CustodyAckState::Here) {
            // Only Here reports that were filed are listed; a filed None leaves no trace in the
            // pass report.
            report.reported_here.push_back(*blob);
          }
        }
        if (!held) {
          RepairItem repair{*row, *blob, deficit.live_here};
          // The live holders may still name this node although its bytes are gone. It cannot
          // repair from itself, and leaving it in would also distort the order set by
          // sort_repairs.
          std::erase(repair.holders, self);
          report.repairs.push_back(std::move(repair));
        }
      }
      // Tested before the budget, so a finished room never leaves a cursor pointing into it.
      if (!page.next_cursor) break;
      // The budget is checked between pages, so a pass can run over it. With a budget of 100 and
      // full pages of 40, the room stops after 120 files.
      if (report.files >= kDurabilityPassBudget) {
        next = PassCursor{room, page.next_cursor};
        budget_hit = true;
        break;
      }
      after = page.next_cursor;
    }
    if (budget_hit) break;
    // The room ended just as the budget ran out, so the next pass begins at the start of the
    // following room. After the last room there is nothing to resume.
    if (room_index + 1 < walk.size() && report.files >= kDurabilityPassBudget) {
      next = PassCursor{walk[room_index + 1].principal, std::nullopt};
      break;
    }
  }
  {
    std::lock_guard lock(shared.pass_mutex);
    // Still nullopt when the whole walk was finished, which sends the next pass back to the first
    // principal.
    shared.pass_cursor = std::move(next);
  }
  sort_repairs(report.repairs);
  log::info(kDurability, "durability pass (FenraEdge#763, VR 6.1.5.3)",
            {{"files", report.files},
             {"repairs", static_cast<std::uint64_t>(report.repairs.size())},
             {"reported_here", static_cast<std::uint64_t>(report.reported_here.size())},
             {"not_in_audience", report.not_in_audience}});
  return report;
}

}  // namespace fenra::edge::blob_swarm
