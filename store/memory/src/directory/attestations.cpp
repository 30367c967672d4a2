// MemoryDirectory: the attestation reads. Each holds the memory backend lock for its whole scan
// of one collection, keeps what matches, copies it out, then orders and cuts the copies with the
// lock released. Every read scans the whole list but the content-binding read, which tests only
// the rows its citation index files under the hash (directory/attestation_citations.hpp). Sorts
// are stable, so rows that tie keep their insertion order.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory/attestation_citations.hpp"
#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/consent/consent_peer_projection.hpp"
#include "fenra/federation/rules/content_binding.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kFederationTier = "federation";

// The federation-tier rows whose `member` equals `key_id`, latest asserted_at first.
std::vector<records::Attestation> federation_rows_naming(const MemoryBackend& backend,
                                                         std::string records::Attestation::*member,
                                                         std::string_view key_id) {
  std::vector<records::Attestation> rows = backend.with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    for (const records::Attestation& row : state.attestations) {
      // `member` points at one string field of the row, so the same scan serves both
      // list_attestations_for and list_attestations_by.
      if (row.*member == key_id && row.tier == kFederationTier) kept.push_back(row);
    }
    return kept;
  });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::Attestation& a, const records::Attestation& b) {
                     // The swapped operands give descending order. Equal instants compare false
                     // both ways, which is what lets the stable sort leave ties alone.
                     return b.asserted_at < a.asserted_at;
                   });
  return rows;
}

}  // namespace

std::optional<records::Attestation> MemoryDirectory::get_attestation(
    std::string_view attestation_id) const {
  // No tier test: a local row is answered as well.
  return backend_->with_state([&](const MemoryState& state) -> std::optional<records::Attestation> {
    // The pointer leads into the state's own list and holds good only under the lock, so the row
    // is copied out before the hold ends.
    const records::Attestation* row = find_attestation(state.attestations, attestation_id);
    if (row == nullptr) return std::nullopt;
    return *row;
  });
}

std::vector<records::Attestation> MemoryDirectory::attestations_binding_content(
    std::string_view content_hash) const {
  // The federation-tier scores whose envelope text names the hash (in any ASCII letter case,
  // as the relational stores' pattern match finds the candidates) and binds the content, latest
  // asserted_at first.
  const auto names_hash = [&](const records::Attestation& row) {
    // The envelope is searched as serialised JSON text, so the hash may stand anywhere in it,
    // inside a longer string too. This test alone doesn't prove a binding; envelope_binds_content
    // decides that.
    const std::string text = base::json::write_compact(row.attestation_envelope);
    const auto lower = [](char c) {
      // Folds only A to Z, whatever the locale, so "AB12" in the envelope matches a lookup for
      // "ab12" and other bytes must be equal.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::search(text.begin(), text.end(), content_hash.begin(), content_hash.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
  };
  std::vector<records::Attestation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    // The second key brings in the rows whose content pointer may be malformed; without it they
    // would never reach the tests below. The pointers returned refer to rows in the state, so
    // matches are copied into `kept` within this hold.
    for (const records::Attestation* filed :
         rows_filed_under(state, state.attestations_by_content_key,
                          {content_key_of(content_hash), std::string()})) {
      const records::Attestation& row = *filed;
      // The order matters for cost: the type and tier comparisons come first, so that names_hash
      // serialises an envelope only for rows that pass them.
      if (row.attestation_type == "scores" && row.tier == kFederationTier && names_hash(row) &&
          federation::rules::envelope_binds_content(row.attestation_envelope, content_hash)) {
        kept.push_back(row);
      }
    }
    return kept;
  });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::Attestation& a, const records::Attestation& b) {
                     return b.asserted_at < a.asserted_at;
                   });
  return rows;
}

