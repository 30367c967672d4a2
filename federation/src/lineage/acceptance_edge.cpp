/*
 * Checks a new acceptance edge against the lineage head its envelope names, returning quietly when
 * the edge may be stored and throwing when it may not. Edges outside the rule's scope, roots
 * without a lineage and exact repeats of a stored edge drop out first. After that the path depends
 * on where the edge was authored and on the root's witness quorum: a quorum of zero compares the
 * named digest with the held head, a larger one with the witnessed head and then with the attach
 * window. The lineage view and the witness configuration are both looked up for the attested key.
 */
#include "fenra/federation/lineage/acceptance_edge.hpp"

#include <string>

#include "fenra/federation/founders/acceptance_steps.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/lineage/lineage_head.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::lineage {

using base::json::Value;
using records::FederationError;

namespace {

constexpr std::string_view kField = "attached_head_digest";

// Returns a pointer into the envelope, so it must not outlive it. A non-object envelope, an absent
// member and a member of another type all give null, which means a digest written as a number
// counts as not named.
const std::string* string_member(const Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return nullptr;
  const Value* value = envelope.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool is_trust_label(std::string_view text) {
  return text == trust_root::kCharterLabel || text == trust_root::kAcceptsLabel ||
         text == trust_root::kConfersLabel;
}

FederationError unnamed(std::string_view root) {
  return FederationError(records::federation_error::TrustRootHeadUnnamed{
      std::string(root),
      "a new acceptance edge must name the lineage head it attaches on (`" + std::string(kField) +
          "`): the witnessed head, or the anchored head this node holds while witnessed mode is "
          "off (VR 3.2 T4a)"});
}

// RFC 3339 with the offset written "+00:00".
std::string offset_text(base::Instant at) {
  std::string text = base::format_rfc3339(at);
  // Relies on the formatter ending in a one-character zone mark: 2030-01-01T00:00:00Z becomes
  // 2030-01-01T00:00:00+00:00.
  text.pop_back();  // 'Z'
  return text + "+00:00";
}

// The same edge offered again: a stored row with the id, the same two keys and an equal
// envelope once both are put in their storage-stable form.
bool is_identical_reoffer(const FederationDirectory& directory, const AcceptanceEdgeView& edge) {
  // Without an id there is no row to look up, so the edge is judged as new.
  if (!edge.attestation_id) return false;
  std::optional<records::Attestation> stored;
  try {
    stored = directory.get_attestation(*edge.attestation_id);
  } catch (const FederationError& error) {
    // A directory that cannot look up attestations leaves `stored` empty, and the edge then goes
    // through the full checks. Other errors reach the caller.
    if (error.get<records::federation_error::Unsupported>() == nullptr) throw;
  }
  if (!stored || stored->attesting_key_id != edge.attesting_key_id ||
      stored->attested_key_id != edge.attested_key_id)
    return false;
  // Normalised as a local copy because the helper works in place; both sides need the same form or
  // a difference made by storage alone would look like a new edge.
  Value held = stored->attestation_envelope;
  records::ensure_storage_stable_envelope(held);
  return held == storage_stable_envelope_copy(edge.attestation_envelope);
}

}  // namespace

void check_acceptance_edge(const FederationDirectory& directory, const AcceptanceEdgeView& edge,
                           base::Instant now, bool authored_here) {
  if (edge.attestation_type != "delegates_to") return;
  const Value& envelope = edge.attestation_envelope;
  if (!trust_root::trust_dimension_matches(envelope, trust_root::kAcceptsLabel)) return;
  const std::string* dimension = string_member(envelope, "dimension");
  // An edge whose dimension is missing or is none of the three labels stays in scope only when its
  // id and envelope match a genesis attestation.
  const bool labelled = dimension != nullptr && is_trust_label(*dimension);
  if (!labelled && !(edge.attestation_id && genesis::genesis_attestation_envelope_matches(
                                                *edge.attestation_id, envelope)))
    return;

  const std::string_view root = edge.attested_key_id;
  const std::optional<LineageHeadView> view = lineage_head(directory, root, now);
  if (!view) return;  // no lineage held for the root: no rule applies
  // Must come before the head checks: an edge that is already stored passes again even after the
  // head has moved on or the window has closed.
  if (is_identical_reoffer(directory, edge)) return;
  const std::optional<WitnessConfig> config = resolve_witness_config(directory, root);
  const std::optional<std::uint64_t> window = config ? config->attach_window_secs : std::nullopt;

  const std::string* named = string_member(envelope, kField);
  const bool explicit_dimension = dimension != nullptr && *dimension == trust_root::kAcceptsLabel;
  // For an edge authored elsewhere only the presence of a digest is required, and only under the
  // explicit accepts label; its value is not compared with this node's view.
  if (!authored_here) {
    if (named == nullptr && explicit_dimension) throw unnamed(root);
    return;
  }
  if (named == nullptr) {
    if (explicit_dimension) throw unnamed(root);
    // A built-in genesis edge without the dimension.
    if (!window) return;
    // Both branches refuse; the quorum only selects which remedy the message gives.
    if (view->quorum == 0)
      throw trust_root_head_stale_error(
          root, "the lineage of " + std::string(root) +
                    " is in witnessed mode off: attaching requires an out-of-band anchor naming "
                    "the head (`" + std::string(kField) + "`), never a cosignature (VR 3.2 T6)");
    throw trust_root_head_stale_error(
        root, "the root's charter declares an attach window of " + std::to_string(*window) +
                  "s: attaching requires the witnessed lineage head (`" + std::string(kField) +
                  "`) inside it \u2014 never attach on a stale or absent one");
  }
  // With no quorum the held head serves as the anchor. A missing held head is refused like a
  // mismatch, and the attach window is not consulted on this path.
  if (view->quorum == 0) {
    if (view->held_head && view->held_head->digest == *named) return;
    throw trust_root_head_stale_error(
        root, "the presented head " + *named + " is not the head this node holds for " +
                  std::string(root) +
                  ": in witnessed mode off an attach names the current head as its anchor");
  }
  if (!view->witnessed_head)
    throw trust_root_head_stale_error(
        root, "the lineage of " + std::string(root) + " is not witnessed (" +
                  std::to_string(view->quorum) +
                  " independent witness cosign(s) required, founders excluded): never attach on "
                  "an unwitnessed head (VR 3.2 T6)");
  const HeadPair& witnessed = *view->witnessed_head;
  if (witnessed.digest != *named)
    throw trust_root_head_stale_error(
        root, "the presented head " + *named + " is not the witnessed head this node serves for " +
                  std::string(root) + " (" + witnessed.digest +
                  "): fetch the current witnessed head, never attach on a stale one");
  // Counted from the instant of the witnessed head itself, not from the time of a cosign, so later
  // cosigns do not extend the window.
  const std::optional<base::Instant> deadline = founders::attach_window_deadline(witnessed.at, window);
  if (!deadline) return;
  // An attach exactly at the deadline still passes. The message reads `*window`, so a deadline may
  // exist only where a window was configured.
  if (now > *deadline)
    throw trust_root_head_stale_error(
        root, "the head " + witnessed.digest + " was asserted at " + offset_text(witnessed.at) +
                  " \u2014 older than the root's attach window of " + std::to_string(*window) +
                  "s (measured against the signer-stamped instant, \u00b1skew): fetch a fresher "
                  "witnessed head or refuse to attach");
}

}  // namespace fenra::federation::lineage
