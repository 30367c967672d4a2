// The rendering of a set into its attestation, the axis's wire and debug forms, and
// parse_key_grant_envelope (see key_grant_set.hpp): the parse's checks run in a fixed order and
// the first failure is the refusal, so a sender sees the same text for the same fault every time.

#include "fenra/federation/key_grants/key_grant_set.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::key_grants {

namespace {

using base::json::Value;
using records::FederationError;

// The refusals raised by the envelope parse all end here, so they share the "malformed" kind and
// differ only in detail. Being noreturn, it lets callers use a value right after the check that
// guards it.
[[noreturn]] void malformed(std::string detail) {
  throw FederationError(records::federation_error::KeyGrantRefused{"malformed", std::move(detail)});
}

[[noreturn]] void lacks(std::string_view member) {
  malformed("key_grant envelope lacks `" + std::string(member) + "`");
}

// A required string member; absent or of another type is "lacks".
const std::string& required_text(const Value& envelope, std::string_view member) {
  // The result refers into the envelope, so it is valid only while the envelope lives. An empty
  // string passes; a caller that minds, as stream_axis does for stream_id, checks for itself.
  const Value* value = envelope.find(member);
  if (value == nullptr || !value->is_string()) lacks(member);
  return value->as_string();
}

// A JSON number that is an unsigned 64-bit integer: decimal digits only (no sign, fraction or
// exponent), at most 2^64 - 1.
std::optional<std::uint64_t> unsigned_integer(const Value* value) {
  // A null pointer counts as not a number, so callers can pass the result of find directly.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  if (text.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly 2^64 - 1 and passes, while
    // for 6 the limit drops to 1844674407370955160 and the number is refused.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

// An absent epoch, a string such as "7", and numbers such as -1, 1.0 or 1e3 all end in the same
// refusal, since unsigned_integer gives none for each of them.
std::uint64_t required_epoch(const Value& envelope) {
  const std::optional<std::uint64_t> epoch = unsigned_integer(envelope.find("epoch"));
  if (!epoch) malformed("key_grant envelope lacks an unsigned `epoch`");
  return *epoch;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The received `family_key_id` member as the refusal prints it: None when absent, Some("…")
// for a text, Some(<json>) for any other value (null included: it counts as present).
std::string family_member_debug(const Value* member) {
  if (member == nullptr) return "None";
  // Strings go through the quoting helper so that control characters a sender put in do not reach
  // the refusal text raw.
  if (member->is_string()) {
    return "Some(" + base::quoted_debug(member->as_string(), base::DebugEscapes::kUnicodeControls) +
           ")";
  }
  return "Some(" + base::json::write_compact(*member) + ")";
}

// A family set names its family key, equal to the owner; a self set names none.
void check_family_member(const Value& envelope, std::string_view axis_word,
                         const std::string& cohort_scope, const std::string& owner_key_id) {
  // Both callers have already limited cohort_scope to "family" or "self", so the second arm below
  // means self. There a member holding null is still present and is refused: it prints as
  // Some(null), where an absent one prints as None.
  const Value* member = envelope.find("family_key_id");
  const bool fits = cohort_scope == "family" ? (member != nullptr && member->is_string() &&
                                                member->as_string() == owner_key_id)
                                             : member == nullptr;
  if (!fits) {
    malformed(std::string(axis_word) + " key_grant at cohort_scope " + cohort_scope +
              ": `family_key_id` " + family_member_debug(member) + " must equal `owner_key_id` " +
              owner_key_id + " on a family set and be absent on a self set");
  }
}

// The checks run digest, scope, owner, family member, and that order decides which refusal a
// sender with several faults sees. The digest text is kept as received, in either case.
key_grant_axis::Content content_axis(const Value& envelope) {
  key_grant_axis::Content axis;
  axis.at_rest_sha256 = required_text(envelope, "at_rest_sha256");
  // 32 bytes at two digits each make 64 characters. The length is settled first, so the loop can
  // only turn a true result false: 63 valid digits still fail.
  bool hex = axis.at_rest_sha256.size() == 64;
  for (char c : axis.at_rest_sha256) hex = hex && is_hex_digit(c);
  if (!hex) malformed("key_grant `at_rest_sha256` is not 32 hex bytes");
  axis.cohort_scope = required_text(envelope, "cohort_scope");
  if (axis.cohort_scope != "family" && axis.cohort_scope != "self") {
    malformed("content-axis key_grant at cohort_scope " + axis.cohort_scope +
              "; only self / family carry per-blob grants");
  }
  axis.owner_key_id = required_text(envelope, "owner_key_id");
  check_family_member(envelope, "content-axis", axis.cohort_scope, axis.owner_key_id);
  return axis;
}

// Follows the order of content_axis with the stream's name and epoch in front, so a bad epoch is
// reported before a bad scope.
key_grant_axis::Stream stream_axis(const Value& envelope) {
  key_grant_axis::Stream axis;
  axis.stream_id = required_text(envelope, "stream_id");
  // required_text accepts an empty string, so this case needs its own check.
  if (axis.stream_id.empty()) malformed("stream-axis key_grant names an empty stream_id");
  axis.epoch = required_epoch(envelope);
  axis.cohort_scope = required_text(envelope, "cohort_scope");
  if (axis.cohort_scope != "family" && axis.cohort_scope != "self") {
    malformed("stream-axis key_grant at cohort_scope " + axis.cohort_scope +
              "; only self / family streams are stream-keyed");
  }
  axis.owner_key_id = required_text(envelope, "owner_key_id");
  check_family_member(envelope, "stream-axis", axis.cohort_scope, axis.owner_key_id);
  return axis;
}

// Reads neither cohort_scope nor family_key_id: an epoch set has no scope member, and
// build_key_grant_attestation gives it the scope "community".
key_grant_axis::Epoch epoch_axis(const Value& envelope) {
  key_grant_axis::Epoch axis;
  axis.community_key_id = required_text(envelope, "community_key_id");
  axis.minter_key_id = required_text(envelope, "minter_key_id");
  axis.epoch = required_epoch(envelope);
  return axis;
}

// Keeps the sender's order and does not look for repeated recipients. An empty array is accepted
// and gives no wraps; one bad element refuses the whole envelope.
std::vector<KeyGrantRecipientWrap> wraps_of(const Value& envelope) {
  const Value* wraps = envelope.find("wraps");
  if (wraps == nullptr || !wraps->is_array()) lacks("wraps[]");
  std::vector<KeyGrantRecipientWrap> result;
  result.reserve(wraps->as_array().size());
  for (const Value& element : wraps->as_array()) {
    KeyGrantRecipientWrap wrap;
    // The pointers and the names below are matched by index, so both lists must change together,
    // along with the loop bound of 3.
    std::string* fields[] = {&wrap.recipient_occurrence_key_id, &wrap.wrap_algorithm,
                             &wrap.wrapped_dek};
    constexpr std::string_view kNames[] = {"recipient_occurrence_key_id", "wrap_algorithm",
                                           "wrapped_dek"};
    for (std::size_t i = 0; i < 3; ++i) {
      // An element that is not an object counts as lacking its first member, so a wraps array of
      // [5] is refused for `recipient_occurrence_key_id`. The names are tried in list order, and
      // the first one missing is the one reported.
      const Value* member = element.is_object() ? element.find(kNames[i]) : nullptr;
      if (member == nullptr || !member->is_string()) {
        malformed("key_grant wrap lacks `" + std::string(kNames[i]) + "`");
      }
      *fields[i] = member->as_string();
    }
    result.push_back(std::move(wrap));
  }
  return result;
}

std::string quoted(const std::string& text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// The axis's own fields, in declaration order, into `out` (after the tag).
void put_axis_fields(base::json::Object& out, const KeyGrantAxis& axis) {
  // Shared by the envelope, the axis's JSON form and, through that, its debug form, so a field
  // added here shows up in all three. The two decoders name their fields themselves and must be
  // changed to match.
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, key_grant_axis::Epoch>) {
          out.push_back("community_key_id", a.community_key_id);
          out.push_back("minter_key_id", a.minter_key_id);
          out.push_back("epoch", Value(a.epoch));
        } else if constexpr (std::is_same_v<A, key_grant_axis::Content>) {
          out.push_back("at_rest_sha256", a.at_rest_sha256);
          out.push_back("cohort_scope", a.cohort_scope);
          out.push_back("owner_key_id", a.owner_key_id);
        } else {
          out.push_back("stream_id", a.stream_id);
          out.push_back("epoch", Value(a.epoch));
          out.push_back("cohort_scope", a.cohort_scope);
          out.push_back("owner_key_id", a.owner_key_id);
        }
      },
      axis);
}

// The index follows the order of the alternatives in KeyGrantAxis: epoch, content, stream.
// key_grant_attestation_type and the names in key_grant_axis_debug rest on the same order, so
// reordering the variant would mislabel sets in all three places.
std::string_view axis_word(const KeyGrantAxis& axis) {
  switch (axis.index()) {
    case 0:
      return "epoch";
    case 1:
      return "content";
    default:
      return "stream";
  }
}

// ---- the axis decoder ----

[[noreturn]] void decode_error(std::string text) { throw KeyGrantAxisDecodeError(std::move(text)); }

// Describes a value of the wrong type for the decoder's messages. Scalars show their value, as in
// "number 7", while arrays and objects are named by kind alone, which keeps nested content out of
// the text.
std::string json_type_phrase(const Value& value) {
  switch (value.type()) {
    case base::json::Type::Null:
      return "null";
    case base::json::Type::Bool:
      return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
    case base::json::Type::Number:
      return "number " + value.as_number().text;
    case base::json::Type::String:
      return "string " + quoted(value.as_string());
    case base::json::Type::Array:
      return "sequence";
    default:
      return "map";
  }
}

// The one member `name` of `object`: absent is "missing field", twice is "duplicate field".
const Value& single_member(const base::json::Object& object, std::string_view name) {
  // The scan goes on to the end after a match, since stopping at the first would let a repeated
  // field through. The result refers into the object, which must outlive it.
  const Value* found = nullptr;
  for (const auto& [key, value] : object.members()) {
    if (key != name) continue;
    if (found != nullptr) decode_error("duplicate field `" + std::string(name) + "`");
    found = &value;
  }
  if (found == nullptr) decode_error("missing field `" + std::string(name) + "`");
  return *found;
}

// Checks the type only. Digest spelling and scope words are not judged by the decoder, so a
// decoded content axis can still be refused by check_key_grant_axis.
std::string text_member(const base::json::Object& object, std::string_view name) {
  const Value& value = single_member(object, name);
  if (!value.is_string()) decode_error("invalid type: " + json_type_phrase(value) + ", expected a string");
  return value.as_string();
}

// The `axis` word that selects the variant: a string only, matched by the caller.
std::string axis_word_member(const base::json::Object& object) {
  const Value& value = single_member(object, "axis");
  if (!value.is_string()) {
    decode_error("invalid type: " + json_type_phrase(value) + ", expected variant identifier");
  }
  return value.as_string();
}

// A number that does not fit is reported the same way as a wrong type: -1 gives "invalid type:
// number -1, expected u64".
std::uint64_t epoch_member(const base::json::Object& object) {
  const Value& value = single_member(object, "epoch");
  const std::optional<std::uint64_t> epoch = unsigned_integer(&value);
  if (!epoch) decode_error("invalid type: " + json_type_phrase(value) + ", expected u64");
  return *epoch;
}

}  // namespace

