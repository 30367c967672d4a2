#include "fenra/federation/rules/attestation_binding.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;

constexpr std::string_view kMirrorMembers =
    "[\"attestation_id\", \"attesting_key_id\", \"attestation_type\", \"attested_key_id\", "
    "\"subject_key_ids\", \"cohort_scope\", \"weight\"]";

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

// The shortest decimal that reads back as the value, with a fraction digit, in exponent form at
// or above 1e16 and below 1e-4.
std::string double_text(double value) {
  std::array<char, 48> buffer{};
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer.data(), result.ptr);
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

[[noreturn]] void malformed(const records::Attestation& row, std::string_view detail) {
  throw FederationError::invalid_argument(
      "attestation " + row.attestation_id +
      ": signed envelope `row` is not a well-formed typed-column mirror: " + std::string(detail) +
      " (members are exactly " + std::string(kMirrorMembers) +
      " \u2014 all seven, and no others; FenraPersist#643)");
}

void compare(const records::Attestation& row, std::string_view column, const std::string& typed,
             const std::string& signed_form) {
  if (typed == signed_form) return;
  throw FederationError::invalid_argument("attestation " + row.attestation_id + ": typed `" +
                                          std::string(column) + "` " + typed +
                                          " diverges from the signed envelope's " + signed_form +
                                          " (rejected \u2014 FenraPersist#643)");
}

}  // namespace

void check_attestation_binds_envelope(const records::Attestation& row) {
  const base::json::Value* mirror_value =
      row.attestation_envelope.is_object() ? row.attestation_envelope.find("row") : nullptr;
  if (mirror_value == nullptr) malformed(row, "the envelope carries no `row` member");
  records::RowMirror mirror;
  try {
    mirror = codecs::read_row_mirror(*mirror_value);
  } catch (const base::Error& error) {
    malformed(row, error.what());
  }
  if (row.weight && !std::isfinite(*row.weight)) {
    const double w = *row.weight;
    throw FederationError::invalid_argument(
        "attestation " + row.attestation_id + ": typed `weight` " +
        (std::isnan(w) ? std::string("NaN") : w > 0 ? std::string("inf") : std::string("-inf")) +
        " is not a finite number and has no JSON form (FenraPersist#643)");
  }
  compare(row, "attestation_id", quoted(row.attestation_id), quoted(mirror.attestation_id));
  compare(row, "attesting_key_id", quoted(row.attesting_key_id), quoted(mirror.attesting_key_id));
  compare(row, "attestation_type", quoted(row.attestation_type), quoted(mirror.attestation_type));
  compare(row, "subject_key_ids", list_text(row.subject_key_ids),
          list_text(mirror.subject_key_ids));
  compare(row, "attested_key_id", quoted(row.attested_key_id), quoted(mirror.attested_key_id));
  compare(row, "cohort_scope", quoted(row.cohort_scope), quoted(mirror.cohort_scope));
  std::optional<double> signed_weight;
  if (mirror.weight) {
    const std::string& text = mirror.weight->text;
    double parsed = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (result.ec != std::errc{} || !std::isfinite(parsed)) {
      throw FederationError::invalid_argument("attestation " + row.attestation_id +
                                              ": signed envelope `row.weight` " + text +
                                              " is not a finite JSON number (FenraPersist#643)");
    }
    signed_weight = parsed;
  }
  if (signed_weight.has_value() != row.weight.has_value() ||
      (signed_weight && *signed_weight != *row.weight))
    compare(row, "weight", weight_text(row.weight), weight_text(signed_weight));
}

}  // namespace fenra::federation::rules
