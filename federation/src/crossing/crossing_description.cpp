/*
 * Derives a crossing's description and its completion record from a stored row, and renders axis
 * values for refusal texts. The caller chooses the audience and the basis for describe; the other
 * axes come from the row and its envelope, with the information type classified from the
 * dimension. The contextual integrity check shares the classifier and the key-set normal form, so
 * changing either shifts both what is stated and what is accepted.
 */
#include "crossing/crossing_description.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "crossing/crossing_fields.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
using records::InformationType;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Classes 0 to 11 by prefix, in declaration order; SubstrateHealth also has one exact text.
constexpr std::array<std::pair<std::string_view, InformationType>, 12> kClassPrefixes = {{
    {"consent:", InformationType::Consent},
    {"trace:", InformationType::Trace},
    {"scores:", InformationType::Scores},
    {"capacity:", InformationType::Capacity},
    {"content_class:", InformationType::ContentClass},
    {"transport:", InformationType::SubstrateHealth},
    {"accord:", InformationType::Accord},
    {"moderation:", InformationType::Moderation},
    {"provenance:build_manifest:", InformationType::ProvenanceBuildManifest},
    {"chat:", InformationType::Chat},
    {"session:", InformationType::SessionClaim},
    {"duty:", InformationType::Duty},
}};

// Indexed by the numeric value of InformationType, so a name must stand at the same position as
// its enumerator.
constexpr std::array<std::string_view, 13> kInformationTypeNames = {
    "Consent",  "Trace",        "Scores",
    "Capacity", "ContentClass", "SubstrateHealth",
    "Accord",   "Moderation",   "ProvenanceBuildManifest",
    "Chat",     "SessionClaim", "Duty",
    "Unknown"};

}  // namespace

InformationType attestation_type_class(std::string_view dimension) noexcept {
  // No listed prefix matches this text, so without this line it would be classed as Unknown.
  if (dimension == "system:audit_chain:hash_continuity") return InformationType::SubstrateHealth;
  for (const auto& [prefix, type] : kClassPrefixes) {
    // Something must follow the prefix: trace:x is Trace, while trace: alone is Unknown. No prefix
    // in the table begins another, so at most one entry can match.
    if (dimension.size() > prefix.size() && dimension.substr(0, prefix.size()) == prefix)
      return type;
  }
  return InformationType::Unknown;
}

std::string_view information_type_name(InformationType type) noexcept {
  // There is no bounds check, so the value must be a declared enumerator.
  return kInformationTypeNames[static_cast<std::size_t>(type)];
}

std::string_view receive_mode_name(records::ReceiveMode mode) noexcept {
  return mode == records::ReceiveMode::Mandatory ? "Mandatory" : "BestEffort";
}

std::string instant_text(base::Instant instant) { return base::format_rfc3339(instant); }

std::string lifecycle_text(const records::Lifecycle& lifecycle) {
  std::string expires = "None";
  if (lifecycle.expires_at) expires = "Some(" + instant_text(*lifecycle.expires_at) + ")";
  return "Lifecycle { asserted_at: " + instant_text(lifecycle.asserted_at) +
         ", expires_at: " + expires + " }";
}

std::string key_list_text(const std::vector<std::string_view>& key_ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(key_ids[i]);
  }
  out += ']';
  return out;
}

// The views point into key_ids, so the vector passed in must outlive the result and stay
// unmodified.
std::vector<std::string_view> sorted_key_set(const std::vector<std::string>& key_ids) {
  std::vector<std::string_view> out(key_ids.begin(), key_ids.end());
  std::sort(out.begin(), out.end());
  // std::unique removes only adjacent repeats, which is why the sort comes first: b, a, b becomes
  // a, b, b and then a, b.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns the error without throwing it, so callers write the throw themselves.
FederationError axis_mismatch(const records::Attestation& row, std::string_view axis,
                              std::string stated, std::string carried) {
  return FederationError(records::federation_error::ContextualIntegrityMismatch{
      row.attestation_id, std::string(axis), std::move(stated), std::move(carried)});
}

records::ContextualIntegrity describe(const records::Attestation& row, records::Audience audience,
                                      records::CrossingBasis basis) {
  // Checked first because the information type cannot be derived without a dimension.
  const std::optional<std::string_view> dimension = payload_dimension(row.attestation_envelope);
  if (!dimension) {
    throw FederationError::invalid_argument("crossing::describe: attestation " +
                                            row.attestation_id + " carries no `dimension`");
  }
  std::string hash = row.original_content_hash;
  // A stored hash is kept as it is. Only an empty one is computed from the envelope, and that can
  // throw a backend error if the envelope has no canonical form or is not storage-stable.
  if (hash.empty()) hash = crossing_canonicalize(row.attestation_envelope).sha256_hex;

  records::ContextualIntegrity out;
  // Subject and revoker are set as a pair from the same list, as the check of those two axes
  // requires.
  if (row.subject_key_ids.empty()) {
    out.data_subject = records::data_subject::Nobody{};
    out.recipient_revoke = records::revocation_authority::ProducerOnly{};
  } else {
    out.data_subject = records::data_subject::Keys{row.subject_key_ids};
    out.recipient_revoke = records::revocation_authority::Subjects{row.subject_key_ids};
  }
  out.sender = row.attesting_key_id;
  const base::json::Value* mode = row.attestation_envelope.find("delivery_mode");
  // Anything other than the exact string reads as BestEffort; an unknown mode is not refused at
  // this point.
  out.recipient_receive = mode != nullptr && mode->is_string() && mode->as_string() == "mandatory"
                              ? records::ReceiveMode::Mandatory
                              : records::ReceiveMode::BestEffort;
  out.information_type = attestation_type_class(*dimension);
  out.temporal_lifecycle = {row.asserted_at, row.expires_at};
  out.recipient_see = std::move(audience);
  out.transmission_principle = std::move(basis);
  out.content = records::content_ref::Sha256Hex{std::move(hash)};
  return out;
}

records::MeshCrossing mesh_crossing_of(const records::Attestation& row,
                                       records::CrossingCustody custody, base::Instant at) {
  // Set before the try block so that a failed read leaves a usable value behind.
  records::Audience audience = records::audience::SelfOnly{};
  try {
    audience = row_audience(row);
  } catch (const FederationError&) {
    // Building the record never refuses the crossing: an unreadable audience reads as self.
  }
  records::MeshCrossing out;
  out.attestation_id = row.attestation_id;
  // This relies on the order of the alternatives in Audience: reordering them would change which
  // crossings are discoverable and still compile.
  out.replicates.discoverable = audience.index() > 1;  // wider than family
  out.replicates.kinds = {"Attestation"};
  out.audience = std::move(audience);
  out.custody = std::move(custody);
  // Subtracting before dividing keeps the fractions exact: from 0.9 ms to 1.1 ms gives 0, whereas
  // dividing each instant first would give 1.
  out.age_at_crossing_ms =
      static_cast<std::int64_t>((at.unix_nanos() - row.asserted_at.unix_nanos()) / 1'000'000);
  return out;
}

}  // namespace fenra::federation::crossing
