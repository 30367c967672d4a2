/*
 * Turns the JSON payload of a consent envelope into a typed policy or into a refusal text. The
 * readers throw Fault at the first mismatch, and the public functions catch it and return its
 * message as a value. Decoding settles shape and types first and check_rules then judges the
 * values, so a shape error is reported ahead of a rule error. The word tables serve both reading
 * and writing, and for direction and principle the position in the table is the enum value.
 */
#include "fenra/records/consent_policy.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"

namespace fenra::records {

namespace {

using base::json::Value;

// Thrown inside the decoder only; becomes the refusal text at the boundary below.
struct Fault {
  std::string message;
};

// This list feeds the unknown-field message alone. The names accepted are those tested in
// decode_member, so a new member has to be added in both places.
constexpr std::array<std::string_view, 11> kMembers = {
    "grants",  "direction",   "kinds",        "attestation_prefixes", "principle", "audience",
    "purpose", "valid_until", "restrictions", "for_key_id",           "cohorts"};
// Order matters: read_word returns a position that is cast to ConsentDirection, and
// consent_direction_word indexes back by the enum value. Reordering would change what stored words
// decode to. The same holds for kPrinciples and ConsentPrinciple.
constexpr std::array<std::string_view, 2> kDirections = {"egress", "ingress"};
constexpr std::array<std::string_view, 5> kPrinciples = {"retain", "share", "analyze", "train",
                                                         "publish"};
// Position 0 is strip_field and position 1 is recipient_capability. kRestrictionMembers and
// kRestrictionArity are indexed by the same position, and read_restriction tests op == 0, so these
// must change together.
constexpr std::array<std::string_view, 2> kRestrictionOps = {"strip_field", "recipient_capability"};
constexpr std::array<std::string_view, 7> kCohortScopes = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};
// The narrower set allowed inside "cohorts" entries. A word such as "self" is a valid audience but
// not a valid entry scope.
constexpr std::array<std::string_view, 3> kCohortEntryScopes = {"affiliations", "community",
                                                                "family"};
constexpr std::array<std::string_view, 19> kRecordKinds = {
    "Key",
    "Attestation",
    "Revocation",
    "IdentityOccurrence",
    "Family",
    "Community",
    "IdentityOccurrenceRevocation",
    "FamilyMembershipRevocation",
    "CommunityMembershipRevocation",
    "LocationProof",
    "Organization",
    "OrgMembership",
    "PartnerRecord",
    "TransportDestination",
    "AccordQuorumEvidence",
    "KeyGrant",
    "CommunityMembershipWidening",
    "FamilyMembershipWidening",
    "CommunityMembershipListing"};

// "`a` or `b`" for two names, "one of `a`, `b`, ..." for more.
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  std::string out;
  if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Renders the value that was found for an "invalid type" message. Scalars show their content,
// while arrays and objects show just their kind.
std::string unexpected(const Value& value) {
  switch (value.type()) {
    case base::json::Type::Null:
      return "null";
    case base::json::Type::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case base::json::Type::Number: {
      const std::string& text = value.as_number().text;
      // A number is classed by its spelling and not its value: 2.0 and 1e3 are reported as
      // floating point, 7 as an integer.
      bool integral = text.find_first_of(".eE") == std::string::npos;
      return (integral ? "integer `" : "floating point `") + text + "`";
    }
    case base::json::Type::String:
      return "string \"" + value.as_string() + "\"";
    case base::json::Type::Array:
      return "sequence";
    case base::json::Type::Object:
      return "map";
  }
  return "value";
}

// Because this does not return, code after a call to it can rely on the type that was tested, as
// read_word does when it dereferences `word`.
[[noreturn]] void invalid_type(const Value& value, std::string_view expected) {
  throw Fault{"invalid type: " + unexpected(value) + ", expected " + std::string(expected)};
}

const std::string& read_string(const Value& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.as_string();
}

// One item that is not a string refuses the complete list, and no partial result is kept.
std::vector<std::string> read_strings(const Value& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<std::string> out;
  for (const Value& item : value.as_array()) out.push_back(read_string(item));
  return out;
}

// A word of a closed set, as a bare string or as a one-member object whose value is null (the
// word carries no content).
template <std::size_t N>
std::size_t read_word(const Value& value, const std::array<std::string_view, N>& words) {
  const std::string* word = nullptr;
  const Value* content = nullptr;
  if (value.is_string()) {
    word = &value.as_string();
  } else if (value.is_object()) {
    // An object must have exactly one member, since its name is the word: {"egress": null} reads
    // the same as "egress", while {} and a two-member object are refused.
    if (value.as_object().size() != 1) {
      throw Fault{"invalid value: map, expected map with a single key"};
    }
    word = &value.as_object().members().front().first;
    content = &value.as_object().members().front().second;
  } else {
    invalid_type(value, "string or map");
  }
  // The word is looked up before its content is checked, so {"sideways": 1} is reported as an
  // unknown variant, and {"egress": 1} as an invalid type for a unit variant.
  auto it = std::find(words.begin(), words.end(), *word);
  if (it == words.end()) {
    throw Fault{"unknown variant `" + *word + "`, expected " + expected_names(words)};
  }
  if (content != nullptr && !content->is_null()) invalid_type(*content, "unit variant");
  return static_cast<std::size_t>(it - words.begin());
}

// The reference borrows from the object. A member that is present with null is returned as it is,
// leaving the type reader to refuse it.
const Value& require(const base::json::Object& object, std::string_view name) {
  const Value* value = object.find(name);
  if (value == nullptr) throw Fault{"missing field `" + std::string(name) + "`"};
  return *value;
}

// The operation an `op` value names; the tag is always a bare string.
std::size_t read_op_tag(const Value& value) {
  if (!value.is_string()) invalid_type(value, "variant identifier");
  auto it = std::find(kRestrictionOps.begin(), kRestrictionOps.end(), value.as_string());
  if (it == kRestrictionOps.end()) {
    throw Fault{"unknown variant `" + value.as_string() + "`, expected " +
                expected_names(kRestrictionOps)};
  }
  return static_cast<std::size_t>(it - kRestrictionOps.begin());
}

constexpr std::array<std::string_view, 2> kRestrictionMembers = {"path", "capability"};
constexpr std::array<std::string_view, 2> kRestrictionArity = {
    "struct variant RestrictionOp::StripField with 1 element",
    "struct variant RestrictionOp::RecipientCapability with 1 element"};

// An object holding `op` and the operation's one member, or the array [op, member value]. A tree
// built in memory may carry a name twice (the text reader keeps the last), so repeats are
// refused here rather than silently taking one of them.
RestrictionOp read_restriction(const Value& value) {
  std::size_t op = 0;
  const Value* member_value = nullptr;
  if (value.is_object()) {
    const auto& object = value.as_object();
    const Value* tag = nullptr;
    // The tag is found in a first pass because the other member's permitted name depends on it.
    // This lets "op" stand anywhere in the object.
    for (const auto& [name, item] : object) {
      if (name != "op") continue;
      if (tag != nullptr) throw Fault{"duplicate field `op`"};
      tag = &item;
    }
    if (tag == nullptr) throw Fault{"missing field `op`"};
    op = read_op_tag(*tag);
    const std::string member(kRestrictionMembers[op]);
    // The second pass accepts one member besides "op". For strip_field that is "path", so a
    // "capability" beside it is refused as unknown.
    for (const auto& [name, item] : object) {
      if (name == "op") continue;
      if (name != member) throw Fault{"unknown field `" + name + "`, expected `" + member + "`"};
      if (member_value != nullptr) throw Fault{"duplicate field `" + member + "`"};
      member_value = &item;
    }
    if (member_value == nullptr) throw Fault{"missing field `" + member + "`"};
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) throw Fault{"invalid length 0, expected internally tagged enum RestrictionOp"};
    // The tag is read before the length is checked, so that the length message can name the
    // operation. The count in that message leaves out the tag: ["strip_field"] is reported as
    // length 0.
    op = read_op_tag(items.front());
    if (items.size() != 2) {
      throw Fault{"invalid length " + std::to_string(items.size() - 1) + ", expected " +
                  std::string(kRestrictionArity[op])};
    }
    member_value = &items[1];
  } else {
    invalid_type(value, "internally tagged enum RestrictionOp");
  }
  // Both forms meet here, and the member value must be a string whichever operation was named.
  std::string text = read_string(*member_value);
  if (op == 0) return StripField{std::move(text)};
  return RecipientCapability{std::move(text)};
}