std::optional<std::uint32_t> MemoryDirectory::withdraws_admission_depth(
    std::string_view attestation_id) const {
  // Reads the depth map alone and never looks for the row, so an empty answer means that no depth
  // is recorded for the id. A recorded depth of 0 is returned as 0, which callers must keep apart
  // from the empty answer.
  return backend_->with_state([&](const MemoryState& state) -> std::optional<std::uint32_t> {
    const auto found = state.withdraws_depths.find(attestation_id);
    if (found == state.withdraws_depths.end()) return std::nullopt;
    return found->second;
  });
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_for(
    std::string_view key_id) const {
  return federation_rows_naming(*backend_, &records::Attestation::attested_key_id, key_id);
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_for_of_types(
    std::string_view key_id, const std::vector<std::string>& attestation_types) const {
  std::vector<records::Attestation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    // An empty type list selects nothing; it does not mean "every type".
    if (attestation_types.empty()) return kept;
    for (const records::Attestation& row : state.attestations) {
      if (row.attested_key_id != key_id || row.tier != kFederationTier) continue;
      // Each row is visited once, so a type listed twice in the request doesn't return its rows
      // twice.
      if (std::find(attestation_types.begin(), attestation_types.end(), row.attestation_type) ==
          attestation_types.end())
        continue;
      kept.push_back(row);
    }
    return kept;
  });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::Attestation& a, const records::Attestation& b) {
                     return b.asserted_at < a.asserted_at;
                   });
  return rows;
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_by(
    std::string_view key_id) const {
  // Filters on the author of the row where list_attestations_for filters on the key it is about,
  // so a federation row whose two keys are equal appears in both reads.
  return federation_rows_naming(*backend_, &records::Attestation::attesting_key_id, key_id);
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_by_subject(
    std::string_view subject_key_id) const {
  std::vector<records::Attestation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    // The subjects index also files each row under its attested key, so it only narrows the
    // walk; the row's own subject_key_ids decide.
    const auto filed = state.attestation_subjects.find(subject_key_id);
    if (filed == state.attestation_subjects.end()) return kept;
    // Copying the filed ids into a set makes the membership test in the walk logarithmic and
    // collapses an id filed more than once under the subject.
    const std::set<std::string, std::less<>> ids(filed->second.begin(), filed->second.end());
    for (const records::Attestation& row : state.attestations) {
      if (row.tier != kFederationTier || !ids.contains(row.attestation_id)) continue;
      if (std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(), subject_key_id) ==
          row.subject_key_ids.end())
        continue;
      kept.push_back(row);
    }
    return kept;
  });
  // Rows with different ids never tie here, because the id settles equal instants, so a plain sort
  // is enough. Rows (5, "b"), (7, "a") and (5, "c") come out as (7, "a"), (5, "c"), (5, "b"). This
  // is the same order the attestation log uses.
  std::sort(rows.begin(), rows.end(),
            [](const records::Attestation& a, const records::Attestation& b) {
              if (a.asserted_at != b.asserted_at) return b.asserted_at < a.asserted_at;
              return b.attestation_id < a.attestation_id;
            });
  return rows;
}

std::vector<std::string> MemoryDirectory::list_consent_peers(std::string_view node_key_id) const {
  std::vector<std::string> peers = backend_->with_state([&](const MemoryState& state) {
    std::vector<std::string> kept;
    for (const ConsentPeerEntry& entry : state.consent_peers) {
      if (entry.node_key_id == node_key_id) kept.push_back(entry.peer_key_id);
    }
    return kept;
  });
  // The write keeps a separate entry for each for_key_id, so one node can hold the same peer
  // several times: (N, F1, P) and (N, F2, P) must yield P once. std::unique drops only adjacent
  // repeats, which is why the sort has to come first.
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  return peers;
}

std::vector<std::pair<std::string, std::string>> MemoryDirectory::list_consent_peers_for(
    std::string_view key_id) const {
  std::vector<std::pair<std::string, std::string>> pairs =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<std::pair<std::string, std::string>> kept;
        // project_consent_peers adds to this table only when a grant has named_for_key_id set; its
        // other grants show up in consent_peers alone.
        for (const ConsentPeerForEntry& entry : state.consent_peers_for) {
          if (entry.for_key_id == key_id) kept.emplace_back(entry.author_key_id, entry.peer_key_id);
        }
        return kept;
      });
  // Pairs order by author and then by peer, which brings equal pairs together for the unique step.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

namespace {

// The newest-first grants among `rows` that some projection row of `sourced` names.
std::vector<records::Attestation> live_grants_among(std::vector<records::Attestation> rows,
                                                    const std::set<std::string>& sourced) {
  // A grant stays live while at least one projection entry still names it as its source. Suppose
  // grant A covers peers P and Q, and a later grant B by the same author for the same key covers
  // P: B takes over P's entry, A keeps Q's, and both are live. If B covers Q as well, no entry
  // names A and it is removed here.
  std::erase_if(
      rows, [&](const records::Attestation& row) { return !sourced.contains(row.attestation_id); });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::Attestation& a, const records::Attestation& b) {
                     return b.asserted_at < a.asserted_at;
                   });
  return federation::consent::only_replication_grants(std::move(rows));
}

}  // namespace

