/*
 * Protects the attestation ids that the canonical seed bakes in: it tells whether a row is a baked
 * one, who may write under such an id, which ids may be purged, and which of two rows takes
 * precedence. The baked ids are read from the seed in force at each call, so without seeds no id
 * counts as baked and the reservation check lets rows through. Envelopes are compared as canonical
 * JSON bytes, and normalize_genesis_row gives a row its storage form and a fresh hash where a
 * comparison needs them. The check and require functions report by throwing; the predicates answer
 * with a bool.
 */
#include "fenra/federation/genesis/guards.hpp"

#include <memory>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/admission/v31_shape.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/rules/envelope_gate.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::genesis {

namespace {

namespace json = base::json;
using records::FederationError;

// Turns a canonicalization failure into nullopt, which the caller can treat as "no match" instead
// of as an error.
std::optional<std::string> canonical_bytes(const json::Value& envelope) {
  try {
    return json::jcs_canonicalize(envelope);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The baked rows of the canonical seed in force, in seed order; empty without seeds.
std::vector<records::Attestation> baked_rows() {
  // Rows are copied out because the handle on the bundle is released when this function returns.
  std::vector<records::Attestation> rows;
  if (const auto bundle = canonical_seed()) {
    for (const records::SignedAttestation& row : bundle->attestations) {
      rows.push_back(row.attestation);
    }
  }
  return rows;
}

// Looks at the id alone; a row with a baked id and altered content still counts as baked here.
bool is_baked_id(std::string_view attestation_id) {
  if (const auto bundle = canonical_seed()) {
    for (const records::SignedAttestation& row : bundle->attestations) {
      if (row.attestation.attestation_id == attestation_id) return true;
    }
  }
  return false;
}

// Marked noreturn because the reservation check below ends in this call. `field` names the column
// that caused the refusal.
[[noreturn]] void reserved(std::string_view id, std::string_view attester, std::string field,
                           std::string reason) {
  throw FederationError(records::federation_error::GenesisAttestationReserved{
      std::string(id), std::string(attester), std::move(field), std::move(reason)});
}

// Strict: two equal instants are not later than each other, so a tie in genesis_row_supersedes
// leaves the existing row in place.
bool later(const base::Instant& a, const base::Instant& b) { return b < a; }

}  // namespace

// The id and the envelope must agree in the same baked row. An envelope that cannot be
// canonicalized matches nothing.
bool genesis_attestation_envelope_matches(std::string_view attestation_id,
                                          const json::Value& envelope) {
  const std::optional<std::string> offered = canonical_bytes(envelope);
  if (!offered) return false;
  for (const records::Attestation& baked : baked_rows()) {
    if (baked.attestation_id != attestation_id) continue;
    const std::optional<std::string> bytes = canonical_bytes(baked.attestation_envelope);
    if (bytes && *bytes == *offered) return true;
  }
  return false;
}

// Beyond the envelope, four columns have to agree: the id, both key ids and the type. The other
// columns, asserted_at among them, are not compared, so use matches_baked_artifact where the row
// hash has to agree.
bool is_genesis_attestation(const records::Attestation& row) {
  if (!genesis_attestation_envelope_matches(row.attestation_id, row.attestation_envelope)) {
    return false;
  }
  for (const records::Attestation& baked : baked_rows()) {
    if (baked.attestation_id == row.attestation_id &&
        baked.attesting_key_id == row.attesting_key_id &&
        baked.attested_key_id == row.attested_key_id &&
        baked.attestation_type == row.attestation_type) {
      return true;
    }
  }
  return false;
}

void check_genesis_attestation_reserved(std::string_view attestation_id,
                                        std::string_view attesting_key_id,
                                        std::string_view cohort_scope) {
  // Ids outside the baked set are not reserved, so neither their scope nor their attester is
  // looked at.
  if (!is_baked_id(attestation_id)) return;
  // Tested before the attester, so even a seated holder is refused when the scope is not
  // "federation".
  if (cohort_scope != "federation") {
    reserved(attestation_id, attesting_key_id, "tier",
             "is " + std::string(cohort_scope) +
                 " — the genesis delegation plane is federation-tier, and a local-tier row "
                 "under this id would take the primary key the ceremony needs");
  }
  // With no holder seed available this falls through to the refusal: a baked id is then writable
  // by nobody.
  if (const auto holders = accord_holder_seed()) {
    for (const records::SignedKeyRecord& holder : *holders) {
      if (holder.record.key_id == attesting_key_id) return;
    }
  }
  reserved(attestation_id, attesting_key_id, "attesting_key_id",
           "is not a seated accord holder on this node's roster — these ids are installed by "
           "the genesis ceremony, and the ceremony is the accord holders");
}

void check_genesis_attestation_reserved(const records::Attestation& row) {
  check_genesis_attestation_reserved(row.attestation_id, row.attesting_key_id, row.cohort_scope);
}

// Accepts an id for purging when it is baked or when the presented bundle names it. The bundle is
// only searched here, so its quorum has to be verified before the call.
void require_baked_attestation(std::string_view attestation_id,
                               const std::optional<records::GenesisBundle>& presented) {
  if (is_baked_id(attestation_id)) return;
  if (presented) {
    for (const records::SignedAttestation& row : presented->attestations) {
      if (row.attestation.attestation_id == attestation_id) return;
    }
  }
  std::string ids = "[";
  for (const records::Attestation& baked : baked_rows()) {
    // A size above 1 means an id already follows the opening bracket, so a separator is due.
    if (ids.size() > 1) ids += ", ";
    // Canonicalizing the id as a JSON string supplies the quotes and the escaping.
    ids += json::jcs_canonicalize(json::Value(baked.attestation_id));
  }
  ids += "]";
  throw FederationError::invalid_argument(
      "refusing to purge attestation " + std::string(attestation_id) +
      " through the genesis re-bake door (FenraPersist#665/#671): it is not one of the baked "
      "genesis delegation ids " +
      ids +
      ", and the presented authority carries no quorum-verified bundle naming it. This door "
      "exists only to let a ceremony replace rows it is HOLDING replacements for — the general "
      "purge path is `purge_attestation_v31`, and it refuses exclusion-bearing rows on purpose");
}

// The envelope is brought to its storage form before the hash is taken, so the stamped hash
// belongs to the content that gets stored. Works on a copy, and an exception from either step
// reaches the caller.
records::Attestation normalize_genesis_row(const records::Attestation& row) {
  records::Attestation stored = row;
  records::ensure_storage_stable_envelope(stored.attestation_envelope);
  stored.persist_row_hash = codecs::attestation_row_hash(stored);
  return stored;
}

// Canonical JSON sorts object keys, so {"b":1,"a":2} equals {"a":2,"b":1}. Unlike
// genesis_attestation_envelope_matches, an envelope that cannot be canonicalized throws here.
bool genesis_envelopes_equal(const records::Attestation& a, const records::Attestation& b) {
  const std::string b_bytes = json::jcs_canonicalize(b.attestation_envelope);
  const std::string a_bytes = json::jcs_canonicalize(a.attestation_envelope);
  return a_bytes == b_bytes;
}

// Only the baked side is normalized; `stored` is expected to be in storage form already. Both
// hashes are recomputed, so the hash column of the stored row is not taken as proof.
bool matches_baked_artifact(const records::Attestation& stored, const records::Attestation& baked) {
  const records::Attestation normalized = normalize_genesis_row(baked);
  return codecs::attestation_row_hash(normalized) == codecs::attestation_row_hash(stored);
}

// Tells whether `a` should replace `b`. A row `a` that cannot be normalized or has a shape problem
// does not win; a well-shaped `a` beats a misshapen `b` whatever their times; otherwise the
// strictly later asserted_at wins. With both well-shaped and both asserted at 12:00 the answer is
// false, so offering the same row again replaces nothing.
bool genesis_row_supersedes(const records::Attestation& a, const records::Attestation& b,
                            base::Instant now) {
  records::Attestation normalized;
  try {
    normalized = normalize_genesis_row(a);
  } catch (const std::exception&) {
    return false;
  }
  if (admission::v31_shape_problem(normalized, now)) return false;
  if (admission::v31_shape_problem(b, now)) return true;
  return later(a.asserted_at, b.asserted_at);
}

// For a `b` that is not yet in storage form, since genesis_row_supersedes normalizes only `a`. If
// `b` cannot be normalized the answer is false, whereas a `b` that normalizes but is misshapen can
// still be replaced.
bool genesis_row_supersedes_normalized(const records::Attestation& a,
                                       const records::Attestation& b, base::Instant now) {
  records::Attestation normalized;
  try {
    normalized = normalize_genesis_row(b);
  } catch (const std::exception&) {
    return false;
  }
  return genesis_row_supersedes(a, normalized, now);
}

// Reservation comes first, so a row from the wrong attester is refused as such before its content
// is examined. The shape and timestamp checks then run on the normalized copy, the form that would
// be stored.
void check_genesis_replacement_row(const records::Attestation& row, base::Instant now) {
  check_genesis_attestation_reserved(row);
  const records::Attestation normalized = normalize_genesis_row(row);
  // The result is dropped; the call matters only for the exception it may raise.
  rules::canonicalize_envelope(normalized.attestation_envelope);
  if (const std::optional<std::string> problem = admission::v31_shape_problem(normalized, now)) {
    throw FederationError::invalid_argument("replacement row " + row.attestation_id +
                                            " is not v31-shaped: " + *problem);
  }
  admission::check_attestation_timestamps(normalized, now, admission::kAssertedAtTolerance);
}

// Baked ids give 2, envelopes whose dimension starts with "accord:" or "objection:" give 1, and
// the rest 0. The id is tested first, so a baked row with an "accord:" dimension is still 2. The
// colon is part of the prefix: a dimension of just "accord" gives 0.
int genesis_write_class(const records::Attestation& row) {
  if (is_baked_id(row.attestation_id)) return 2;
  if (row.attestation_envelope.is_object()) {
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension && dimension->is_string()) {
      const std::string& word = dimension->as_string();
      if (word.starts_with("accord:") || word.starts_with("objection:")) return 1;
    }
  }
  return 0;
}

}  // namespace fenra::federation::genesis
