#pragma once

// A vocabulary tightening: the rule that retires every federation-tier row carrying a
// non-conformant wire value at one envelope field. Signed rows are never edited; the engine's
// maintenance run emits a freshly signed replacement carrying the conformant value and a
// `supersedes` statement naming the retired row, which stays in place, signed and auditable.
// This header holds the rule record and its pure operations; the scan that signs and stores
// belongs to the engine.
//
// The value comparison is exact, byte for byte: it never folds "-" into "_" or changes case,
// since that would make two distinct wire identifiers equal.
//
// Pure: no state, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/envelope_core.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::federation::vocabulary {

// Which attestation types a tightening examines. In JSON an object whose "kind" is "exact" or
// "prefix" with a "value", or whose "kind" is "any" (no value).
struct TighteningFamily {
  enum class Kind : std::uint8_t { Exact, Prefix, Any };
  Kind kind = Kind::Any;
  std::string value;  // empty for Any

  bool operator==(const TighteningFamily&) const = default;
};

struct VocabularyTightening {
  std::string tightening_id;  // stable identifier of this tightening
  std::string citation;       // the rule it enforces, for people
  TighteningFamily family;
  std::string field_path;  // dotted path into the envelope: "a" or "a.b.c"
  std::string non_conformant;
  std::string conformant;

  bool operator==(const VocabularyTightening&) const = default;
};

// The target's JSON form: all six members required, members it does not name ignored. Throws
// base::json::ParseError.
VocabularyTightening read_vocabulary_tightening(std::string_view json_text);

// Nothing when the target may run, else the refusal text of its first failing check.
std::optional<std::string> validate_tightening(const VocabularyTightening& tightening);

// Whether the type passes the family and the walk along `field_path` (every step a member of a
// JSON object) ends at a text equal to `non_conformant`. A missing member, a non-object on the
// way or a non-text at the end is no match.
bool tightening_matches(const VocabularyTightening& tightening, std::string_view attestation_type,
                        const base::json::Value& envelope);

// Walks the same path and, when it ends at a text, replaces it in place by `conformant` and
// returns the old text; otherwise leaves `envelope` unchanged and returns nothing. It does not
// re-check the old value: callers ask tightening_matches first.
std::optional<std::string> apply_tightening(const VocabularyTightening& tightening,
                                            base::json::Value& envelope);

// The envelope of the `supersedes` statement that retires `retired_attestation_id` in favour of
// `replacement_attestation_id`: its reference, its reason and six texts naming the tightening
// ("vocabulary_tightening_id", "vocabulary_tightening_citation", "tightened_field_path",
// "tightened_from", "tightened_to", "replacement_attestation_id"); nothing else. Cannot fail.
records::EnvelopeCore tightening_supersedes_envelope(const VocabularyTightening& tightening,
                                                     std::string_view retired_attestation_id,
                                                     std::string_view replacement_attestation_id);

}  // namespace fenra::federation::vocabulary
