#pragma once

// The two errors of the edge: `TransportError`, the failure of one transport send, and
// `EdgeError`, the failure of every edge operation (a transport failure among its kinds). Each
// renders the display text its callers put into logs, events and host reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::edge {

class TransportError : public base::Error {
 public:
  // Declaration order is part of the contract (class_word follows it).
  enum class Kind : std::uint8_t {
    Unreachable,
    Timeout,
    Config,
    Io,
    BodyTooLarge,
    PeerBlackholed,
    NoRouteToPeer,
  };

  // "destination unreachable: {}"
  static TransportError unreachable(std::string text);
  // "transport timeout after {}", the duration in its compact form ("30s", "250ms").
  static TransportError timeout(std::string duration_text);
  // "transport configuration error: {}"
  static TransportError config(std::string text);
  // "transport-level i/o error: {}"
  static TransportError io(std::string text);
  // "envelope too large: {} bytes > {}"
  static TransportError body_too_large(std::uint64_t length, std::uint64_t limit);
  // "peer blackholed: identity_hash={} reason={} until={}"
  static TransportError peer_blackholed(std::string identity_hash, std::string reason,
                                        std::string until);
  // "no route to peer: key_id={} target_dest={} has_path={} known_paths=[{}] (FenraEdge#336)"
  static TransportError no_route_to_peer(std::string key_id, std::string target_dest, bool has_path,
                                         std::vector<std::string> known_paths);

  Kind kind() const noexcept { return kind_; }
  // "unreachable", "timeout", "config", "io", "body_too_large", "peer_blackholed",
  // "no_route_to_peer".
  std::string_view class_word() const noexcept;
  // The variant with its fields, as logs print an error that wraps this one:
  // `Io("reset")`, `Timeout(30s)`, `BodyTooLarge { actual: 9, limit: 8 }`.
  const std::string& debug_text() const noexcept { return debug_; }

 private:
  TransportError(Kind kind, std::string display, std::string debug)
      : base::Error(std::move(display)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

// The debug rendering of an edge audience scope: `Public`, `SelfOnly`, `Family`, or
// `Cohort { cohort_id: "<id>" }`.
std::string cohort_scope_debug(const records::CohortScope& scope);

// A registered typed handler's failure, one kind per failure class; each carries the handler's
// explanation, shown unchanged after the kind's prefix: "schema invalid: ", "application
// rejected: ", "persist error: ", "handler panicked: ". A handler throws it; anything else a
// handler throws is reported as Panicked with that exception's text.
class HandlerError : public base::Error {
 public:
  enum class Kind : std::uint8_t { SchemaInvalid, ApplicationRejected, Persist, Panicked };

  static HandlerError schema_invalid(std::string text);
  static HandlerError application_rejected(std::string text);
  static HandlerError persist(std::string text);
  static HandlerError panicked(std::string text);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // The variant and its quoted text: `Persist("")`.
  std::string debug_text() const;

 private:
  HandlerError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

class EdgeError : public base::Error {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    Verify,
    Transport,
    DestinationUnreachable,
    Persist,
    Config,
    Handler,
    NoHandler,
    DeliveryClassMismatch,
    NoStewards,
    CohortScopeRefusedFederation,
    CohortScopeRefusedMandatory,
    CohortScopeRefusedRecipient,
    CohortScopeViolation,
    TrustShortCircuit,
  };

  static EdgeError verify(std::string text);                   // "verify error: {}"
  static EdgeError transport(const TransportError& error);     // "transport error: {}"
  static EdgeError destination_unreachable(std::string text);  // "destination unreachable: {}"
  static EdgeError persist(std::string text);                  // "persist error: {}"
  static EdgeError config(std::string text);                   // "config error: {}"
  static EdgeError handler(const HandlerError& error);         // "handler error: {}"
  // "no handler registered for message type: {}"
  static EdgeError no_handler(std::string message_type);
  // "delivery class mismatch: {} declared {} but called as {}"
  static EdgeError delivery_class_mismatch(std::string message_type, std::string declared,
                                           std::string called_as);
  // "no stewards registered for FederationPriority::{} (federation_keys directory has zero
  // identity_type=\"steward\" rows)"
  static EdgeError no_stewards(std::string priority);
  static EdgeError cohort_scope_refused_federation(const records::CohortScope& scope);
  static EdgeError cohort_scope_refused_mandatory(const records::CohortScope& scope);
  static EdgeError cohort_scope_refused_recipient(std::string recipient_key_id,
                                                  const records::CohortScope& scope);
  // "cohort_scope violation: sender {} claimed {} but directory records {} (FenraEdge#48-A)";
  // `claimed` and `recorded` are the scopes' debug forms (`recorded` as None or Some(...)).
  static EdgeError cohort_scope_violation(std::string sender, std::string claimed,
                                          std::string recorded);
  // "trust short-circuit: sender {} scored {} below threshold {} (FenraEdge#48-B)"
  static EdgeError trust_short_circuit(std::string sender, double score, double threshold);

  Kind kind() const noexcept { return kind_; }
  // The text after the kind's prefix: the one text of Verify, DestinationUnreachable, Persist
  // and Config; the handler error's display for Handler; the transport error's display for
  // Transport.
  const std::string& text() const noexcept { return text_; }
  // Transport only.
  const std::optional<TransportError>& transport_error() const noexcept { return transport_; }
  // The variant with its values, as logs print it: `Transport(Io("reset"))`,
  // `NoStewards(StewardClass)`, `TrustShortCircuit { signing_key_id: "k", score: 0.25,
  // threshold: 0.5 }`, `Handler(Persist("x"))`. Verify holds only the inner error's text, which
  // it prints quoted.
  const std::string& debug_text() const noexcept { return debug_; }

 private:
  EdgeError(Kind kind, std::string text, std::string display, std::string debug)
      : base::Error(std::move(display)),
        kind_(kind),
        text_(std::move(text)),
        debug_(std::move(debug)) {}
  Kind kind_;
  std::string text_;
  std::string debug_;
  std::optional<TransportError> transport_;
};

}  // namespace fenra::edge