// These strings are what parse_key_grant_envelope pairs with the axis word. A change here without
// the same change there would make it refuse the sets built here.
std::string_view key_grant_attestation_type(const KeyGrantAxis& axis) {
  switch (axis.index()) {
    case 0:
      return "key_grant:epoch:v1";
    case 1:
      return "key_grant:content:v1";
    default:
      return "key_grant:stream:v1";
  }
}

// Writes the members that parse_key_grant_envelope reads back: kind, axis, the axis's own fields,
// family_key_id where it applies, then wraps.
Value key_grant_envelope(const KeyGrant& grant) {
  base::json::Object out;
  out.push_back("kind", "key_grant");
  out.push_back("axis", axis_word(grant.axis));
  put_axis_fields(out, grant.axis);
  // Both pointers stay null for an epoch axis, which has no scope, so the test below skips it.
  const std::string* scope = nullptr;
  const std::string* owner = nullptr;
  if (const auto* content = std::get_if<key_grant_axis::Content>(&grant.axis)) {
    scope = &content->cohort_scope;
    owner = &content->owner_key_id;
  } else if (const auto* stream = std::get_if<key_grant_axis::Stream>(&grant.axis)) {
    scope = &stream->cohort_scope;
    owner = &stream->owner_key_id;
  }
  // The parse demands this member, equal to the owner, on a family set and refuses it on a self
  // set, so it is written for "family" alone.
  if (scope != nullptr && *scope == "family") out.push_back("family_key_id", *owner);
  base::json::Array wraps;
  wraps.reserve(grant.wraps.size());
  for (const KeyGrantRecipientWrap& wrap : grant.wraps) {
    wraps.push_back(Value(base::json::Object{
        {"recipient_occurrence_key_id", wrap.recipient_occurrence_key_id},
        {"wrap_algorithm", wrap.wrap_algorithm},
        {"wrapped_dek", wrap.wrapped_dek}}));
  }
  out.push_back("wraps", Value(std::move(wraps)));
  return Value(std::move(out));
}

