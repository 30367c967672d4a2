// MemoryDirectory: the accord's live quorum in memory: the issued proposal nonces, the stored
// proposals and the holders' participations. The store enforces what must hold whoever calls
// it: a proposal only against a nonce this node issued, the first stored version of a proposal
// final, a participation only for a stored proposal and only once it verifies against the
// standing roster, one vote per holder (by the seat's pinned key, never by the seat name it
// states), and arrival stamps that never go backwards. Counting votes is the caller's work.
//
// Each write takes the lock for its stamp and again for its insert, and holds it across no
// other operation of this directory: the nonce check and the proposal read are operations of
// their own, and the row checks (parsing, hashing, signature verification) run with no lock
// held. Nothing removes a nonce or a proposal, so a check made outside the insert's hold stays
// true.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

// The next arrival stamp over `stamps` of one table (all families, all proposals).
template <typename Range, typename Stamp>
base::Instant next_stamp(const Range& rows, Stamp stamp, base::Instant now) {
  std::optional<base::Instant> latest;
  for (const auto& row : rows) {
    const base::Instant at = stamp(row);
    if (!latest || *latest < at) latest = at;
  }
  return federation::accord::next_accord_stamp(latest, now);
}

// The proposal's action as its wire word.
std::string_view action_word(records::AccordAction action) {
  for (const auto& entry : codecs::enum_words<records::AccordAction>.words) {
    if (entry.value == action) return entry.word;
  }
  return {};
}

}  // namespace

void MemoryDirectory::put_accord_proposal(
    const records::AccordProposal& proposal,
    const std::optional<base::json::Value>& authority_signature) const {
  federation::accord::require_issued_nonce(*this, proposal);
  const base::Instant now = backend_->now();
  const base::Instant created_at = backend_->with_state([&](const MemoryState& state) {
    return next_stamp(
        state.accord_proposals, [](const auto& entry) { return entry.second.created_at; }, now);
  });
  federation::accord::AccordProposalColumns columns =
      federation::accord::prepare_accord_proposal_row(proposal, authority_signature, created_at);
  records::StoredAccordProposal row;
  row.persist_row_hash = std::move(columns.persist_row_hash);
  row.proposal = proposal;
  row.authority_signature = authority_signature;
  row.created_at = created_at;
  const std::string digest = std::move(columns.proposal_digest);
  // A digest already stored keeps its first row, stamp and signature; the put succeeds.
  backend_->with_state(
      [&](MemoryState& state) { state.accord_proposals.try_emplace(digest, std::move(row)); });
}

std::optional<records::StoredAccordProposal> MemoryDirectory::get_accord_proposal(
    std::string_view proposal_digest) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::StoredAccordProposal> {
        const auto found = state.accord_proposals.find(std::string(proposal_digest));
        if (found == state.accord_proposals.end()) return std::nullopt;
        return found->second;
      });
}

