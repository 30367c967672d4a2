/*
 * Reads the dimension, cohort target and audience from a row or its payload, and judges delivery
 * modes and granted dimension prefixes. row_audience joins two of these steps: it takes the target
 * from the payload and combines it with the row's scope word. A missing dimension or target comes
 * back as an empty optional, while conflicting targets, unknown scope words and unknown delivery
 * modes throw invalid_argument. The views returned point into the JSON they were read from, so
 * that value must outlive them.
 */
#include "crossing/crossing_fields.hpp"

#include "fenra/federation/namespaces/dimension_matcher.hpp"

#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::crossing {
namespace {

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

using records::FederationError;

std::optional<std::string_view> payload_dimension(const base::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* dimension = envelope.find("dimension");
  // A present but empty string is still returned as a dimension; only an absent or non-string
  // member gives nothing.
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  return std::string_view(dimension->as_string());
}

std::string rfc3339_millis(base::Instant instant) { return format_rfc3339_millis(instant); }

std::optional<std::string_view> cohort_target_of_payload(const base::json::Value& payload) {
  static constexpr std::string_view kAliases[] = {"community_id", "community_key_id",
                                                  "cohort_key_id", "family_key_id"};
  if (!payload.is_object()) return std::nullopt;
  std::string_view first_alias;
  std::optional<std::string_view> first;
  // The scan goes on after the first hit so that a conflict is noticed: community_id c1 with
  // family_key_id c1 yields c1, but c1 with c2 throws. Empty and non-string members are passed
  // over and cannot conflict.
  for (std::string_view alias : kAliases) {
    const base::json::Value* member = payload.find(alias);
    if (member == nullptr || !member->is_string() || member->as_string().empty()) continue;
    const std::string& text = member->as_string();
    if (!first) {
      first_alias = alias;
      first = text;
    } else if (text != *first) {
      throw FederationError::invalid_argument(
          "cohort target aliases disagree: " + std::string(first_alias) + "=" + quoted(*first) +
          " but " + std::string(alias) + "=" + quoted(text) +
          " \u2014 a row names ONE cohort; refusing the split-brain (membership would be proven "
          "for one id while consumers key on the other; PR #759 review)");
    }
  }
  return first;
}

records::Audience parse_cohort_scope_with_target(std::string_view scope,
                                                 std::optional<std::string_view> target) {
  namespace a = records::audience;
  // The field name only words the error; the value is whatever target the payload gave under one
  // of its aliases. Because the lambda runs only for family, community and affiliations, the other
  // scopes ignore a target and do not need one.
  auto required = [&](std::string_view field) {
    if (!target) {
      throw FederationError::invalid_argument(
          "audience " + quoted(scope) + " names no " + std::string(field) +
          " \u2014 a cohort placement is a membership claim about ONE cohort (AV-45), so the row "
          "must carry its `" +
          std::string(field) + "`");
    }
    return std::string(*target);
  };
  // Scope words match exactly, including case, and an unlisted word is refused instead of being
  // given a default audience.
  if (scope == "self") return a::SelfOnly{};
  if (scope == "family") return a::Family{required("family_key_id")};
  if (scope == "community") return a::Community{required("community_key_id")};
  if (scope == "affiliations") return a::Affiliations{required("community_key_id")};
  if (scope == "species") return a::Species{};
  if (scope == "biosphere") return a::Biosphere{};
  if (scope == "federation") return a::Federation{};
  throw FederationError::invalid_argument(quoted(scope) + " is not a cohort_scope");
}

// The target is read before the scope word is looked at, so conflicting aliases refuse even a row
// whose scope is self.
records::Audience row_audience(const records::Attestation& row) {
  return parse_cohort_scope_with_target(row.cohort_scope,
                                        cohort_target_of_payload(row.attestation_envelope));
}

bool dimension_matches_families(const std::vector<std::string>& families,
                                std::string_view dimension) {
  bool prefixed = false;
  for (const std::string& family : families) {
    // substr shortens to what is there, so a dimension shorter than the family simply fails to
    // match. Matching is by plain text: scores:a covers scores:ab as well as scores:a:b. An empty
    // list of families covers nothing.
    if (dimension.substr(0, family.size()) == family) {
      prefixed = true;
      break;
    }
  }
  // A prefix alone does not cover a dimension the namespace grammar refuses (surrounding blanks,
  // unregistered vocabulary): the dimension is judged exactly as given, never its canonical form.
  return prefixed && !namespaces::canonicalize_dimension(dimension).refusal.has_value();
}

// A payload that is not an object passes, as does one without the member. A present value of
// another type, such as the number 1, is refused like an unknown word.
void check_delivery_mode(const base::json::Value& payload) {
  if (!payload.is_object()) return;
  const base::json::Value* mode = payload.find("delivery_mode");
  if (mode == nullptr || (mode->is_string() && mode->as_string() == "mandatory")) return;
  throw FederationError::invalid_argument(
      "delivery_mode " + base::json::write_compact(*mode) +
      " is not in the ratified vocabulary (legal: absent, or one of [\"mandatory\"]) \u2014 an "
      "unknown value would be silently demoted to may-drop BestEffort at delivery "
      "(FenraEdge#428); refused at the wire instead");
}

// Keeps the strip operations in their given order, repeats included, and drops the other kinds of
// restriction.
std::vector<records::StripField> strip_ops_of_restrictions(
    const std::vector<records::RestrictionOp>& restrictions) {
  std::vector<records::StripField> out;
  for (const records::RestrictionOp& restriction : restrictions) {
    if (const auto* strip = std::get_if<records::StripField>(&restriction)) out.push_back(*strip);
  }
  return out;
}

}  // namespace fenra::federation::crossing