std::vector<RestrictionOp> read_restriction_list(const Value& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<RestrictionOp> out;
  out.reserve(value.as_array().size());
  for (const Value& item : value.as_array()) out.push_back(read_restriction(item));
  return out;
}

// Unknown names are refused before the two required members are looked up, so a misspelled "scope"
// is reported as unknown rather than missing. Whether the scope is permitted and the target
// non-empty is left to check_rules.
CohortEntry read_cohort(const Value& value) {
  if (!value.is_object()) invalid_type(value, "struct CohortEntry");
  const auto& object = value.as_object();
  for (const auto& [name, ignored] : object) {
    if (name != "scope" && name != "target") {
      throw Fault{"unknown field `" + name + "`, expected `scope` or `target`"};
    }
  }
  CohortEntry entry;
  entry.scope = read_string(require(object, "scope"));
  entry.target = read_string(require(object, "target"));
  return entry;
}

// Null reads as none, and a value of another non-string type is still a Fault. An absent member
// does not get here, because decode_member is called for present members.
std::optional<std::string> read_optional_string(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return read_string(value);
}

// Stores one present member into the policy. Members the payload leaves out keep the values a
// default-built policy starts with.
void decode_member(std::string_view name, const Value& value, ConsentTransferPolicy& policy) {
  if (name == "grants") {
    policy.grants = read_string(value);
  } else if (name == "direction") {
    policy.direction = static_cast<ConsentDirection>(read_word(value, kDirections));
  } else if (name == "kinds") {
    policy.kinds = read_strings(value);
  } else if (name == "attestation_prefixes") {
    policy.attestation_prefixes = read_strings(value);
  } else if (name == "principle") {
    policy.principle = static_cast<ConsentPrinciple>(read_word(value, kPrinciples));
  } else if (name == "audience") {
    policy.audience = read_string(value);
  } else if (name == "purpose") {
    policy.purpose = read_optional_string(value);
  } else if (name == "valid_until") {
    if (auto text = read_optional_string(value)) {
      // A bad timestamp is turned into a Fault because the callers catch that type. Otherwise it
      // would leave the parser as an exception instead of a refusal.
      try {
        policy.valid_until = base::parse_rfc3339(*text);
      } catch (const base::Error& error) {
        throw Fault{error.what()};
      }
    }
  } else if (name == "restrictions") {
    policy.restrictions = read_restriction_list(value);
  } else if (name == "for_key_id") {
    policy.for_key_id = read_optional_string(value);
  } else if (name == "cohorts") {
    // Null leaves the list unset, as absence does. An empty array does set it, so "cohorts": []
    // still falls under the for_key_id rule in check_rules.
    if (value.is_null()) return;
    if (!value.is_array()) invalid_type(value, "a sequence");
    std::vector<CohortEntry> cohorts;
    for (const Value& item : value.as_array()) cohorts.push_back(read_cohort(item));
    policy.cohorts = std::move(cohorts);
  } else {
    throw Fault{"unknown field `" + std::string(name) + "`, expected " + expected_names(kMembers)};
  }
}