// The scope is set on the input as well as inside the envelope for content and stream sets. An
// epoch set has it only on the input.
records::EmitAttestationInput build_key_grant_attestation(const KeyGrant& grant) {
  records::EmitAttestationInput input;
  input.attestation_type = std::string(key_grant_attestation_type(grant.axis));
  if (const auto* content = std::get_if<key_grant_axis::Content>(&grant.axis)) {
    input.cohort_scope = content->cohort_scope;
  } else if (const auto* stream = std::get_if<key_grant_axis::Stream>(&grant.axis)) {
    input.cohort_scope = stream->cohort_scope;
  } else {
    input.cohort_scope = "community";
  }
  Value envelope = key_grant_envelope(grant);
  // Each envelope member becomes an entry of `extra` under its own name. The values are moved, so
  // the local envelope is spent after the loop.
  for (auto& [name, value] : envelope.as_object()) {
    input.attestation_envelope.extra[name] = std::move(value);
  }
  return input;
}

// This is the form decode_key_grant_axis reads: the tag under "axis", then the variant's fields
// beside it in the same object.
Value key_grant_axis_json(const KeyGrantAxis& axis) {
  base::json::Object out;
  out.push_back("axis", axis_word(axis));
  put_axis_fields(out, axis);
  return Value(std::move(out));
}

