// The vocabulary tightening rule and its pure operations (see tightening.hpp).

#include "fenra/federation/vocabulary/tightening.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

// The family's form: the tag `kind` and the content `value` side by side, in either order, or the
// two as an array. A `value` met before `kind` is held as it stands and read once the kind says
// how: a string for "exact" and "prefix", nothing but null for "any".
struct TighteningFamilyForm {};

namespace tightening_read {

namespace json = base::json;
using federation::vocabulary::TighteningFamily;

// Completes the invalid type and invalid length messages, so a changed word here changes the error
// texts callers see.
constexpr std::string_view kAdjacent = "adjacently tagged enum TighteningFamily";
// A word's position is cast to Kind, so the order here must follow the enumerators: "prefix"
// stands at position 1 and becomes the Kind of value 1.
constexpr std::array<std::string_view, 3> kKindWords = {"exact", "prefix", "any"};

// Words are compared whole and case-sensitively; an unknown one is refused with the list of
// accepted words in the message.
TighteningFamily::Kind kind_word(json::Reader& reader, std::string_view word) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) return static_cast<TighteningFamily::Kind>(i);
  }
  throw reader.error(detail::unknown_variant(word, kKindWords));
}

// The kind as its word, or as an object whose one member is the word holding null.
TighteningFamily::Kind read_kind(json::Reader& reader) {
  switch (reader.peek_value()) {
    case json::Token::String:
      return kind_word(reader, reader.read_string_view("variant identifier"));
    case json::Token::Object: {
      reader.begin_object();
      const std::optional<std::string_view> key = reader.next_key();
      // An empty object names no kind, so `{}` is refused here, while `{"exact":null}` reads the
      // same as the plain word "exact".
      if (!key) throw reader.error("expected value");
      const TighteningFamily::Kind kind = kind_word(reader, std::string(*key));
      if (!reader.take_null()) throw reader.invalid_type("unit");
      // A second member is refused: one object can name one kind only.
      if (reader.next_key()) throw reader.error("expected value");
      return kind;
    }
    default:
      throw reader.invalid_type("variant identifier");
  }
}

// The content of `kind` read where the reader stands.
void read_value(json::Reader& reader, TighteningFamily& family) {
  // "any" carries no content, so `family.value` keeps its default and only null may stand here.
  if (family.kind == TighteningFamily::Kind::Any) {
    if (!reader.take_null()) throw reader.invalid_type("unit variant TighteningFamily::Any");
    return;
  }
  family.value = std::string(reader.read_string_view("a string"));
}

// A held value read for the kind; a refusal is reported where `outer` stands.
void read_held(json::Reader& outer, const json::Value& held, TighteningFamily& family) {
  // Writing the held value out again lets read_value serve both member orders. Positions inside
  // this temporary text mean nothing to the caller, which is why only the message of a failure is
  // carried over to `outer`.
  const std::string text = json::write_compact(held);
  json::Reader inner(text);
  try {
    read_value(inner, family);
  } catch (const json::ParseError& error) {
    throw outer.error(error.message());
  }
}

// Takes the members in one pass and checks for missing ones at the end, since either may come
// first. For `{"value":"x","kind":"exact"}` the "x" is held, `kind` sets Exact, and read_held then
// stores "x" in the family.
TighteningFamily read_object(json::Reader& reader) {
  TighteningFamily family;
  bool kind_seen = false;
  bool value_seen = false;
  std::optional<json::Value> held;
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (*key == "kind") {
      if (kind_seen) throw reader.error("duplicate field `kind`");
      kind_seen = true;
      family.kind = read_kind(reader);
      // From here the kind is known, so a value met earlier can be checked against it. Without
      // this step it would be accepted unread and `family.value` would stay empty.
      if (held) read_held(reader, *held, family);
    } else if (*key == "value") {
      if (value_seen) throw reader.error("duplicate field `value`");
      value_seen = true;
      if (kind_seen) {
        read_value(reader, family);
      } else {
        // Any JSON shape is taken for now; whether it fits is decided when `kind` arrives.
        held = reader.read_value();
      }
    } else {
      // Unknown members are passed over, and the reader must still step past their values to reach
      // the next key.
      reader.skip_value();
    }
  }
  if (!kind_seen) throw reader.error("missing field `kind`");
  // `{"kind":"any"}` is complete by itself, whereas "exact" and "prefix" have nothing to compare
  // with unless a value is given.
  if (!value_seen && family.kind != TighteningFamily::Kind::Any) {
    throw reader.error("missing field `value`");
  }
  return family;
}

// Order is fixed here, kind first, so nothing has to be held. Both elements are required even for
// "any": `["any",null]` is read, while `["any"]` is refused as length 1, unlike the object form.
TighteningFamily read_array(json::Reader& reader) {
  TighteningFamily family;
  reader.begin_array();
  if (!reader.next_element()) throw reader.error("invalid length 0, expected " + std::string(kAdjacent));
  family.kind = read_kind(reader);
  if (!reader.next_element()) throw reader.error("invalid length 1, expected " + std::string(kAdjacent));
  read_value(reader, family);
  reader.end_array();
  return family;
}

}  // namespace tightening_read

