/*
 * Ties an attestation's typed columns to its signed envelope by keeping a copy of them in the
 * envelope's `row` member. When writing, the instants and the mirror are stamped into the
 * envelope; when verifying, the mirror is read back and compared column by column. Stamping
 * changes the envelope, which is what the signature covers, so it has to come before signing.
 * Re-seal and seed checks build on the same comparison and add timestamp and canonical-form
 * checks. Ceremony rows are filled in completely first and then stamped through the same two
 * steps.
 */
#include "fenra/federation/rules/attestation_binding.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/codecs/detail/float_text.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;

// Used in error messages and not in the checks themselves, so a change to the mirrored columns
// must also reach typed_row_mirror, check_attestation_binds_envelope and the codec.
constexpr std::string_view kMirrorMembers =
    "[\"attestation_id\", \"attesting_key_id\", \"attestation_type\", \"attested_key_id\", "
    "\"subject_key_ids\", \"cohort_scope\", \"weight\"]";

// Every admission path grants the same future skew; a re-seal and a seed check use it too.
constexpr std::chrono::seconds kResealSkew{300};

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + ']';
}

// Expects a value already known to be non-finite; a finite positive number would come out as
// "inf". NaN is tested first because `value > 0` is false for it and would yield "-inf".
std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

// The shortest decimal that reads back as the value, with a fraction digit, in exponent form at
// or above 1e16 and below 1e-4.
std::string double_text(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // Large enough for both forms: fixed notation is used just between 1e-4 and 1e16, where the
  // shortest text needs at most about two dozen characters.
  std::array<char, 48> buffer{};
  const double magnitude = std::fabs(value);
  // Zero is excluded from the small-value test so that it stays in fixed form and becomes "0.0".
  const bool exponent = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer.data(), result.ptr);
  // to_chars writes a signed exponent of at least two digits, and this strips the plus sign and
  // the leading zeros. 1e16 arrives as "1e+16" and leaves as "1e16"; 0.00001 arrives as "1e-05"
  // and leaves as "1e-5".
  if (exponent) {
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string power = text.substr(e + 1);
    if (power.starts_with('+')) power.erase(0, 1);
    const bool negative = power.starts_with('-');
    if (negative) power.erase(0, 1);
    while (power.size() > 1 && power.front() == '0') power.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + power;
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string weight_text(const std::optional<double>& weight) {
  return weight ? "Some(" + double_text(*weight) + ")" : "None";
}

[[noreturn]] void unbound(const records::Attestation& row) {
  throw FederationError::invalid_argument(
      "attestation " + row.attestation_id +
      " carries no signed `row` object in its envelope. The signature covers "
      "`attestation_envelope` and NOTHING ELSE, so `attestation_id` (the row's identity), "
      "`attesting_key_id` (who made the claim), `attestation_type` (the verb), "
      "`subject_key_ids` (which grants revocation authority), `attested_key_id`, `cohort_scope` "
      "and `weight` were unsigned columns a relay could rewrite while the signature still "
      "verified. The mirror's members are exactly " +
      std::string(kMirrorMembers) +
      " \u2014 all seven, REQUIRED except `subject_key_ids` (defaults to empty) and `weight` "
      "(absent \u21d4 the column is NULL), and no others (the member set is closed). An unbound "
      "row is REFUSED (no legacy regime; FenraPersist#643)");
}

[[noreturn]] void malformed(const records::Attestation& row, std::string_view detail) {
  throw FederationError::invalid_argument(
      "attestation " + row.attestation_id +
      ": signed envelope `row` is not a well-formed typed-column mirror: " + std::string(detail) +
      " (members are exactly " + std::string(kMirrorMembers) +
      " \u2014 all seven, and no others; FenraPersist#643)");
}

void compare(const records::Attestation& row, std::string_view column, const std::string& typed,
             const std::string& signed_form) {
  if (typed != signed_form)
    throw admission::typed_column_divergence(row, column, typed, signed_form);
}

// The member `name` of an object envelope, replaced or added.
void set_member(base::json::Value& envelope, std::string name, base::json::Value value) {
  // as_object needs an object envelope, so the stamping functions test is_object before they call
  // this.
  envelope.as_object().set(std::move(name), std::move(value));
}

// Two absent weights match, and an absent one differs from any present one. Values are compared as
// numbers, so 0.0 equals -0.0 although their texts differ.
bool same_weight(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

// Builds the mirror that the columns call for. A non-finite weight is refused first because JSON
// has no number for NaN or infinity. An absent weight stays absent in the mirror.
records::RowMirror typed_row_mirror(const records::Attestation& row) {
  if (row.weight && !std::isfinite(*row.weight)) {
    throw FederationError::invalid_argument(
        "attestation " + row.attestation_id + ": `weight` " + non_finite_text(*row.weight) +
        " is not finite and cannot be bound into the signed envelope (FenraPersist#643)");
  }
  records::RowMirror mirror;
  mirror.attestation_id = row.attestation_id;
  mirror.attesting_key_id = row.attesting_key_id;
  mirror.attestation_type = row.attestation_type;
  mirror.attested_key_id = row.attested_key_id;
  mirror.subject_key_ids = row.subject_key_ids;
  mirror.cohort_scope = row.cohort_scope;
  // The records' float form (an integral weight keeps ".0"), the digits the engine's own
  // envelope assembly signs: one weight, one signed text, whichever writer stamped it.
  if (row.weight) {
    std::string text;
    codecs::detail::append_float_text(*row.weight, text);
    mirror.weight = base::json::Number{std::move(text)};
  }
  return mirror;
}

// Throws at the first problem found: no `row` member, an unreadable mirror, a non-finite weight
// column, or a column that differs from its signed copy. The row is left unchanged. The signature
// itself is not examined here, so a pass shows that columns and envelope agree, not who signed
// them.
void check_attestation_binds_envelope(const records::Attestation& row) {
  const base::json::Value* mirror_value =
      row.attestation_envelope.is_object() ? row.attestation_envelope.find("row") : nullptr;
  if (mirror_value == nullptr) unbound(row);
  records::RowMirror mirror;
  try {
    mirror = codecs::read_row_mirror(*mirror_value);
  } catch (const base::Error& error) {
    // Rewords the codec's error so that the message names the attestation and lists the expected
    // members.
    malformed(row, error.what());
  }
  (void)typed_row_mirror(row);
  compare(row, "attestation_id", quoted(row.attestation_id), quoted(mirror.attestation_id));
  compare(row, "attesting_key_id", quoted(row.attesting_key_id), quoted(mirror.attesting_key_id));
  compare(row, "attestation_type", quoted(row.attestation_type), quoted(mirror.attestation_type));
  // Lists are compared as text in their stored order, so the same keys in a different order count
  // as a divergence.
  compare(row, "subject_key_ids", list_text(row.subject_key_ids),
          list_text(mirror.subject_key_ids));
  compare(row, "attested_key_id", quoted(row.attested_key_id), quoted(mirror.attested_key_id));
  compare(row, "cohort_scope", quoted(row.cohort_scope), quoted(mirror.cohort_scope));
  std::optional<double> signed_weight;
  if (mirror.weight) {
    const std::string& text = mirror.weight->text;
    double parsed = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // A number too large for a double, such as 1e999, makes from_chars report out of range and is
    // refused here.
    if (result.ec != std::errc{} || !std::isfinite(parsed)) {
      throw FederationError::invalid_argument("attestation " + row.attestation_id +
                                              ": signed envelope `row.weight` " + text +
                                              " is not a finite JSON number (FenraPersist#643)");
    }
    signed_weight = parsed;
  }
  // Weights are compared as numbers first, so a signed "1" matches a column of 1.0. When they
  // differ, compare is certain to throw: both values are finite by now, since typed_row_mirror has
  // refused a non-finite column, and different doubles have different shortest texts.
  if (!same_weight(row.weight, signed_weight))
    compare(row, "weight", weight_text(row.weight), weight_text(signed_weight));
}

// Cuts the columns to milliseconds before writing them into the envelope, so that both carry the
// same instant. A time ending in .123456 becomes .123 in both places.
void stamp_signed_instants(records::Attestation& row) {
  row.asserted_at = truncate_to_millis(row.asserted_at);
  if (row.expires_at) row.expires_at = truncate_to_millis(*row.expires_at);
  if (!row.attestation_envelope.is_object()) {
    throw FederationError::invalid_argument(
        "attestation " + row.attestation_id +
        ": attestation_envelope must be a JSON object to carry the signed `asserted_at` / "
        "`expires_at` instants (FenraPersist#598)");
  }
  set_member(row.attestation_envelope, "asserted_at", format_rfc3339_millis(row.asserted_at));
  if (row.expires_at) {
    set_member(row.attestation_envelope, "expires_at", format_rfc3339_millis(*row.expires_at));
  } else {
    // Removes an expiry left over in a supplied envelope, which would otherwise be signed although
    // the column has none.
    row.attestation_envelope.as_object().erase("expires_at");
  }
}

// Copies the columns as they stand now, replacing any `row` already present, so a later change to
// a mirrored column makes check_attestation_binds_envelope fail. The mirror is built before the
// envelope is touched, so a refused weight leaves the envelope as it was.
void stamp_row_mirror(records::Attestation& row) {
  const records::RowMirror mirror = typed_row_mirror(row);
  if (!row.attestation_envelope.is_object()) {
    throw FederationError::invalid_argument(
        "attestation " + row.attestation_id +
        ": attestation_envelope must be a JSON object to carry the signed `row` mirror "
        "(FenraPersist#649)");
  }
  set_member(row.attestation_envelope, "row", codecs::row_mirror_value(mirror));
}

// With verify_only the row must already match its envelope and is not altered. Otherwise the
// columns are taken as the truth and the envelope is rewritten to fit them.
void bind_attestation_row(records::Attestation& row, bool verify_only) {
  if (verify_only) {
    check_attestation_binds_envelope(row);
    return;
  }
  stamp_signed_instants(row);
  stamp_row_mirror(row);
}

// Returns the error instead of throwing it, so callers write the throw themselves.
records::FederationError reseal_divergence(const records::Attestation& stored,
                                           std::string_view column,
                                           std::string_view resealed_value,
                                           std::string_view stored_value) {
  return FederationError::invalid_argument(
      "reseal of attestation " + stored.attestation_id + ": `" + std::string(column) + "` " +
      std::string(resealed_value) + " diverges from the stored " + std::string(stored_value) +
      " \u2014 a v31 re-seal changes the SEAL, never the row's meaning or its placement "
      "(FENRAPersist#650)");
}

// Requires identity, verb, subjects, scope, tier and weight to equal the stored row's. `tier`
// matters here in particular: it is not part of the signed mirror, so the envelope check would not
// notice a change to it. Instants are left to resealed_attestation_row, because truncation may
// legitimately alter them.
void check_reseal_meaning(const records::Attestation& stored,
                          const records::Attestation& resealed) {
  const auto text_column = [&](std::string_view column, const std::string& r,
                               const std::string& s) {
    if (r != s) throw reseal_divergence(stored, column, quoted(r), quoted(s));
  };
  text_column("attestation_id", resealed.attestation_id, stored.attestation_id);
  text_column("attesting_key_id", resealed.attesting_key_id, stored.attesting_key_id);
  text_column("attested_key_id", resealed.attested_key_id, stored.attested_key_id);
  text_column("attestation_type", resealed.attestation_type, stored.attestation_type);
  if (resealed.subject_key_ids != stored.subject_key_ids) {
    throw reseal_divergence(stored, "subject_key_ids", list_text(resealed.subject_key_ids),
                            list_text(stored.subject_key_ids));
  }
  text_column("cohort_scope", resealed.cohort_scope, stored.cohort_scope);
  text_column("tier", resealed.tier, stored.tier);
  if (!same_weight(resealed.weight, stored.weight)) {
    throw reseal_divergence(stored, "weight", weight_text(resealed.weight),
                            weight_text(stored.weight));
  }
}

// The two comparisons work together: the new row's columns equal the stored ones, and its envelope
// equals its own columns, so the new envelope also describes the stored row.
void check_attestation_reseal(const records::Attestation& stored,
                              const records::Attestation& resealed, base::Instant now) {
  check_reseal_meaning(stored, resealed);
  admission::check_attestation_timestamps(resealed, now, kResealSkew);
  check_attestation_binds_envelope(resealed);
  records::check_canonical_at_rest(resealed.attestation_envelope);
}

// Returns an empty string for an acceptable row and the error text otherwise. Exceptions other
// than FederationError still propagate.
std::string check_seed_attestation_row(const records::Attestation& row) {
  try {
    // The row's own asserted_at stands in for the current time, so no clock is read here and the
    // seed's age against today is not measured.
    admission::check_attestation_timestamps(row, row.asserted_at, kResealSkew);
    check_attestation_binds_envelope(row);
    records::check_canonical_at_rest(row.attestation_envelope);
  } catch (const FederationError& error) {
    return error.what();
  }
  return "";
}

// Returns a stamped row without signatures; those are left to the caller. The columns must be
// complete before stamping because the mirror copies them. Since no expiry is set, any
// `expires_at` in the supplied envelope is removed.
records::Attestation ceremony_attestation_row(std::string attesting_key_id,
                                              std::string attestation_id,
                                              std::string attested_key_id,
                                              std::string attestation_type,
                                              base::json::Value envelope, base::Instant at) {
  records::Attestation row;
  row.weight = 1.0;
  row.attestation_id = std::move(attestation_id);
  // Copied before the next line moves the argument away; the reverse order would leave this field
  // with a moved-from string.
  row.scrub_key_id = attesting_key_id;
  row.attesting_key_id = std::move(attesting_key_id);
  row.attested_key_id = std::move(attested_key_id);
  row.attestation_type = std::move(attestation_type);
  row.cohort_scope = "federation";
  row.tier = "federation";
  row.attestation_envelope = std::move(envelope);
  row.asserted_at = at;
  // Keeps the full precision of `at`, as does pqc_completed_at, whereas stamping cuts asserted_at
  // to milliseconds.
  row.scrub_timestamp = at;
  row.pqc_completed_at = at;
  try {
    stamp_signed_instants(row);
  } catch (const FederationError& error) {
    // The "stamp" and "mirror" prefixes show which step refused the row. The id is read from the
    // row because the argument has been moved from.
    throw FederationError::invalid_argument("row " + row.attestation_id + ": stamp: " +
                                            error.what());
  }
  try {
    stamp_row_mirror(row);
  } catch (const FederationError& error) {
    throw FederationError::invalid_argument("row " + row.attestation_id + ": mirror: " +
                                            error.what());
  }
  return row;
}

}  // namespace fenra::federation::rules