ConsentTransferPolicy decode(const base::json::Object& payload) {
  std::vector<const base::json::Object::Member*> present;
  for (const auto& member : payload.members()) present.push_back(&member);
  // Decoding in name order makes the reported fault independent of how the payload was ordered:
  // with both "kinds" and "audience" malformed, "audience" is reported. The stable sort keeps
  // repeated names in their original order.
  std::stable_sort(present.begin(), present.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  ConsentTransferPolicy policy;
  for (const auto* member : present) decode_member(member->first, member->second, policy);
  // These two members are mandatory and the rest may be absent. The check comes after decoding, so
  // a malformed member is reported ahead of a missing one.
  if (!payload.contains("grants")) throw Fault{"missing field `grants`"};
  if (!payload.contains("attestation_prefixes")) {
    throw Fault{"missing field `attestation_prefixes`"};
  }
  return policy;
}

// The offending text in double quotes, with quotes, backslashes and control characters
// escaped, so a crafted token cannot forge the rest of the message.
std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// The rules the decoder cannot express, in the order the grammar declares them. Returns the
// first refusal.
std::optional<std::string> check_rules(const ConsentTransferPolicy& policy) {
  if (policy.grants != "transfer" && policy.grants != "replication") {
    return "unknown \"grants\" token " + quoted(policy.grants) +
           " (must be \"transfer\" or the legacy \"replication\")";
  }
  for (const std::string& kind : policy.kinds) {
    // Two different refusals: a name outside the table is unknown, while a name in the table other
    // than kConsentableKind is known but cannot be consented to. An empty list passes.
    if (std::find(kRecordKinds.begin(), kRecordKinds.end(), kind) == kRecordKinds.end())
      return "unknown \"kinds\" entry " + quoted(kind);
    if (kind != kConsentableKind) {
      return "\"kinds\" entry " + quoted(kind) +
             " is not consentable (it is a structural-plane kind)";
    }
  }
  // This tests whatever the policy holds, so when the payload has no "audience" the default value
  // is judged by the same rule.
  if (std::find(kCohortScopes.begin(), kCohortScopes.end(), policy.audience) ==
      kCohortScopes.end()) {
    return "\"audience\" " + quoted(policy.audience) +
           " is not one of the closed cohort_scope values";
  }
  // Just empty entries are refused. An empty list gets through, and consent_attestation_prefixes
  // then returns it as it is.
  for (const std::string& prefix : policy.attestation_prefixes) {
    if (prefix.empty()) {
      return std::string(
          "\"attestation_prefixes\" contains an empty-string entry (would match every "
          "dimension)");
    }
  }
  if (policy.cohorts) {
    // The rule depends on the list being set, not on its having entries, so an empty list without
    // for_key_id is refused too.
    if (!policy.for_key_id) {
      return std::string(
          "\"cohorts\" on a grant with no \"for_key_id\": the allow list rides only an owner's "
          "grant for one of their own nodes, never a node-to-peer grant (VR 3.3.7)");
    }
    const CohortEntry* previous = nullptr;
    for (const CohortEntry& entry : *policy.cohorts) {
      if (std::find(kCohortEntryScopes.begin(), kCohortEntryScopes.end(), entry.scope) ==
          kCohortEntryScopes.end()) {
        return "\"cohorts\" entry scope " + quoted(entry.scope) +
               " is not family | community | affiliations (`self` is never listed; VR 3.3.7)";
      }
      if (entry.target.empty())
        return std::string("\"cohorts\" entry has an empty target (VR 3.3.7)");
      // Strict less-than checks order and uniqueness in one pass. (community, a) then (community,
      // b) passes, a repeated pair fails because it is not less than itself, and "family" before
      // "community" fails on the scope. std::string compares bytes as unsigned, which gives UTF-8
      // byte order.
      if (previous != nullptr &&
          !(std::tie(previous->scope, previous->target) < std::tie(entry.scope, entry.target))) {
        return std::string(
            "\"cohorts\" is not sorted by (scope, target) as UTF-8 bytes and deduplicated (VR "
            "3.3.7)");
      }
      previous = &entry;
    }
  }
  return std::nullopt;
}

// The reader's value, or the refusal text it stopped with.
template <typename T, typename Read>
std::variant<T, std::string> refusal_or(Read read) {
  try {
    return read();
  } catch (const Fault& fault) {
    return fault.message;
  }
}

}  // namespace

