// MemoryDirectory: the signed since-listings of families, location proofs, key records,
// identity occurrences, transport destinations and accord quorum evidence. They share one
// procedure: under one hold of the backend lock, walk the table, keep the rows strictly after the
// cursor by (stamp, key parts) that have their signed form, then sort by (stamp, key parts) and
// cut to the limit. The stamp is the row's arrival stamp (its own instant without one), so a row
// rewritten after it was served is served again. The accord evidence bundles are assembled after
// the lock is released, through this directory's own operations.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/stamps.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

// The cursor's key text split on line feeds into `parts` parts: the last keeps any further line
// feeds, a missing one is empty.
std::vector<std::string> cursor_parts(const std::string& key, std::size_t parts) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() + 1 < parts) {
    const std::size_t feed = key.find('\n', start);
    if (feed == std::string::npos) break;
    out.push_back(key.substr(start, feed - start));
    start = feed + 1;
  }
  out.push_back(key.substr(std::min(start, key.size())));
  out.resize(parts);
  return out;
}

// One candidate element with its position.
template <class Element>
struct Positioned {
  base::Instant stamp;
  std::vector<std::string> key;
  Element element;
};

// Collects the rows `visit` offers strictly after `since`, sorted and cut. `visit` is handed an
// `offer(stamp, key parts, element)` callback and runs under the lock.
template <class Element, class Visit>
std::vector<Positioned<Element>> page_of(const MemoryBackend& backend,
                                         const std::optional<records::FeedPosition>& since,
                                         std::uint32_t limit, std::size_t key_parts,
                                         const Visit& visit) {
  std::optional<std::vector<std::string>> after;
  if (since) after = cursor_parts(since->second, key_parts);
  std::vector<Positioned<Element>> rows = backend.with_state([&](const MemoryState& state) {
    std::vector<Positioned<Element>> kept;
    auto offer = [&](base::Instant stamp, std::vector<std::string> key, auto&& make) {
      if (since && !(std::tie(since->first, *after) < std::tie(stamp, key))) return;
      kept.push_back({stamp, std::move(key), make()});
    };
    visit(state, offer);
    return kept;
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.stamp, a.key) < std::tie(b.stamp, b.key);
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

template <class Served, class Element>
std::vector<Served> served(std::vector<Positioned<Element>> rows) {
  std::vector<Served> out;
  out.reserve(rows.size());
  for (Positioned<Element>& row : rows) out.push_back(Served{std::move(row.element), row.stamp});
  return out;
}

}  // namespace

std::vector<records::ServedFamily> MemoryDirectory::list_signed_families_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  auto rows = page_of<records::SignedFamily>(
      *backend_, since, limit, 1, [&](const MemoryState& state, auto& offer) {
        for (const auto& [key, family] : state.families) {
          const auto envelope = state.family_signatures.find(key);
          if (envelope == state.family_signatures.end()) continue;
          offer(memory_row_stamp(state, "Family", key, family.founded_at), {key}, [&] {
            records::SignedFamily row;
            row.family = family;
            row.authority_key_id = envelope->second.authority_key_id;
            row.scrub_signature_classical = envelope->second.scrub_signature_classical;
            row.scrub_signature_pqc = envelope->second.scrub_signature_pqc;
            if (auto proof = state.family_supersede_proofs.find(key);
                proof != state.family_supersede_proofs.end()) {
              row.supersede_proof = proof->second;
            }
            if (auto cosignatures = state.family_cosignatures.find(key);
                cosignatures != state.family_cosignatures.end()) {
              row.cosignatures = cosignatures->second;
            }
            return row;
          });
        }
      });
  return served<records::ServedFamily>(std::move(rows));
}

