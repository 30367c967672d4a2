/*
 * Replaces the seal on a stored attestation without letting its meaning or instants move. The
 * offered row is first checked against the stored one, then its instants, then its signature
 * state, and after that the two are merged. The merge starts from the held row and takes over the
 * envelope, seal and instants from the offer. It performs no checks of its own, so it relies on
 * resealed_attestation_row or an equal check having run before.
 */
#include "fenra/federation/rules/attestation_reseal.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;

[[noreturn]] void moved(const records::Attestation& stored, std::string_view column,
                        const std::string& from, const std::string& to) {
  throw FederationError::invalid_argument(
      "reseal of attestation " + stored.attestation_id + ": `" + std::string(column) +
      "` moved from " + from + " to " + to +
      " \u2014 a v31 re-seal changes the SEAL, never the instant the claim was asserted or the "
      "instant it stops applying. Those order and filter every consent fold, so moving one in "
      "place is FENRAPersist#598's replay wearing the migration's door (FENRAPersist#656). The "
      "only admitted change is truncation to the substrate resolution, which is what the "
      "re-stamp itself performs");
}

std::string optional_instant(const std::optional<base::Instant>& instant) {
  return instant ? "Some(" + base::format_rfc3339(*instant) + ")" : "None";
}

}  // namespace

// Returns the row to store and throws on any refusal; neither input is modified.
records::Attestation resealed_attestation_row(const FederationDirectory& directory,
                                              const records::Attestation& stored,
                                              const records::Attestation& offered,
                                              base::Instant now) {
  check_attestation_reseal(stored, offered, now);
  // The offer must carry the truncated instant itself. For a stored time ending in .123456, an
  // offer of .123 passes, while .124 and even the unchanged .123456 are refused.
  if (offered.asserted_at != truncate_to_millis(stored.asserted_at)) {
    moved(stored, "asserted_at", admission::message_instant(stored.asserted_at),
          admission::message_instant(offered.asserted_at));
  }
  // Expiry may be neither added nor dropped. Presence is compared first, which makes it valid to
  // dereference the offered value whenever the stored one exists.
  const bool expiry_kept =
      stored.expires_at.has_value() == offered.expires_at.has_value() &&
      (!stored.expires_at || *offered.expires_at == truncate_to_millis(*stored.expires_at));
  if (!expiry_kept) {
    moved(stored, "expires_at", optional_instant(stored.expires_at),
          optional_instant(offered.expires_at));
  }
  // An offer without a classical signature is accepted just when the stored row has none either.
  // An offer that has one must pass the content hash check.
  if (offered.scrub_signature_classical.empty()) {
    if (!stored.scrub_signature_classical.empty()) {
      throw FederationError::invalid_argument(
          "reseal of attestation " + stored.attestation_id +
          ": refusing to replace a real seal with the deferred empty sentinel \u2014 a re-seal "
          "RE-signs, it never DE-signs (FENRAPersist#656)");
    }
  } else {
    admission::verify_row_content_hash(directory, offered);
  }

  return merge_reseal(stored, offered);
}

records::Attestation merge_reseal(const records::Attestation& held,
                                  const records::Attestation& offered) {
  // Starting from the held row means that a column not listed below keeps its stored value,
  // including any column added later.
  records::Attestation merged = held;
  merged.attestation_envelope = offered.attestation_envelope;
  merged.original_content_hash = offered.original_content_hash;
  merged.scrub_signature_classical = offered.scrub_signature_classical;
  merged.scrub_signature_pqc = offered.scrub_signature_pqc;
  merged.scrub_key_id = offered.scrub_key_id;
  merged.scrub_timestamp = offered.scrub_timestamp;
  merged.additional_scrubs = offered.additional_scrubs;
  merged.asserted_at = offered.asserted_at;
  merged.expires_at = offered.expires_at;
  // Derived from the offered scrub time, not from the offer's own completion time, and cleared
  // when there is no post-quantum signature.
  merged.pqc_completed_at =
      offered.scrub_signature_pqc ? std::optional<base::Instant>(offered.scrub_timestamp)
                                  : std::nullopt;
  // The old hash is cleared so that it cannot feed into the new one, and the hash comes last so
  // that it covers the merged values.
  merged.persist_row_hash.clear();
  merged.persist_row_hash = codecs::attestation_row_hash(merged);
  return merged;
}

}  // namespace fenra::federation::rules
