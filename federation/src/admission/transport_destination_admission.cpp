/*
 * Admits a signed transport destination by proving three things in turn: the typed record says
 * what the envelope says, the envelope is signed by the attesting key, and that key may act for
 * the occurrence it describes. The first disagreement throws, naming the field, and nothing is
 * written here. Because the typed fields are bound before the signature is checked, a caller may
 * go on with the typed record once admission returns.
 */
#include "fenra/federation/admission/transport_destination_admission.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/federation/admission/occurrence_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"
#include "admission/signed_envelope_fields.hpp"
#include "fenra/federation/admission/envelope_readers.hpp"

namespace fenra::federation::admission {

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kKind = "transport_destination";

FederationError missing_text(std::string_view name) { return envelope_missing_text(kKind, name); }
FederationError diverges(std::string_view field) { return envelope_diverges(kKind, field); }
const std::string& required_text(const json::Object& envelope, std::string_view name) {
  return envelope_required_text(envelope, kKind, name);
}

// The whole text must be consumed and fit 64 bits. `7` gives 7; `7.0` and `7e0` stop after the
// first digit and are refused, `-7` is refused at its sign, and 18446744073709551616 is refused as
// out of range.
std::uint64_t required_epoch(const json::Object& envelope) {
  const json::Value* value = envelope.find("epoch");
  if (value != nullptr && value->is_number()) {
    // The number keeps its written text: only plain decimal digits are an unsigned integer.
    const std::string& text = value->as_number().text;
    std::uint64_t epoch = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), epoch);
    if (error == std::errc() && end == text.data() + text.size()) return epoch;
  }
  throw FederationError::invalid_argument(
      "signed transport_destination envelope missing unsigned-integer field `epoch`");
}

}  // namespace

// An absent token means `rooted`, so an envelope that omits the field still has a definite
// provenance. Matching is exact: an empty or differently cased token is refused, not defaulted.
records::BindingProvenance parse_binding_provenance(std::optional<std::string_view> token) {
  if (!token || *token == "rooted") return records::BindingProvenance::rooted;
  if (*token == "advisory") return records::BindingProvenance::advisory;
  throw FederationError::invalid_argument(
      "binding_provenance token " +
      base::quoted_debug(*token, base::DebugEscapes::kUnicodeControls) +
      " is neither \"rooted\" nor \"advisory\" \xE2\x80\x94 refused (an unknown token is "
      "malformed, never the authoritative default)");
}

// The directory is not consulted until every field comparison below has passed, so a record that
// contradicts its own envelope is refused without a key lookup.
void admit_signed_transport_destination(const FederationDirectory& directory,
                                        const records::SignedTransportDestination& offered) {
  const records::TransportDestination& typed = offered.transport_destination;
  // Anything but an object is reported as missing the first field read, which also makes the
  // `as_object` call below valid.
  if (!offered.signed_envelope.is_object()) throw missing_text("occurrence_key_id");
  const json::Object& envelope = offered.signed_envelope.as_object();

  if (required_text(envelope, "occurrence_key_id") != typed.occurrence_key_id) {
    throw diverges("occurrence_key_id");
  }
  if (required_text(envelope, "transport_kind") != typed.transport_kind) {
    throw diverges("transport_kind");
  }
  if (required_text(envelope, "destination") != typed.destination) throw diverges("destination");
  // Instants bind exactly, to the nanosecond, whatever offset the envelope spells them in.
  if (parse_envelope_instant("asserted_at", required_text(envelope, "asserted_at")) !=
      typed.asserted_at) {
    throw diverges("asserted_at");
  }
  if (required_epoch(envelope) != typed.epoch) throw diverges("epoch");
  // Absence is part of what is bound. The optionals agree when both are empty or both hold the
  // same instant; a retirement present on one side alone diverges, so a record cannot gain or lose
  // its retirement outside the signature.
  const std::optional<std::string> retired = optional_envelope_string(offered.signed_envelope, "retired_at");
  const std::optional<base::Instant> retired_at =
      retired ? std::optional(parse_envelope_instant("retired_at", *retired)) : std::nullopt;
  if (retired_at != typed.retired_at) throw diverges("retired_at");
  // The optional keys follow the same rule: a typed key that the envelope does not carry is a
  // divergence, not an extra.
  if (optional_envelope_string(offered.signed_envelope, "transport_ed25519_pubkey_base64") !=
      typed.transport_ed25519_pubkey_base64) {
    throw diverges("transport_ed25519_pubkey_base64");
  }
  if (optional_envelope_string(offered.signed_envelope, "transport_x25519_pubkey_base64") !=
      typed.transport_x25519_pubkey_base64) {
    throw diverges("transport_x25519_pubkey_base64");
  }
  // Compared after parsing, so an envelope without the token agrees with a typed `rooted` and
  // diverges from a typed `advisory`.
  if (parse_binding_provenance(optional_envelope_string(offered.signed_envelope, "binding_provenance")) !=
      typed.binding_provenance) {
    throw diverges("binding_provenance");
  }

  const records::KeyRecord attester =
      envelope_attester(directory, kKind, offered.attesting_key_id);
  // The signed bytes cover the entire envelope, including members that were not compared above; no
  // member is removed first.
  const std::string canonical = envelope_canonical(offered.signed_envelope, kKind);
  if (!signed_one_of_one(canonical, offered.attesting_key_id, attester,
                         offered.signature.ed25519_signature_base64,
                         offered.signature.mldsa65_signature_base64)) {
    throw FederationError::signature_invalid(
        "signed transport_destination for (" + typed.occurrence_key_id + ", " +
        typed.transport_kind +
        ") not authentic (hybrid 1-of-1 over JCS(envelope) failed against the pinned key of " +
        offered.attesting_key_id + ")");
  }
  // An authentic signature shows who signed, not that the signer may speak for this occurrence, so
  // authority is checked separately. Coming last, it judges a key already shown to have signed.
  check_signer_acts_for(directory, offered.attesting_key_id, typed.occurrence_key_id,
                        "transport_destination");
}

}  // namespace fenra::federation::admission