std::vector<records::ServedLocationProof> MemoryDirectory::list_signed_location_proofs_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  auto rows = page_of<records::SignedLocationProof>(
      *backend_, since, limit, 2, [&](const MemoryState& state, auto& offer) {
        for (const auto& [key, proof] : state.location_proofs) {
          const auto signature = state.location_proof_signatures.find(key);
          if (signature == state.location_proof_signatures.end()) continue;
          const std::string stamp_key = proof.subject_key_id + '\n' + proof.persist_row_hash;
          offer(memory_row_stamp(state, "LocationProof", stamp_key, proof.asserted_at),
                {proof.subject_key_id, proof.persist_row_hash}, [&] {
                  return records::SignedLocationProof{proof, signature->second.authority_key_id,
                                                      signature->second.scrub_signature_classical,
                                                      signature->second.scrub_signature_pqc};
                });
        }
      });
  return served<records::ServedLocationProof>(std::move(rows));
}

std::vector<records::ServedKeyRecord> MemoryDirectory::list_signed_key_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // Every key record is signed; a record changed after its arrival carries a later stamp.
  auto rows = page_of<records::KeyRecord>(
      *backend_, since, limit, 1, [&](const MemoryState& state, auto& offer) {
        for (const auto& [key, record] : state.key_records) {
          offer(key_effective_stamp(state, record), {key}, [&] { return record; });
        }
      });
  return served<records::ServedKeyRecord>(std::move(rows));
}

std::vector<records::ServedIdentityOccurrence>
MemoryDirectory::list_signed_identity_occurrences_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  auto rows = page_of<records::SignedIdentityOccurrence>(
      *backend_, since, limit, 2, [&](const MemoryState& state, auto& offer) {
        for (const auto& [pair, row] : state.identity_occurrences) {
          const auto signature = state.identity_occurrence_signatures.find(pair);
          if (signature == state.identity_occurrence_signatures.end()) continue;
          offer(memory_row_stamp(state, "IdentityOccurrence", pair.first + '\n' + pair.second,
                                 row.asserted_at),
                {pair.first, pair.second}, [&] {
                  return records::SignedIdentityOccurrence{
                      row, signature->second.attesting_key_id, signature->second.signed_envelope,
                      signature->second.signature};
                });
        }
      });
  return served<records::ServedIdentityOccurrence>(std::move(rows));
}

std::vector<records::ServedTransportDestination>
MemoryDirectory::list_signed_transport_destinations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // Retired routes with their signed parts are served too: a retirement is news to a peer.
  auto rows = page_of<records::SignedTransportDestination>(
      *backend_, since, limit, 2, [&](const MemoryState& state, auto& offer) {
        for (const auto& [pair, route] : state.transport_destinations) {
          const auto signature = state.transport_destination_signatures.find(pair);
          if (signature == state.transport_destination_signatures.end()) continue;
          offer(memory_row_stamp(state, "TransportDestination", pair.first + '\n' + pair.second,
                                 route.asserted_at),
                {pair.first, pair.second}, [&] {
                  return records::SignedTransportDestination{
                      route, signature->second.attesting_key_id, signature->second.signed_envelope,
                      signature->second.signature};
                });
        }
      });
  return served<records::ServedTransportDestination>(std::move(rows));
}

std::vector<records::AccordQuorumEvidence>
MemoryDirectory::list_signed_accord_quorum_evidence_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // A proposal's position is the later of its creation and its latest participation's arrival,
  // so a participation that arrives later serves the proposal again.
  auto rows = page_of<records::StoredAccordProposal>(
      *backend_, since, limit, 1, [&](const MemoryState& state, auto& offer) {
        for (const auto& [digest, stored] : state.accord_proposals) {
          base::Instant evidence_at = stored.created_at;
          for (const StoredAccordParticipation& held : state.accord_participations) {
            if (held.participation.proposal_digest == digest) {
              evidence_at = std::max(evidence_at, held.server_arrival_at);
            }
          }
          offer(evidence_at, {digest}, [&] { return stored; });
        }
      });
  std::vector<federation::accord::StoredProposalPosition> page;
  page.reserve(rows.size());
  for (auto& row : rows) page.push_back({std::move(row.element), row.stamp});
  return federation::accord::accord_quorum_evidence_of(*this, page);
}

}  // namespace fenra::store::memory