std::variant<RestrictionOp, std::string> read_restriction_op(const base::json::Value& value) {
  return refusal_or<RestrictionOp>([&] { return read_restriction(value); });
}

// The first bad item refuses the list, so a caller gets either all the operations or a text and no
// operations.
std::variant<std::vector<RestrictionOp>, std::string> read_restriction_ops(
    const base::json::Value& value) {
  return refusal_or<std::vector<RestrictionOp>>([&] { return read_restriction_list(value); });
}

// Accepts both spellings read_word knows, the bare word and the one-member object with a null
// value.
std::variant<ConsentDirection, std::string> read_consent_direction(
    const base::json::Value& value) {
  return refusal_or<ConsentDirection>(
      [&] { return static_cast<ConsentDirection>(read_word(value, kDirections)); });
}

// The inverse of read_restriction in its object form: a StripField with path "a.b" becomes
// {"op":"strip_field","path":"a.b"}, which reads back as the same operation.
base::json::Value restriction_op_value(const RestrictionOp& op) {
  base::json::Object out;
  if (const auto* strip = std::get_if<StripField>(&op)) {
    out.push_back("op", "strip_field");
    out.push_back("path", strip->path);
  } else {
    // The variant has two alternatives, so std::get cannot throw once StripField has been ruled
    // out.
    out.push_back("op", "recipient_capability");
    out.push_back("capability", std::get<RecipientCapability>(op).capability);
  }
  return base::json::Value(std::move(out));
}

