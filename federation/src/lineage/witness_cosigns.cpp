/*
 * Decides which cosignatures on lineage heads count and for whom. Stored rows are checked for
 * readable times, for the witness's standing at the moment of signing and for agreement with the
 * heads already held; the survivors carry the witness's principal, by which witnesses_on_digest
 * then filters. Exclusion sets should come from principals_of, because it resolves keys the same
 * way.
 */
#include "fenra/federation/lineage/witness_cosigns.hpp"

#include <algorithm>

#include "admission/principal.hpp"
#include "fenra/base/text.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation::lineage {

using records::LineageCosignRefusal;

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                         c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Compares whole comma-separated entries after trimming: "relay, witness" matches, "witnesses"
// does not.
bool lists_witness(std::string_view identity_type) {
  while (true) {
    const std::size_t comma = identity_type.find(',');
    if (trimmed(identity_type.substr(0, comma)) == "witness") return true;
    if (comma == std::string_view::npos) return false;
    identity_type.remove_prefix(comma + 1);
  }
}

// A key whose principal cannot be resolved stands for itself, so it still counts and can still be
// excluded.
std::string principal_or_key(const FederationDirectory& directory, std::string_view key_id) {
  try {
    return admission::resolve_principal(directory, key_id);
  } catch (const records::FederationError&) {
    return std::string(key_id);
  }
}

std::optional<base::Instant> parsed(std::string_view text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// The index doubles as a position in the lineage; verified_cosigns compares two of them to tell
// which head is earlier.
std::optional<std::size_t> first_held(const std::vector<HeldHead>& held, std::string_view digest) {
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].first == digest) return i;
  }
  return std::nullopt;
}

}  // namespace

// Holds either the witness's principal or the first refusal met. Registration is tested before
// type, and type before validity.
WitnessStanding witness_standing_at(const FederationDirectory& directory,
                                    std::string_view witness_key_id, base::Instant at) {
  const std::optional<records::KeyRecord> key = directory.lookup_public_key(witness_key_id);
  if (!key) return LineageCosignRefusal::witness_not_registered;
  if (!lists_witness(key->identity_type)) return LineageCosignRefusal::witness_not_witness_type;
  // The window includes its start and excludes its end: a key valid from 10 until 20 stands at 10
  // and at 19, but not at 20.
  if (!(key->valid_from <= at) || (key->valid_until && !(at < *key->valid_until)))
    return LineageCosignRefusal::witness_not_valid_at;
  for (const records::Revocation& revocation : directory.revocations_for(witness_key_id)) {
    // A revocation taking effect at the very instant of signing already counts; a later one leaves
    // the earlier signature standing.
    if (revocation.effective_at <= at) return LineageCosignRefusal::witness_not_valid_at;
  }
  return principal_or_key(directory, witness_key_id);
}

std::set<std::string> principals_of(const FederationDirectory& directory,
                                    const std::vector<std::string>& key_ids) {
  std::set<std::string> out;
  for (const std::string& key_id : key_ids) out.insert(principal_or_key(directory, key_id));
  return out;
}

std::vector<VerifiedCosign> verified_cosigns(const FederationDirectory& directory,
                                             const std::vector<records::LineageHeadCosign>& rows,
                                             const std::vector<HeldHead>& held) {
  std::vector<VerifiedCosign> out;
  for (const records::LineageHeadCosign& row : rows) {
    const std::optional<base::Instant> signed_at = parsed(row.signed_at);
    const std::optional<base::Instant> asserted_at = parsed(row.head_asserted_at);
    // A row with an unreadable time is dropped on its own, without failing the rest.
    if (!signed_at || !asserted_at) continue;
    WitnessStanding standing = witness_standing_at(directory, row.witness_key_id, *signed_at);
    std::string* principal = std::get_if<std::string>(&standing);
    if (principal == nullptr) continue;
    // A cosign on a head that is not held skips these checks and is kept, as there is nothing to
    // compare it with.
    if (const std::optional<std::size_t> head = first_held(held, row.head_digest_sha256_hex)) {
      if (held[*head].second != *asserted_at) continue;
      if (row.prior_head_digest_sha256_hex) {
        const std::optional<std::size_t> prior =
            first_held(held, *row.prior_head_digest_sha256_hex);
        // With held heads d0, d1, d2, a cosign on d1 naming d2 as its prior is dropped because 2
        // is not below 1. A prior that is not held is let through.
        if (prior && !(*prior < *head)) continue;
      }
    }
    out.push_back({row.head_digest_sha256_hex, std::move(*principal), row.witness_key_id,
                   row.prior_head_digest_sha256_hex, *signed_at});
  }
  return out;
}

std::vector<std::string> witnesses_on_digest(const std::vector<VerifiedCosign>& cosigns,
                                             std::string_view digest,
                                             const std::set<std::string>& excluded) {
  // A principal appears once per matching cosign, so two keys of one principal give two entries;
  // counting distinct witnesses needs a set.
  std::vector<std::string> out;
  for (const VerifiedCosign& cosign : cosigns) {
    if (cosign.head_digest_sha256_hex == digest && !excluded.contains(cosign.principal))
      out.push_back(cosign.principal);
  }
  return out;
}

std::vector<records::LineageHeadCosign> lineage_cosigns_or_none(
    const FederationDirectory& directory, std::string_view lineage_key_id) {
  try {
    return directory.list_lineage_head_cosigns_for(lineage_key_id);
  } catch (const records::FederationError& error) {
    // Only a directory that does not support cosigns reads as having none; other errors go on to
    // the caller, so a failed read is not mistaken for an empty list.
    if (error.get<records::federation_error::Unsupported>() == nullptr) throw;
    return {};
  }
}

}  // namespace fenra::federation::lineage