// Overload for the `family` field, picked by the TighteningFamilyForm tag in the field table
// below; the tag carries no data.
inline federation::vocabulary::TighteningFamily read_kind(base::json::Reader& reader,
                                                          TighteningFamilyForm) {
  switch (reader.peek_value()) {
    case base::json::Token::Object:
      return tightening_read::read_object(reader);
    case base::json::Token::Array:
      return tightening_read::read_array(reader);
    default:
      throw reader.invalid_type(tightening_read::kAdjacent);
  }
}

// Member names and their targets for read_vocabulary_tightening. Each entry is marked required,
// and `family` alone passes a form tag, because its layout needs the hand-written reader above.
template <>
inline constexpr auto fields<federation::vocabulary::VocabularyTightening> =
    table<federation::vocabulary::VocabularyTightening>(
        "VocabularyTightening",
        required("tightening_id", &federation::vocabulary::VocabularyTightening::tightening_id),
        required("citation", &federation::vocabulary::VocabularyTightening::citation),
        required("family", &federation::vocabulary::VocabularyTightening::family,
                 TighteningFamilyForm{}),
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
  // "a..b" gives "a", "" and "b", and an empty path gives one empty segment, which is how
  // validate_tightening can spot a stray dot. The results are views into `path`, so its text must
  // outlive them.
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

// Prefix "a:" admits "a:b" but not "b:a:"; Exact needs the whole type to be equal.
bool family_admits(const TighteningFamily& family, std::string_view attestation_type) {
  switch (family.kind) {
    case TighteningFamily::Kind::Exact:
      return attestation_type == family.value;
    case TighteningFamily::Kind::Prefix:
      return attestation_type.starts_with(family.value);
    case TighteningFamily::Kind::Any:
      return true;
  }
  // Reached only if `kind` holds none of the three enumerators; such a family admits nothing.
  return false;
}

// The value at the end of `path` when every step but the last is an object member and the last
// names a member holding a text; null otherwise. One walk serves the matcher and the rewrite.
template <typename V>
V* text_at(V& envelope, std::string_view path) {
  // V is a const or a mutable Value, so the matcher gets a read-only pointer and the rewrite a
  // writable one, both into `envelope` itself. With path "a.b", `{"a":{"b":"x"}}` yields the node
  // holding "x", while `{"a":"x"}` yields null because "x" has no members to step into.
  V* at = &envelope;
  for (std::string_view segment : segments_of(path)) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().find(segment);
    if (at == nullptr) return nullptr;
  }
  return at->is_string() ? at : nullptr;
}

}  // namespace

// Decodes only; the rules on the content are checked separately by validate_tightening.
VocabularyTightening read_vocabulary_tightening(std::string_view json_text) {
  return codecs::detail::read_document(json_text, codecs::fields<VocabularyTightening>, false);
}

// Returns the text of the first broken rule, or nullopt when the rule can be used. Blank checks
// come first, so a field_path of spaces is reported as empty rather than as a bad segment.
std::optional<std::string> validate_tightening(const VocabularyTightening& tightening) {
  if (base::trim_unicode_white(tightening.tightening_id).empty())
    return "vocabulary tightening needs a non-empty tightening_id";
  if (base::trim_unicode_white(tightening.field_path).empty())
    return "vocabulary tightening needs a non-empty field_path";
  // Catches leading, trailing and doubled dots alike, since each leaves an empty segment.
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

// A path that is absent, or that ends in something other than a text, is simply no match. Because
// a valid rule has two different values, an envelope already rewritten by apply_tightening no
// longer matches it.
bool tightening_matches(const VocabularyTightening& tightening, std::string_view attestation_type,
                        const json::Value& envelope) {
  if (!family_admits(tightening.family, attestation_type)) return false;
  const json::Value* text = text_at(envelope, tightening.field_path);
  return text != nullptr && text->as_string() == tightening.non_conformant;
}

// Replaces whatever text stands at the path, without looking at the family or comparing the old
// value; that is the part of tightening_matches. Returns the replaced text, or nullopt with the
// envelope untouched when the path leads to no text.
std::optional<std::string> apply_tightening(const VocabularyTightening& tightening,
                                            json::Value& envelope) {
  json::Value* text = text_at(envelope, tightening.field_path);
  if (text == nullptr) return std::nullopt;
  // The old text is copied out before the assignment overwrites the node that holds it.
  std::string old = text->as_string();
  *text = json::Value(tightening.conformant);
  return old;
}

// Builds the envelope that retires a row: the retired id is the reference, and the replacement id
// travels among the extra members. Nothing is validated or stored here.
records::EnvelopeCore tightening_supersedes_envelope(const VocabularyTightening& tightening,
                                                     std::string_view retired_attestation_id,
                                                     std::string_view replacement_attestation_id) {
  records::EnvelopeCore envelope;
  envelope.references_attestation_id = std::string(retired_attestation_id);
  envelope.withdrawal_reason = "vocabulary tightening " + tightening.tightening_id + " (" +
                               tightening.citation + "): " + quoted(tightening.non_conformant) +
                               " is non-conformant at " + tightening.field_path;
  // The rule's parts also stand as members of their own, so a reader need not take the reason
  // sentence apart.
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