// These spans view constant tables with static storage, so they stay valid for the life of the
// program.
std::span<const std::string_view> consent_direction_words() noexcept { return kDirections; }
std::span<const std::string_view> consent_principle_words() noexcept { return kPrinciples; }
std::span<const std::string_view> consent_restriction_ops() noexcept { return kRestrictionOps; }
std::span<const std::string_view> consent_audience_words() noexcept { return kCohortScopes; }
std::span<const std::string_view> consent_cohort_entry_scopes() noexcept {
  return kCohortEntryScopes;
}
std::span<const std::string_view> federation_record_kind_names() noexcept { return kRecordKinds; }

// Relies on the enumerators being numbered from 0 in the order of kDirections. The value is used
// directly as an index, so it has to be a declared enumerator.
std::string_view consent_direction_word(ConsentDirection direction) noexcept {
  return kDirections[static_cast<std::size_t>(direction)];
}

std::string_view consent_principle_word(ConsentPrinciple principle) noexcept {
  return kPrinciples[static_cast<std::size_t>(principle)];
}

std::variant<ConsentTransferPolicy, ConsentPolicyRefusal> parse_consent_transfer_policy(
    const Value& envelope) {
  // A non-object envelope is folded into the missing-payload case and gives the same refusal text.
  const Value* payload = envelope.is_object() ? envelope.find("payload") : nullptr;
  if (payload == nullptr) return ConsentPolicyRefusal{"envelope carries no \"payload\""};
  if (!payload->is_object())
    return ConsentPolicyRefusal{"envelope \"payload\" is not a JSON object"};
  ConsentTransferPolicy policy;
  try {
    policy = decode(payload->as_object());
  } catch (const Fault& fault) {
    return ConsentPolicyRefusal{
        "payload does not conform to the closed consent-transfer grammar: " + fault.message};
  }
  // The rules run on a fully decoded policy. Their refusal stands alone, without the grammar
  // prefix that decoding faults carry, so the wording shows which stage refused.
  if (auto refusal = check_rules(policy)) return ConsentPolicyRefusal{std::move(*refusal)};
  return policy;
}

// Mind the polarity: a returned string is the reason for refusal, and nullopt means the envelope
// parsed and passed the rules.
std::optional<std::string> consent_grant_refusal(const base::json::Value& envelope) {
  auto parsed = parse_consent_transfer_policy(envelope);
  if (auto* refusal = std::get_if<ConsentPolicyRefusal>(&parsed)) return std::move(refusal->reason);
  return std::nullopt;
}

// A refused envelope gives an empty list, and so does an accepted policy with no prefixes. A
// caller that must tell them apart needs consent_grant_refusal as well.
std::vector<std::string> consent_attestation_prefixes(const base::json::Value& envelope) {
  auto parsed = parse_consent_transfer_policy(envelope);
  if (auto* policy = std::get_if<ConsentTransferPolicy>(&parsed)) {
    return std::move(policy->attestation_prefixes);
  }
  return {};
}

}  // namespace fenra::records