KeyGrantAxis decode_key_grant_axis(std::string_view text) {
  // Members are read one by one (a tree would fold a repeated key into one member), so a
  // repeated field is seen and refused.
  base::json::Object object;
  // A base::Error raised while reading leaves as KeyGrantAxisDecodeError with its text unchanged,
  // so callers see one error type for bad JSON and for bad fields.
  try {
    base::json::Reader reader(text);
    if (reader.peek_value() != base::json::Token::Object) {
      throw reader.invalid_type("internally tagged enum KeyGrantAxis");
    }
    reader.begin_object();
    while (const std::optional<std::string_view> key = reader.next_key()) {
      // The key arrives as a view, so it is copied before read_value moves the reader on.
      std::string name(*key);
      object.push_back(std::move(name), reader.read_value());
    }
    reader.finish();
  } catch (const base::Error& error) {
    decode_error(error.what());
  }

  // The tag is settled before the other fields, so text without "axis" is reported for that even
  // when more is missing. Members the chosen variant does not name are never looked up and so are
  // ignored.
  const std::string tag = axis_word_member(object);
  if (tag == "epoch") {
    key_grant_axis::Epoch axis;
    axis.community_key_id = text_member(object, "community_key_id");
    axis.minter_key_id = text_member(object, "minter_key_id");
    axis.epoch = epoch_member(object);
    return axis;
  }
  if (tag == "content") {
    key_grant_axis::Content axis;
    axis.at_rest_sha256 = text_member(object, "at_rest_sha256");
    axis.cohort_scope = text_member(object, "cohort_scope");
    axis.owner_key_id = text_member(object, "owner_key_id");
    return axis;
  }
  if (tag == "stream") {
    key_grant_axis::Stream axis;
    axis.stream_id = text_member(object, "stream_id");
    axis.epoch = epoch_member(object);
    axis.cohort_scope = text_member(object, "cohort_scope");
    axis.owner_key_id = text_member(object, "owner_key_id");
    return axis;
  }
  // Tags match exactly, so "Epoch" with a capital ends here as an unknown variant.
  decode_error("unknown variant `" + tag + "`, expected one of `epoch`, `content`, `stream`");
}

