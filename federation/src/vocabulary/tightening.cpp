// The vocabulary tightening rule and its pure operations (see tightening.hpp).

#include "fenra/federation/vocabulary/tightening.hpp"

#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/kinded.hpp"

namespace fenra::codecs {

namespace tightening_tables {
using federation::vocabulary::TighteningFamily;
inline constexpr auto kExact = table<TighteningFamily>("variant TighteningFamily::Exact",
                                                       required("value", &TighteningFamily::value));
inline constexpr auto kPrefix = table<TighteningFamily>(
    "variant TighteningFamily::Prefix", required("value", &TighteningFamily::value));
inline constexpr auto kAny = table<TighteningFamily>("variant TighteningFamily::Any");
inline constexpr auto kFamilyForm = kinded<TighteningFamily>(
    "TighteningFamily", EnumForm::internal, "kind", &TighteningFamily::kind,
    kind_variant(TighteningFamily::Kind::Exact, "exact", kExact),
    kind_variant(TighteningFamily::Kind::Prefix, "prefix", kPrefix),
    kind_variant(TighteningFamily::Kind::Any, "any", kAny));
}  // namespace tightening_tables

template <>
inline constexpr auto fields<federation::vocabulary::VocabularyTightening> =
    table<federation::vocabulary::VocabularyTightening>(
        "VocabularyTightening",
        required("tightening_id", &federation::vocabulary::VocabularyTightening::tightening_id),
        required("citation", &federation::vocabulary::VocabularyTightening::citation),
        required("family", &federation::vocabulary::VocabularyTightening::family,
                 tightening_tables::kFamilyForm),
        required("field_path", &federation::vocabulary::VocabularyTightening::field_path),
        required("non_conformant", &federation::vocabulary::VocabularyTightening::non_conformant),
        required("conformant", &federation::vocabulary::VocabularyTightening::conformant));

}  // namespace fenra::codecs

namespace fenra::federation::vocabulary {

namespace {

namespace json = base::json;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// `field_path` split at every '.', empty segments kept.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

bool family_admits(const TighteningFamily& family, std::string_view attestation_type) {
  switch (family.kind) {
    case TighteningFamily::Kind::Exact:
      return attestation_type == family.value;
    case TighteningFamily::Kind::Prefix:
      return attestation_type.starts_with(family.value);
    case TighteningFamily::Kind::Any:
      return true;
  }
  return false;
}

// The value at the end of `path` when every step but the last is an object member and the last
// names a member holding a text; null otherwise. One walk serves the matcher and the rewrite.
template <typename V>
V* text_at(V& envelope, std::string_view path) {
  V* at = &envelope;
  for (std::string_view segment : segments_of(path)) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().find(segment);
    if (at == nullptr) return nullptr;
  }
  return at->is_string() ? at : nullptr;
}

}  // namespace

VocabularyTightening read_vocabulary_tightening(std::string_view json_text) {
  return codecs::detail::read_document(json_text, codecs::fields<VocabularyTightening>, false);
}

std::optional<std::string> validate_tightening(const VocabularyTightening& tightening) {
  if (base::trim_unicode_white(tightening.tightening_id).empty())
    return "vocabulary tightening needs a non-empty tightening_id";
  if (base::trim_unicode_white(tightening.field_path).empty())
    return "vocabulary tightening needs a non-empty field_path";
  for (std::string_view segment : segments_of(tightening.field_path)) {
    if (segment.empty()) {
      return "field_path " + quoted(tightening.field_path) +
             " has an empty segment (expected `a` or `a.b.c`)";
    }
  }
  // Values are wire texts: white space in them is significant, so nothing is trimmed here.
  if (tightening.non_conformant.empty() || tightening.conformant.empty())
    return "vocabulary tightening needs both a non_conformant and a conformant value";
  if (tightening.non_conformant == tightening.conformant) {
    return "non_conformant and conformant are the same value " + quoted(tightening.conformant) +
           " \u2014 a tightening that changes nothing would supersede every matching row with a "
           "copy of itself";
  }
  return std::nullopt;
}

bool tightening_matches(const VocabularyTightening& tightening, std::string_view attestation_type,
                        const json::Value& envelope) {
  if (!family_admits(tightening.family, attestation_type)) return false;
  const json::Value* text = text_at(envelope, tightening.field_path);
  return text != nullptr && text->as_string() == tightening.non_conformant;
}

std::optional<std::string> apply_tightening(const VocabularyTightening& tightening,
                                            json::Value& envelope) {
  json::Value* text = text_at(envelope, tightening.field_path);
  if (text == nullptr) return std::nullopt;
  std::string old = text->as_string();
  *text = json::Value(tightening.conformant);
  return old;
}

records::EnvelopeCore tightening_supersedes_envelope(const VocabularyTightening& tightening,
                                                     std::string_view retired_attestation_id,
                                                     std::string_view replacement_attestation_id) {
  records::EnvelopeCore envelope;
  envelope.references_attestation_id = std::string(retired_attestation_id);
  envelope.withdrawal_reason = "vocabulary tightening " + tightening.tightening_id + " (" +
                               tightening.citation + "): " + quoted(tightening.non_conformant) +
                               " is non-conformant at " + tightening.field_path;
  envelope.extra.emplace("vocabulary_tightening_id", json::Value(tightening.tightening_id));
  envelope.extra.emplace("vocabulary_tightening_citation", json::Value(tightening.citation));
  envelope.extra.emplace("tightened_field_path", json::Value(tightening.field_path));
  envelope.extra.emplace("tightened_from", json::Value(tightening.non_conformant));
  envelope.extra.emplace("tightened_to", json::Value(tightening.conformant));
  envelope.extra.emplace("replacement_attestation_id",
                         json::Value(std::string(replacement_attestation_id)));
  return envelope;
}

}  // namespace fenra::federation::vocabulary