std::vector<records::Attestation> MemoryDirectory::list_live_consent_grants_by(
    std::string_view key_id) const {
  // The projection entries and the rows are read in one hold, so a retraction can't land between
  // the two scans. The filtering and sorting in live_grants_among run under the lock as well.
  return backend_->with_state([&](const MemoryState& state) {
    std::set<std::string> sourced;
    for (const ConsentPeerEntry& entry : state.consent_peers) {
      // Sources are collected for every node, not just key_id; the author test in the next loop
      // does the narrowing.
      sourced.insert(entry.source_attestation_id);
    }
    std::vector<records::Attestation> authored;
    for (const records::Attestation& row : state.attestations) {
      if (row.attesting_key_id == key_id) authored.push_back(row);
    }
    return live_grants_among(std::move(authored), sourced);
  });
}

std::vector<records::Attestation> MemoryDirectory::list_live_consent_grants_for(
    std::string_view key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::set<std::string> sourced;
    for (const ConsentPeerForEntry& entry : state.consent_peers_for) {
      // Here the narrowing to key_id happens on the projection entry, since the grants wanted may
      // come from any author.
      if (entry.for_key_id == key_id) sourced.insert(entry.source_attestation_id);
    }
    // The helper takes its rows by value, so this copies the whole list and the erasing and
    // sorting leave the stored rows untouched.
    return live_grants_among(state.attestations, sourced);
  });
}

std::vector<records::ServedAttestation> MemoryDirectory::list_attestations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // Answers a zero limit without taking the lock or copying rows.
  if (limit == 0) return {};
  std::vector<records::ServedAttestation> served = backend_->with_state(
      [&](const MemoryState& state) { return federation_attestations_after(state, since); });
  // Oldest first, by the same position and id that the cursor test compares, so the last row
  // served can be the next cursor. The cut must follow the sort: with positions 3, 1, 2 in row
  // order and a limit of 2, this serves 1 and 2 and leaves 3 for the next page. Cutting first
  // would serve 1 and 3, and a cursor at 3 would then skip 2.
  std::stable_sort(served.begin(), served.end(),
                   [](const records::ServedAttestation& a, const records::ServedAttestation& b) {
                     if (a.admitted_at != b.admitted_at) return a.admitted_at < b.admitted_at;
                     return a.attestation.attestation_id < b.attestation.attestation_id;
                   });
  if (served.size() > limit) served.resize(limit);
  return served;
}

std::vector<records::AttestationTypeCensusRow> MemoryDirectory::attestation_type_census() const {
  // Every tier counts; only the type and asserted_at are read. The ordered map gives the
  // ascending type order.
  std::map<std::string, records::AttestationTypeCensusRow, std::less<>> census =
      backend_->with_state([](const MemoryState& state) {
        std::map<std::string, records::AttestationTypeCensusRow, std::less<>> by_type;
        for (const records::Attestation& row : state.attestations) {
          auto [entry, fresh] = by_type.try_emplace(row.attestation_type);
          records::AttestationTypeCensusRow& tally = entry->second;
          // The first row of a type seeds both bounds; otherwise min and max would compare against
          // a default instant that belongs to no row. For rows asserted at 5, 3 and 9, oldest goes
          // 5, 3, 3 and newest goes 5, 5, 9.
          if (fresh) {
            tally.attestation_type = row.attestation_type;
            tally.oldest = row.asserted_at;
            tally.newest = row.asserted_at;
          }
          ++tally.count;
          tally.oldest = std::min(tally.oldest, row.asserted_at);
          tally.newest = std::max(tally.newest, row.asserted_at);
        }
        return by_type;
      });
  std::vector<records::AttestationTypeCensusRow> rows;
  rows.reserve(census.size());
  // The map is this call's own copy, so its rows can be moved out after the hold, and walking it
  // carries the key order into the result.
  for (auto& [type, row] : census) rows.push_back(std::move(row));
  return rows;
}

}  // namespace fenra::store::memory