// Gives text such as Epoch { community_key_id: "c1", minter_key_id: "m1", epoch: 7 }. The fields
// come from the JSON form, so the tag must be skipped, as the variant name already stands in
// front.
std::string key_grant_axis_debug(const KeyGrantAxis& axis) {
  static constexpr const char* kNames[] = {"Epoch", "Content", "Stream"};
  std::string out = std::string(kNames[axis.index()]) + " { ";
  const Value fields = key_grant_axis_json(axis);
  bool first = true;
  for (const auto& [name, value] : fields.as_object()) {
    if (name == "axis") continue;
    if (!first) out += ", ";
    first = false;
    // Anything that is not a string is taken to be a number, which holds because epoch is the one
    // field of another type. A field of a third type would need its own case.
    out += name + ": " + (value.is_string() ? quoted(value.as_string()) : value.as_number().text);
  }
  return out + " }";
}

KeyGrant parse_key_grant_envelope(const records::Attestation& attestation) {
  const Value& envelope = attestation.attestation_envelope;
  // An envelope that is not an object has no members, so it gets the same refusal as one without
  // `kind`. A `kind` that is present but wrong, whatever its type, gets a different one.
  if (!envelope.is_object()) lacks("kind");
  const Value* kind = envelope.find("kind");
  if (kind == nullptr) lacks("kind");
  if (!kind->is_string() || kind->as_string() != "key_grant") {
    malformed("envelope `kind` is not `key_grant`");
  }
  const std::string& axis_word = required_text(envelope, "axis");
  const std::string& type = attestation.attestation_type;
  // The type and the axis word must name the same kind, so "key_grant:epoch:v1" with "stream" is
  // refused. Unknown words or types match no pair and fail here too, which leaves "epoch" as the
  // only case for the last branch below.
  const bool paired = (type == "key_grant:content:v1" && axis_word == "content") ||
                      (type == "key_grant:stream:v1" && axis_word == "stream") ||
                      (type == "key_grant:epoch:v1" && axis_word == "epoch");
  if (!paired) {
    malformed("attestation_type " + type + " and envelope axis " + axis_word +
              " do not name one key_grant axis");
  }
  KeyGrant grant;
  if (axis_word == "content") {
    grant.axis = content_axis(envelope);
  } else if (axis_word == "stream") {
    grant.axis = stream_axis(envelope);
  } else {
    grant.axis = epoch_axis(envelope);
  }
  // Wraps are read last, so a fault in the axis is reported ahead of a fault in any wrap.
  grant.wraps = wraps_of(envelope);
  return grant;
}

}  // namespace fenra::federation::key_grants