std::vector<records::StoredAccordProposal> MemoryDirectory::list_accord_proposals_by_anchor(
    std::string_view action, std::string_view prior_family_digest) const {
  // (created_at, digest) order, as the relational stores read it.
  using Entry = std::pair<std::pair<base::Instant, std::string>, records::StoredAccordProposal>;
  std::vector<Entry> matching = backend_->with_state([&](const MemoryState& state) {
    std::vector<Entry> rows;
    for (const auto& [digest, stored] : state.accord_proposals) {
      if (stored.proposal.prior_family_digest != prior_family_digest) continue;
      if (action_word(stored.proposal.action) != action) continue;
      rows.push_back({{stored.created_at, digest}, stored});
    }
    return rows;
  });
  std::sort(matching.begin(), matching.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<records::StoredAccordProposal> out;
  out.reserve(matching.size());
  for (Entry& entry : matching) out.push_back(std::move(entry.second));
  return out;
}

std::vector<records::StoredAccordProposal> MemoryDirectory::list_accord_proposals_by_payload(
    std::string_view payload_sha256) const {
  // (created_at, digest, stored row): oldest first, equal stamps by ascending digest.
  using Entry = std::pair<std::pair<base::Instant, std::string>, records::StoredAccordProposal>;
  std::vector<Entry> matching = backend_->with_state([&](const MemoryState& state) {
    std::vector<Entry> rows;
    for (const auto& [digest, stored] : state.accord_proposals) {
      if (stored.proposal.payload_sha256 != payload_sha256) continue;
      rows.push_back({{stored.created_at, digest}, stored});
    }
    return rows;
  });
  std::sort(matching.begin(), matching.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<records::StoredAccordProposal> out;
  out.reserve(matching.size());
  for (Entry& entry : matching) out.push_back(std::move(entry.second));
  return out;
}

void MemoryDirectory::put_accord_participation(
    const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster) const {
  const records::StoredAccordProposal stored =
      federation::accord::proposal_of_participation(*this, participation);
  const base::Instant now = backend_->now();
  const base::Instant arrival = backend_->with_state([&](const MemoryState& state) {
    return next_stamp(
        state.accord_participations, [](const auto& row) { return row.server_arrival_at; }, now);
  });
  federation::accord::AccordParticipationColumns columns =
      federation::accord::prepare_accord_participation_row(stored, participation, standing_roster,
                                                           arrival);
  StoredAccordParticipation row;
  row.pinned_pubkey = std::move(columns.pinned_pubkey);
  row.persist_row_hash = std::move(columns.persist_row_hash);
  row.participation = participation;
  row.server_arrival_at = arrival;
  backend_->with_state([&](MemoryState& state) {
    for (const StoredAccordParticipation& held : state.accord_participations) {
      if (held.participation.proposal_digest != participation.proposal_digest ||
          held.pinned_pubkey != row.pinned_pubkey) {
        continue;
      }
      if (held.persist_row_hash == row.persist_row_hash) return;  // the same vote again
      throw FederationError::conflict(
          "accord participation: holder (pinned pubkey) already voted differently on proposal " +
          participation.proposal_digest + " (M6 — one vote per holder)");
    }
    state.accord_participations.push_back(std::move(row));
  });
}

std::vector<records::StoredAccordParticipation> MemoryDirectory::list_accord_participations(
    std::string_view proposal_digest) const {
  std::vector<StoredAccordParticipation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<StoredAccordParticipation> copies;
    for (const StoredAccordParticipation& row : state.accord_participations) {
      if (row.participation.proposal_digest == proposal_digest) copies.push_back(row);
    }
    return copies;
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.server_arrival_at, a.pinned_pubkey) <
           std::tie(b.server_arrival_at, b.pinned_pubkey);
  });
  return rows;
}

void MemoryDirectory::put_accord_decision(const records::AccordDecision& decision) const {
  const federation::accord::CheckedAccordDecision checked =
      federation::accord::checked_accord_decision(decision);
  // This node's clock as it reads; unlike the arrival stamps it is not forced to grow.
  StoredAccordDecision row{decision, checked.persist_row_hash, backend_->now()};
  backend_->with_state([&](MemoryState& state) {
    // A decision is taken on a stored proposal, as the relational stores' reference demands.
    if (!state.accord_proposals.contains(checked.proposal_digest)) {
      throw FederationError::backend(
          "insert accord_decision: accord decision references unknown proposal " +
          checked.proposal_digest);
    }
    const auto [held, inserted] =
        state.accord_decisions.try_emplace(checked.proposal_digest, std::move(row));
    if (!inserted && held->second.persist_row_hash != checked.persist_row_hash) {
      throw federation::accord::accord_decision_conflict(checked.proposal_digest);
    }
  });
}

std::optional<records::StoredAccordDecision> MemoryDirectory::get_accord_decision(
    std::string_view proposal_digest) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::StoredAccordDecision> {
        const auto found = state.accord_decisions.find(proposal_digest);
        if (found == state.accord_decisions.end()) return std::nullopt;
        return found->second;
      });
}

void MemoryDirectory::issue_accord_nonce(std::string_view family_key_id,
                                         std::string_view nonce) const {
  backend_->with_state([&](MemoryState& state) {
    state.issued_accord_nonces.insert(TextPair{std::string(family_key_id), std::string(nonce)});
  });
}

bool MemoryDirectory::accord_nonce_issued(std::string_view family_key_id,
                                          std::string_view nonce) const {
  return backend_->with_state([&](const MemoryState& state) {
    return state.issued_accord_nonces.contains(
        TextPair{std::string(family_key_id), std::string(nonce)});
  });
}

}  // namespace fenra::store::memory
