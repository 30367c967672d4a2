/*
 * Finds the charter that governs a key and reads the witness settings from it. A key is first
 * mapped to a root and a pin, the root's attestations are then filtered down to the charters that
 * pin admits, and the first one left supplies the configuration. A key that is neither family nor
 * community may fall back to the accord family's charter.
 */
#include "fenra/federation/lineage/witness_config.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::lineage {

using base::json::Value;
using records::Attestation;
using records::FederationError;

namespace {

// A family without a charter digest becomes Unchartered, which admits no row, and not Unpinned,
// which admits them all.
CharterPin pin_of_family(const records::Family& family) {
  if (family.charter_digest.empty()) return charter_pin::Unchartered{};
  return charter_pin::Pinned{family.charter_digest};
}

bool pin_admits(const CharterPin& pin, const Attestation& row) {
  if (std::holds_alternative<charter_pin::Unpinned>(pin)) return true;
  // The match is on the hash of the stored row, so another charter for the same root does not
  // pass.
  if (const auto* pinned = std::get_if<charter_pin::Pinned>(&pin))
    return row.persist_row_hash == pinned->digest;
  return false;
}

// A JSON number written as plain decimal digits with a value within u64; none otherwise.
std::optional<std::uint64_t> plain_u64(const Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step compares
    // 1844674407370955161 with the same number and passes; with a final 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

}  // namespace

CharterRoot resolve_charter_root(const FederationDirectory& directory, std::string_view key_id) {
  // The family lookup comes first, so an id held both as family and as community is treated as a
  // family.
  if (const std::optional<records::Family> family = directory.lookup_family(key_id))
    return {std::string(key_id), pin_of_family(*family)};
  // A key that names no group is its own root, and its charters are not tied to a digest.
  if (!directory.lookup_community(key_id)) return {std::string(key_id), charter_pin::Unpinned{}};
  // A held community answers to the accord family whatever its own row names.
  const std::optional<records::Family> accord = directory.lookup_family(kAccordFamilyKeyId);
  return {std::string(kAccordFamilyKeyId),
          accord ? pin_of_family(*accord) : CharterPin(charter_pin::Unchartered{})};
}

std::vector<Attestation> root_charters(const FederationDirectory& directory,
                                       std::string_view root_key_id, const CharterPin& pin) {
  std::vector<Attestation> listed = directory.list_attestations_for(root_key_id);
  // Worked out over the full listing, before the loop below starts moving rows out of it.
  const std::set<std::string> unheld =
      trust_root::unheld_unlabelled_delegations(directory, std::span<const Attestation>(listed));
  // Rows keep the directory's order, on which resolve_witness_config relies when it takes the
  // front one.
  std::vector<Attestation> kept;
  for (Attestation& row : listed) {
    if (row.attestation_type != "delegates_to") continue;
    if (!trust_root::trust_dimension_matches(row.attestation_envelope, trust_root::kCharterLabel))
      continue;
    if (unheld.contains(row.attestation_id)) continue;
    if (!pin_admits(pin, row)) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

std::vector<Attestation> root_charters(const FederationDirectory& directory,
                                       const CharterRoot& root) {
  return root_charters(directory, root.root_key_id, root.charter_pin);
}

// An envelope that is not an object gives an empty configuration, and a member that is missing or
// not a plain number stays unset without affecting the others.
WitnessConfig witness_config_of(const Value& envelope) {
  WitnessConfig config;
  if (!envelope.is_object()) return config;
  config.attach_window_secs = plain_u64(envelope.find("attach_window_secs"));
  config.witness_cadence_secs = plain_u64(envelope.find("witness_cadence_secs"));
  if (const std::optional<std::uint64_t> quorum = plain_u64(envelope.find("witness_quorum"))) {
    // Clamped, since a bare cast would wrap: 5000000000 becomes 4294967295 and not 705032704.
    config.witness_quorum = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*quorum, std::numeric_limits<std::uint32_t>::max()));
  }
  return config;
}

std::optional<WitnessConfig> resolve_witness_config(const FederationDirectory& directory,
                                                    std::string_view key_id) {
  const CharterRoot root = resolve_charter_root(directory, key_id);
  std::vector<Attestation> charters = root_charters(directory, root);
  if (charters.empty()) {
    // Only a key that names no group falls back; a group whose charter is missing does not,
    // and neither does the accord family itself.
    if (!std::holds_alternative<charter_pin::Unpinned>(root.charter_pin) ||
        key_id == kAccordFamilyKeyId)
      return std::nullopt;
    charters = root_charters(directory, resolve_charter_root(directory, kAccordFamilyKeyId));
    if (charters.empty()) return std::nullopt;
  }
  // The newest charter alone: later rows are never consulted, even for a member it lacks.
  return witness_config_of(charters.front().attestation_envelope);
}

Value storage_stable_envelope_copy(const Value& envelope) {
  // The helper changes its argument in place, so it is given a copy and the caller's envelope
  // stays as it was.
  Value copy = envelope;
  records::ensure_storage_stable_envelope(copy);
  return copy;
}

FederationError trust_root_head_stale_error(std::string_view root_key_id, std::string reason) {
  return FederationError(
      records::federation_error::TrustRootHeadStale{std::string(root_key_id), std::move(reason)});
}

}  // namespace fenra::federation::lineage
