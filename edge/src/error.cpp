/*
 * Builds the edge's error values, with the display text and the debug form both composed when the
 * error is made. Display texts put a fixed prefix before the caller's words; debug forms quote
 * free text but take values already in debug form as they are, so what a caller passes must suit
 * the parameter. Transport and handler errors can be wrapped in an EdgeError, which nests their
 * display and debug texts inside its own.
 */
#include "fenra/edge/error.hpp"

#include <charconv>

#include "fenra/base/text.hpp"

namespace fenra::edge {

namespace {

// A float as the shortest text that reads back to it ("0.25", "1", "0.1").
std::string float_text(double value) {
  // The shortest form of a double needs at most 24 characters, so 64 cannot run out and the
  // result's error code is not consulted. No terminator is written; the end pointer gives the
  // length.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A float in a debug form keeps its point: "0.25", "1.0".
std::string float_debug(double value) {
  std::string text = float_text(value);
  // Only digits and a minus sign means a whole number, so "1" becomes "1.0". "0.25" has its point
  // already, and "1e+30", "inf" and "nan" contain letters, so they stay unchanged.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// For free text inside debug forms. Text already in debug form must not pass through here, or it
// would be quoted twice.
std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

// The text goes bare into the display and quoted into the debug form; config and io below do the
// same.
TransportError TransportError::unreachable(std::string text) {
  return {Kind::Unreachable, "destination unreachable: " + text,
          base::debug_tuple("Unreachable", {quoted(text)})};
}
TransportError TransportError::timeout(std::string duration_text) {
  // The compact duration is already the duration's debug form.
  return {Kind::Timeout, "transport timeout after " + duration_text,
          base::debug_tuple("Timeout", {duration_text})};
}
TransportError TransportError::config(std::string text) {
  return {Kind::Config, "transport configuration error: " + text,
          base::debug_tuple("Config", {quoted(text)})};
}
TransportError TransportError::io(std::string text) {
  return {Kind::Io, "transport-level i/o error: " + text, base::debug_tuple("Io", {quoted(text)})};
}
// Takes the actual size first, then the limit: 2000 and 1000 read "envelope too large: 2000 bytes
// > 1000". Swapped arguments would compile and reverse the meaning.
TransportError TransportError::body_too_large(std::uint64_t length, std::uint64_t limit) {
  const std::string actual = std::to_string(length);
  const std::string most = std::to_string(limit);
  return {Kind::BodyTooLarge, "envelope too large: " + actual + " bytes > " + most,
          base::debug_struct("BodyTooLarge", {{"actual", actual}, {"limit", most}})};
}
TransportError TransportError::peer_blackholed(std::string identity_hash, std::string reason,
                                               std::string until) {
  // The three arrive in their debug forms, which the display text shows as well.
  return {
      Kind::PeerBlackholed,
      "peer blackholed: identity_hash=" + identity_hash + " reason=" + reason + " until=" + until,
      base::debug_struct("PeerBlackholed",
                         {{"identity_hash", identity_hash}, {"reason", reason}, {"until", until}})};
}
// Unlike peer_blackholed, the key id and destination arrive as plain text and are quoted here for
// the debug form.
TransportError TransportError::no_route_to_peer(std::string key_id, std::string target_dest,
                                                bool has_path,
                                                std::vector<std::string> known_paths) {
  std::string paths;
  // Joins with ", " between entries only; an empty list shows as "known_paths=[]". The debug form
  // carries the joined text as one quoted string, not as a list.
  for (std::size_t i = 0; i < known_paths.size(); ++i) {
    if (i) paths += ", ";
    paths += known_paths[i];
  }
  const std::string_view path_word = has_path ? "true" : "false";
  return {Kind::NoRouteToPeer,
          "no route to peer: key_id=" + key_id + " target_dest=" + target_dest +
              " has_path=" + std::string(path_word) + " known_paths=[" + paths +
              "] (FenraEdge#336)",
          base::debug_struct("NoRouteToPeer", {{"key_id", quoted(key_id)},
                                               {"target_dest", quoted(target_dest)},
                                               {"has_path", path_word},
                                               {"paths", quoted(paths)}})};
}

// The switch has no default, so a compiler can warn when a new kind is not handled. The last kind
// breaks out to the final return, which gives the function an answer on every path.
std::string_view TransportError::class_word() const noexcept {
  switch (kind_) {
    case Kind::Unreachable:
      return "unreachable";
    case Kind::Timeout:
      return "timeout";
    case Kind::Config:
      return "config";
    case Kind::Io:
      return "io";
    case Kind::BodyTooLarge:
      return "body_too_large";
    case Kind::PeerBlackholed:
      return "peer_blackholed";
    case Kind::NoRouteToPeer:
      break;
  }
  return "no_route_to_peer";
}

// The result is already a debug form, and the refusal errors below insert it unquoted in both
// display and debug texts. Only the Cohort kind carries its id.
std::string cohort_scope_debug(const records::CohortScope& scope) {
  using Kind = records::CohortScope::Kind;
  switch (scope.kind) {
    case Kind::Public:
      return "Public";
    case Kind::SelfOnly:
      return "SelfOnly";
    case Kind::Family:
      return "Family";
    case Kind::Cohort:
      break;
  }
  return base::debug_struct("Cohort", {{"cohort_id", quoted(scope.cohort_id)}});
}

// The four parts are the kind, the bare text without a prefix, the display text and the debug
// form. The debug form is built first as a local so that it can be moved into the result.
EdgeError EdgeError::verify(std::string text) {
  std::string debug = base::debug_tuple("Verify", {quoted(text)});
  return {Kind::Verify, text, "verify error: " + text, std::move(debug)};
}
// Wraps without losing the cause: the prefixes stack, so a timeout of "30s" reads "transport
// error: transport timeout after 30s".
EdgeError EdgeError::transport(const TransportError& error) {
  EdgeError out(Kind::Transport, error.what(), std::string("transport error: ") + error.what(),
                base::debug_tuple("Transport", {error.debug_text()}));
  // Keeps the original error as well, so its kind stays available without parsing the text. This
  // is the only factory here that sets this field.
  out.transport_ = error;
  return out;
}
// The debug form says "Unreachable", not the kind's full name, so code matching on debug text must
// look for the shorter word.
EdgeError EdgeError::destination_unreachable(std::string text) {
  std::string debug = base::debug_tuple("Unreachable", {quoted(text)});
  return {Kind::DestinationUnreachable, text, "destination unreachable: " + text, std::move(debug)};
}
EdgeError EdgeError::persist(std::string text) {
  std::string debug = base::debug_tuple("Persist", {quoted(text)});
  return {Kind::Persist, text, "persist error: " + text, std::move(debug)};
}
EdgeError EdgeError::config(std::string text) {
  std::string debug = base::debug_tuple("Config", {quoted(text)});
  return {Kind::Config, text, "config error: " + text, std::move(debug)};
}
// The base is initialised before the members, so the lambda reads the text before text_ moves it
// away.
HandlerError::HandlerError(Kind kind, std::string text)
    : base::Error([&] {
        // Indexed by the numeric value of Kind, so the entries must follow the enum's order. A
        // kind added without an entry would read past the end.
        static constexpr std::string_view kPrefixes[] = {"schema invalid: ",
                                                         "application rejected: ",
                                                         "persist error: ", "handler panicked: "};
        return std::string(kPrefixes[static_cast<std::size_t>(kind)]) + text;
      }()),
      kind_(kind),
      text_(std::move(text)) {}
HandlerError HandlerError::schema_invalid(std::string text) {
  return {Kind::SchemaInvalid, std::move(text)};
}
HandlerError HandlerError::application_rejected(std::string text) {
  return {Kind::ApplicationRejected, std::move(text)};
}
HandlerError HandlerError::persist(std::string text) { return {Kind::Persist, std::move(text)}; }
HandlerError HandlerError::panicked(std::string text) { return {Kind::Panicked, std::move(text)}; }
// Uses the stored text without its display prefix, since the variant name already tells the kind.
// The name table follows the same index rule as the prefixes in the constructor.
std::string HandlerError::debug_text() const {
  static constexpr std::string_view kNames[] = {"SchemaInvalid", "ApplicationRejected", "Persist",
                                                "Panicked"};
  return base::debug_tuple(std::string(kNames[static_cast<std::size_t>(kind_)]), {quoted(text_)});
}

// Stacks prefixes like the transport wrapper, for example "handler error: schema invalid: " and
// then the text. Only the texts are carried over here; the HandlerError itself is not stored.
EdgeError EdgeError::handler(const HandlerError& error) {
  return {Kind::Handler, error.what(), std::string("handler error: ") + error.what(),
          base::debug_tuple("Handler", {error.debug_text()})};
}
// The message type enters the debug form unquoted, so it should arrive as a bare name.
EdgeError EdgeError::no_handler(std::string message_type) {
  std::string debug = base::debug_tuple("NoHandler", {message_type});
  return {Kind::NoHandler, message_type, "no handler registered for message type: " + message_type,
          std::move(debug)};
}
// The message type serves as the bare text and stays unquoted, while the two class words are
// quoted in the debug form only.
EdgeError EdgeError::delivery_class_mismatch(std::string message_type, std::string declared,
                                             std::string called_as) {
  std::string debug = base::debug_tuple("DeliveryClassMismatch",
                                        {message_type, quoted(declared), quoted(called_as)});
  return {Kind::DeliveryClassMismatch, message_type,
          "delivery class mismatch: " + message_type + " declared " + declared + " but called as " +
              called_as,
          std::move(debug)};
}
// The priority is printed directly after "FederationPriority::" and unquoted in the debug form, so
// it has to be the plain enumerator name.
EdgeError EdgeError::no_stewards(std::string priority) {
  std::string debug = base::debug_tuple("NoStewards", {priority});
  return {Kind::NoStewards, priority,
          "no stewards registered for FederationPriority::" + priority +
              " (federation_keys directory has zero identity_type=\"steward\" rows)",
          std::move(debug)};
}
// The scope's debug form serves as bare text, in the message and as the debug field: a SelfOnly
// scope reads "cohort_scope SelfOnly refused on federation-class fan-out".
EdgeError EdgeError::cohort_scope_refused_federation(const records::CohortScope& scope) {
  const std::string scope_debug = cohort_scope_debug(scope);
  return {Kind::CohortScopeRefusedFederation, scope_debug,
          "cohort_scope " + scope_debug +
              " refused on federation-class fan-out (locality variants MUST NOT cross "
              "federation hops; FenraEdge#48-A)",
          base::debug_struct("CohortScopeRefusedFederation", {{"cohort_scope", scope_debug}})};
}
// Same layout as the federation refusal, but with its own kind, so callers can tell a mandatory
// broadcast from a fan-out without reading the text.
EdgeError EdgeError::cohort_scope_refused_mandatory(const records::CohortScope& scope) {
  const std::string scope_debug = cohort_scope_debug(scope);
  return {Kind::CohortScopeRefusedMandatory, scope_debug,
          "cohort_scope " + scope_debug +
              " refused on mandatory broadcast (locality variants MUST NOT broadcast "
              "federation-wide; FenraEdge#48-A)",
          base::debug_struct("CohortScopeRefusedMandatory", {{"cohort_scope", scope_debug}})};
}
// Here the bare text is the recipient, not the scope as in the two refusals above. The recipient
// is free text and gets quoted in the debug form; the scope is inserted as it is.
EdgeError EdgeError::cohort_scope_refused_recipient(std::string recipient_key_id,
                                                    const records::CohortScope& scope) {
  const std::string scope_debug = cohort_scope_debug(scope);
  std::string debug = base::debug_struct(
      "CohortScopeRefusedRecipient",
      {{"cohort_scope", scope_debug}, {"recipient_key_id", quoted(recipient_key_id)}});
  return {Kind::CohortScopeRefusedRecipient, recipient_key_id,
          "cohort_scope " + scope_debug + " refused: recipient " + recipient_key_id +
              " is not authorized for this scope (FenraEdge#48-A)",
          std::move(debug)};
}
// The claimed and recorded scopes go in unquoted and are expected in the form cohort_scope_debug
// gives; the sender is plain text and is quoted here.
EdgeError EdgeError::cohort_scope_violation(std::string sender, std::string claimed,
                                            std::string recorded) {
  std::string debug = base::debug_struct("CohortScopeViolation", {{"sender_key_id", quoted(sender)},
                                                                  {"claimed_scope", claimed},
                                                                  {"directory_scope", recorded}});
  return {Kind::CohortScopeViolation, sender,
          "cohort_scope violation: sender " + sender + " claimed " + claimed +
              " but directory records " + recorded + " (FenraEdge#48-A)",
          std::move(debug)};
}
// Only formats; comparing score and threshold is left to the caller. A score of 0.25 against a
// threshold of 1 displays "scored 0.25 below threshold 1", while the debug form shows 0.25 and
// 1.0.
EdgeError EdgeError::trust_short_circuit(std::string sender, double score, double threshold) {
  std::string debug =
      base::debug_struct("TrustShortCircuit", {{"signing_key_id", quoted(sender)},
                                               {"score", float_debug(score)},
                                               {"threshold", float_debug(threshold)}});
  return {Kind::TrustShortCircuit, sender,
          "trust short-circuit: sender " + sender + " scored " + float_text(score) +
              " below threshold " + float_text(threshold) + " (FenraEdge#48-B)",
          std::move(debug)};
}

}  // namespace fenra::edge
