/*
 * Turns a typed refusal payload into text in two shapes: a display sentence for people, and a
 * debug form that names variants and their fields. Enumeration values index constant tables
 * directly, so the order of each table is part of its meaning. Constructing a FederationError
 * renders the display message at once and then keeps the payload, from which kind_token and debug
 * read later. The Debug helpers wrap values that are already rendered to strings, so a nested text
 * is built from the inside out.
 */
#include "fenra/records/federation_error.hpp"

#include <array>
#include <charconv>
#include <initializer_list>
#include <string>
#include <utility>

#include "federation_error_text.hpp"
#include "fenra/base/text.hpp"

// The hand-written half of FederationError: the class itself, the value renderings that the
// texts generated from federation_error.tsv call, the names of the enumerations the variants
// carry, and the texts of the records that carry their own wording (the consent gate, the
// write-scope and the witness refusals).

namespace fenra::records {

namespace fe = federation_error;

namespace federation_error_text {

namespace {

// ---- names of the enumerations ----

constexpr std::array<std::string_view, 8> kWitnessTokens = {
    "witness_admit_hybrid_required",     "witness_admit_hybrid_verify",
    "witness_admit_namespace_invalid",   "witness_admit_root_mismatch",
    "witness_admit_malformed_key",       "witness_admit_malformed_signature",
    "witness_admit_unsupported_version", "witness_admit_malformed_root",
};
// This table and kWitnessTokens are both indexed by WitnessAdmitError::Kind, so entry i must mean
// the same kind in both: index 3 is witness_admit_root_mismatch there and RootMismatch here.
constexpr std::array<std::string_view, 8> kWitnessNames = {
    "HybridRequired", "HybridVerify",       "NamespaceInvalid",   "RootMismatch",
    "MalformedKey",   "MalformedSignature", "UnsupportedVersion", "MalformedRoot",
};

// Each reason's variant name (debug form) and closed name (display form).
struct Names {
  // The two names sit in one row so that they cannot drift apart the way two parallel arrays
  // could.
  std::string_view debug;
  std::string_view display;
};

// Position is the only link to the enumeration, so a new reason goes in at its enumerator's place
// and the array size rises with it. A size larger than the list still compiles and leaves empty
// names at the end.
constexpr std::array<Names, 20> kRateLimitReasons = {{
    {"PeerBurst", "peer_burst"},
    {"PeerSustained", "peer_sustained"},
    {"UntrackedTailBurst", "untracked_tail_burst"},
    {"UntrackedTailSustained", "untracked_tail_sustained"},
    {"NodeBurst", "node_burst"},
    {"NodeSustained", "node_sustained"},
    {"ReservedBurst", "reserved_burst"},
    {"ReservedSustained", "reserved_sustained"},
    {"CohortSyncBurst", "cohort_sync_burst"},
    {"CohortSyncSustained", "cohort_sync_sustained"},
    {"PeerBytesBurst", "peer_bytes_burst"},
    {"PeerBytesSustained", "peer_bytes_sustained"},
    {"UntrackedTailBytesBurst", "untracked_tail_bytes_burst"},
    {"UntrackedTailBytesSustained", "untracked_tail_bytes_sustained"},
    {"NodeBytesBurst", "node_bytes_burst"},
    {"NodeBytesSustained", "node_bytes_sustained"},
    {"ReservedBytesBurst", "reserved_bytes_burst"},
    {"ReservedBytesSustained", "reserved_bytes_sustained"},
    {"CohortSyncBytesBurst", "cohort_sync_bytes_burst"},
    {"CohortSyncBytesSustained", "cohort_sync_bytes_sustained"},
}};

constexpr std::array<Names, 5> kAdminReasons = {{
    {"DetailNotAnObject", "detail_not_an_object"},
    {"DelegationIdAbsent", "delegation_id_absent"},
    {"DelegationIdMalformed", "delegation_id_malformed"},
    {"ReasonAbsent", "reason_absent"},
    {"ReasonMalformed", "reason_malformed"},
}};

constexpr std::array<Names, 6> kBoundReasons = {{
    {"EnvelopeBoundAbsent", "envelope_bound_absent"},
    {"TypedBoundAbsent", "typed_bound_absent"},
    {"TypedBoundDiverges", "typed_bound_diverges"},
    {"BoundNotRfc3339", "bound_not_rfc3339"},
    {"BoundAfterEffective", "bound_after_effective"},
    {"BoundSubMicrosecond", "bound_sub_microsecond"},
}};

constexpr std::array<Names, 5> kLegs = {{
    {"Anchor", "anchor"},
    {"Family", "family"},
    {"Canonical", "canonical"},
    {"Delegation", "delegation"},
    {"Community", "community"},
}};

// The reclaim reasons with the ceremony step at which each refuses.
struct ReclaimNames {
  std::string_view debug;
  std::string_view display;
  // Printed by display_step; the values in the table below run from 0 to 4.
  int step;
};
constexpr std::array<ReclaimNames, 16> kReclaimReasons = {{
    {"NoDeploymentPolicy", "no_deployment_policy", 0},
    {"AccordRosterIsNotWaAuthority", "accord_roster_is_not_wa_authority", 0},
    {"AbandonmentWindowBelowFloor", "abandonment_window_below_floor", 0},
    {"WaBodyUnknown", "wa_body_unknown", 0},
    {"WaRosterEmpty", "wa_roster_empty", 0},
    {"PetitionMissing", "petition_missing", 1},
    {"PetitionUnresolvable", "petition_unresolvable", 1},
    {"WaAdjudicationRefMissing", "wa_adjudication_ref_missing", 2},
    {"WaAdjudicationRefUnresolvable", "wa_adjudication_ref_unresolvable", 2},
    {"NotAWaFinding", "not_a_wa_finding", 2},
    {"FindingNotAgainstThisBinding", "finding_not_against_this_binding", 2},
    {"WaQuorumShort", "wa_quorum_short", 2},
    {"IssuerLacksRecoveryStanding", "issuer_lacks_recovery_standing", 3},
    {"SingleActTransferAttempted", "single_act_transfer_attempted", 3},
    {"NotAbandoned", "not_abandoned", 3},
    {"FreshBindingNotCosignedByNode", "fresh_binding_not_cosigned_by_node", 4},
}};

// The standing bases, with the member of the row that names the foreign party.
struct StandingNames {
  std::string_view debug;
  std::string_view display;
  // Handed out by display_member, so that a message can name the field in which the foreign party
  // was found.
  std::string_view member;
};
constexpr std::array<StandingNames, 2> kStandingBases = {{
    {"AttestedParty", "attested_party", "attested_key_id"},
    {"NamedSubject", "named_subject", "subject_key_ids"},
}};

constexpr std::array<std::string_view, 4> kStances = {"Granted", "Revoked", "Expired",
                                                      "Unspecified"};

constexpr std::array<std::string_view, 8> kWriteScopeNames = {
    "WrongIdentity",
    "NoFamilyMembership",
    "NoCommunityMembership",
    "BoundaryAuthFailed",
    "UnauthenticatedSuppressedCohort",
    "InvalidCohortScope",
    "MembershipUnresolved",
    "MinorOwnerBindingAtFederation",
};
// Must keep the order of kWriteScopeNames, since both are indexed by the refusal's kind. The last
// entry is two adjacent literals that join into one text; a comma between them would add a ninth
// element and fail to compile.
constexpr std::array<std::string_view, 8> kWriteScopeTexts = {
    "caller identity does not match emitter identity for self-scoped row",
    "caller's identity is not a member of any family containing the emitter's identity",
    "caller's identity is not a member of any community containing the emitter's identity",
    "occurrence_key_id could not be resolved to an admission",
    "unauthenticated caller cannot read structurally-invisible cohort scopes",
    "cohort_scope label is not in the closed MRG vocabulary: {}",
    "the claimed cohort's roster is not held here yet; membership is unresolved (retryable)",
    "a minor's owner-binding cannot be announced: cohort_scope federation is refused "
    "(VR 5.4.6 / VR 3.4.13 Q5); hold it at self",
};

// The value is used as the index without a range check, so callers must pass a declared enumerator
// that has a row. The returned reference points into a table with static storage, which is why the
// string_views taken from it stay valid after the call.
template <class E, std::size_t N, class T>
const T& by_enum(const std::array<T, N>& table, E value) {
  return table[static_cast<std::size_t>(value)];
}

// Fills each "{}" of `pattern` with the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Values that are inserted are not scanned again, so a "{}" inside an id stays as it is. Once
    // the values run out, further placeholders are copied literally: "a {} b {}" with the single
    // value x gives "a x b {}". Surplus values are ignored.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next != values.end()) {
      out += *next++;
      // Steps onto the closing brace; the loop's own increment then moves past it.
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// Indents every line after the first by one level, for a value nested in the alternate form.
std::string nest(std::string_view value) {
  std::string out;
  for (char ch : value) {
    out.push_back(ch);
    // The first line is left alone because the caller has already indented it. Each enclosing
    // level calls nest again on the whole value, so a line two levels down ends up with eight
    // spaces.
    if (ch == '\n') out += "    ";
  }
  return out;
}

}  // namespace

// ---- display renderings ----

std::string cat(std::initializer_list<std::string_view> parts) {
  // Summing the sizes first lets the result be built with a single reservation.
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const auto part : parts) out += part;
  return out;
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

std::string display_instant(const base::Instant& at) {
  std::string text = base::format_rfc3339(at);
  const auto t = text.find('T');
  // Only the first T is replaced, which is the one between date and time. A text ending in
  // T10:00:00Z comes out ending in " 10:00:00 UTC"; without a final Z the ending is kept.
  if (t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += " UTC";
  }
  return text;
}

std::string display_double(double value) {
  // Fixed notation can be long: the largest double has 309 integer digits, and the smallest
  // positive one needs 324 digits after the point. 400 characters hold either with its sign, so
  // the conversion cannot run out of room and result.ec is not consulted. A smaller buffer would
  // need that check.
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string optional_quoted(const std::optional<std::string>& text) {
  // Debug::optional uses the same Some and None wording but spreads it over lines in the alternate
  // form; this one does not depend on a layout.
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

std::string dec(std::uint64_t value) { return std::to_string(value); }
std::string dec(std::int64_t value) { return std::to_string(value); }
std::string count(const std::vector<std::string>& items) {
  // Naming the type selects the unsigned overload of dec. On platforms where size_t is a distinct
  // type from both fixed-width ones, the bare call would be ambiguous.
  return dec(std::uint64_t{items.size()});
}
std::string_view flag_text(bool value) { return value ? "true" : "false"; }

std::string_view display_text(RateLimitReason reason) {
  return by_enum(kRateLimitReasons, reason).display;
}
std::string_view display_text(AdminAttributionReason reason) {
  return by_enum(kAdminReasons, reason).display;
}
std::string_view display_text(RevocationBoundReason reason) {
  return by_enum(kBoundReasons, reason).display;
}
std::string_view display_text(ConstitutionalLeg leg) { return by_enum(kLegs, leg).display; }
std::string_view display_text(ReclaimRefusalReason reason) {
  return by_enum(kReclaimReasons, reason).display;
}
std::string_view display_text(StandingBasis basis) {
  return by_enum(kStandingBases, basis).display;
}
std::string display_step(ReclaimRefusalReason reason) {
  // The step is an int, which converts equally well to both dec overloads, so the conversion is
  // required to compile. It keeps the number intact because no step in the table is negative.
  return dec(std::uint64_t(by_enum(kReclaimReasons, reason).step));
}
std::string_view display_member(StandingBasis basis) {
  return by_enum(kStandingBases, basis).member;
}

std::string display_text(const ConsentGateRefused& r) {
  // The capacity rule is the only consent family; its scope word is "analyze".
  const std::string_view rule = "capacity";
  const std::string_view scope = "analyze";
  // The eight placeholders are filled purely by position, with the scope word supplied three
  // times, as the fifth, seventh and eighth value. Rewording the sentence means keeping the list
  // below in step, because fill does not report a mismatch: it leaves a "{}" standing or drops a
  // value.
  return fill(
      "no live consent covers this {} emission ({} rule): subject {} has not granted attester "
      "{} the \"{}\" scope (resolved stance: {}) — a party MUST NOT emit a score that judges a "
      "subject unless a live consent:scope:{} from that subject covers the attester "
      "(FenraConstitution#46, ratified at VR 3.4.5). The subject authorizes it with a "
      "`consent:state:granted:v1` row whose attested_key_id is the attester and whose envelope "
      "names scope \"{}\".",
      {r.dimension, rule, r.subject_key_id, r.attester_key_id, scope, by_enum(kStances, r.stance),
       scope, scope});
}

std::string display_text(const WriteScopeRefusal& r) {
  // The scope is passed for each kind, but only the InvalidCohortScope text has a placeholder for
  // it; with the others fill ignores the value.
  return fill(by_enum(kWriteScopeTexts, r.kind), {r.cohort_scope});
}

std::string display_text(const WitnessAdmitError& e) {
  using K = WitnessAdmitError::Kind;
  switch (e.kind) {
    case K::HybridRequired:
      return "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 "
             "hard cut";
    case K::HybridVerify:
      return "wholeness witness hybrid verify failed: " + e.detail;
    case K::NamespaceInvalid:
      return "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2";
    case K::RootMismatch:
      return "wholeness witness root mismatch (signed root != recompute over disclosed leaves)";
    case K::MalformedKey:
      return "wholeness witness malformed producer key: " + e.detail;
    case K::MalformedSignature:
      return "wholeness witness malformed signature: " + e.detail;
    case K::UnsupportedVersion:
      // fill receives views of the temporary strings that dec returns. They live until the end of
      // this full expression, and the returned string owns its own copy.
      return fill("unsupported wholeness witness_version {} (this build supports {})",
                  {dec(std::uint64_t{e.got}), dec(std::uint64_t{e.supported})});
    case K::MalformedRoot:
      return "wholeness witness malformed merkle_root (not 64 hex chars)";
  }
  // Reached only by a value that matches none of the cases. Leaving out a default lets a compiler
  // with switch warnings point at a kind that was added without a text.
  return {};
}

// ---- the debug form ----

std::string Debug::real(double v) const {
  std::string out = display_double(v);
  // The fixed form has no exponent, so a missing point means a whole number: 3.0 arrives as "3"
  // and leaves as "3.0", while 0.5 is untouched. Infinities and NaN have no point either and are
  // excluded, or they would read "inf.0".
  if (out.find('.') == std::string::npos && out.find("inf") == std::string::npos &&
      out.find("nan") == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string Debug::list(const std::vector<std::string>& items) const {
  // Without this return the alternate form would put a line break between the brackets of an empty
  // list.
  if (items.empty()) return "[]";
  std::vector<std::string> rendered;
  rendered.reserve(items.size());
  for (const auto& item : items) rendered.push_back(text(item));
  return enclose("[", rendered, "]");
}

std::string Debug::optional(const std::optional<std::string>& v) const {
  // The inner text is rendered first and handed to tuple, which adds the parentheses and picks the
  // layout.
  return v ? tuple("Some", {text(*v)}) : "None";
}

std::string Debug::tuple(std::string_view name, std::vector<std::string> values) const {
  if (values.empty()) return std::string(name);
  return std::string(name) + enclose("(", values, ")");
}

std::string Debug::structure(std::string_view name,
                             std::vector<std::pair<std::string_view, std::string>> fields) const {
  if (fields.empty()) return std::string(name);
  std::string out(name);
  // The spread form ends each field, the last one included, with a comma and a line break; the
  // flat form puts commas only between fields. With got 3 and supported 1 the flat text is
  // "UnsupportedVersion { got: 3, supported: 1 }", and the spread text takes four lines.
  if (alternate_) {
    out += " {\n";
    for (const auto& [field, value] : fields) {
      out += "    ";
      out += field;
      out += ": ";
      // A field's value may itself span lines; nest moves its later lines, closing bracket
      // included, under this field.
      out += nest(value);
      out += ",\n";
    }
    out += "}";
  } else {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields[i].first;
      out += ": ";
      out += fields[i].second;
    }
    out += " }";
  }
  return out;
}

// Lays out both lists and tuples in the same two ways as structure, but without field names.
// Callers deal with empty input beforehand, and the values must already be rendered, since nothing
// is quoted or escaped here.
std::string Debug::enclose(std::string_view open, const std::vector<std::string>& values,
                           std::string_view close) const {
  std::string out(open);
  if (alternate_) {
    out += "\n";
    for (const auto& value : values) {
      out += "    ";
      out += nest(value);
      out += ",\n";
    }
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      out += values[i];
    }
  }
  out += close;
  return out;
}

// A lone name has nothing to spread over lines, so the Debug argument is unused; it gives
// enumerations the same call shape as the records further down.
std::string debug_text(const Debug&, RateLimitReason reason) {
  return std::string(by_enum(kRateLimitReasons, reason).debug);
}
std::string debug_text(const Debug&, AdminAttributionReason reason) {
  return std::string(by_enum(kAdminReasons, reason).debug);
}
std::string debug_text(const Debug&, RevocationBoundReason reason) {
  return std::string(by_enum(kBoundReasons, reason).debug);
}
std::string debug_text(const Debug&, ConstitutionalLeg leg) {
  return std::string(by_enum(kLegs, leg).debug);
}
std::string debug_text(const Debug&, ReclaimRefusalReason reason) {
  return std::string(by_enum(kReclaimReasons, reason).debug);
}
std::string debug_text(const Debug&, StandingBasis basis) {
  return std::string(by_enum(kStandingBases, basis).debug);
}

std::string debug_text(const Debug& d, const ConsentGateRefused& r) {
  // Ids and the dimension go through d.text and come out quoted, while the family and the stance
  // are variant names and stay bare. The family is a constant here, as it is in the display text.
  return d.structure("ConsentGateRefused", {{"family", "Capacity"},
                                            {"dimension", d.text(r.dimension)},
                                            {"subject_key_id", d.text(r.subject_key_id)},
                                            {"attester_key_id", d.text(r.attester_key_id)},
                                            {"stance", std::string(by_enum(kStances, r.stance))}});
}

std::string debug_text(const Debug& d, const WriteScopeRefusal& r) {
  const auto name = by_enum(kWriteScopeNames, r.kind);
  // The only kind whose debug form carries a value; the rest print as their bare name even if
  // cohort_scope is filled.
  if (r.kind == WriteScopeRefusal::Kind::InvalidCohortScope) {
    return d.tuple(name, {d.text(r.cohort_scope)});
  }
  return std::string(name);
}

std::string debug_text(const Debug& d, const WitnessAdmitError& e) {
  using K = WitnessAdmitError::Kind;
  const auto name = by_enum(kWitnessNames, e.kind);
  // Three kinds wrap their detail text, one shows its two version numbers as fields, and the rest
  // are a bare name. A newly added kind falls to the default and prints without its data until it
  // gets a case of its own.
  switch (e.kind) {
    case K::HybridVerify:
    case K::MalformedKey:
    case K::MalformedSignature:
      return d.tuple(name, {d.text(e.detail)});
    case K::UnsupportedVersion:
      return d.structure(name, {{"got", d.number(std::uint64_t{e.got})},
                                {"supported", d.number(std::uint64_t{e.supported})}});
    default:
      return std::string(name);
  }
}

}  // namespace federation_error_text

// ---- the class ----

FederationError::FederationError(Payload payload)
    : base::Error(federation_error_text::display_message(payload)), payload_(std::move(payload)) {
  // The base class was initialized first, so the message was rendered before the payload was
  // moved; from here on only payload_ may be read. The pointer refers into payload_, and the text
  // is copied out of it. Variants without a single text use the full display message as their
  // detail.
  const std::string* text = federation_error_text::single_text(payload_);
  detail_ = text ? *text : message_;
}

FederationError FederationError::invalid_argument(std::string message) {
  return FederationError(fe::InvalidArgument{std::move(message)});
}

FederationError FederationError::signature_invalid(std::string message) {
  return FederationError(fe::SignatureInvalid{std::move(message)});
}

FederationError FederationError::conflict(std::string message) {
  return FederationError(fe::Conflict{std::move(message)});
}

FederationError FederationError::backend(std::string message) {
  return FederationError(fe::Backend{std::move(message)});
}

FederationError FederationError::unsupported(std::string method) {
  return FederationError(fe::Unsupported{std::move(method)});
}

std::string_view FederationError::kind_token() const noexcept {
  // A witness refusal answers with a token for its inner reason instead of one for the whole
  // variant, so a root mismatch gives witness_admit_root_mismatch. The other variants are looked
  // up by their kind alone.
  if (const auto* witness = std::get_if<fe::WitnessAdmit>(&payload_)) {
    return federation_error_text::by_enum(federation_error_text::kWitnessTokens,
                                          witness->error.kind);
  }
  return federation_error_text::variant_token(kind());
}

std::string FederationError::debug(bool alternate) const {
  return federation_error_text::debug_payload(payload_, alternate);
}

}  // namespace fenra::records
