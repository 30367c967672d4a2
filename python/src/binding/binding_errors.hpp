#pragma once

// The binding layer's own error types: what a method body raises when the step it drives fails
// in a way no engine error type names. Each is converted by its own converter
// (pending_error.hpp); what() is the display text the converter's warning event carries.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::py {

// An audit-chained emission of a federation event: the chain append failed (audit), the event
// could not be signed, its arguments were refused, or the step after the append found no signed
// tree head or no projection.
class FederationEmitError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    kAudit,
    kSigning,
    kInvalidArgument,
    kMissingTreeHead,
    kMissingProjection,
  };

  explicit FederationEmitError(store::AuditError audit)
      : Error(std::string("audit: ") + audit.what()),
        kind_(Kind::kAudit),
        audit_(std::move(audit)) {}
  static FederationEmitError signing(std::string detail) {
    return {Kind::kSigning, "signing: " + detail};
  }
  static FederationEmitError invalid_argument(std::string detail) {
    return {Kind::kInvalidArgument, "invalid argument: " + detail};
  }
  static FederationEmitError missing_tree_head(const std::string& tenant_id) {
    return {Kind::kMissingTreeHead, "post-emit STH missing for tenant " + tenant_id +
                                        " \u2014 Merkle hook may be disabled"};
  }
  static FederationEmitError missing_projection(std::int64_t chain_event_id) {
    return {Kind::kMissingProjection,
            "post-emit projection missing for chain_event_id " + std::to_string(chain_event_id)};
  }

  Kind kind() const noexcept { return kind_; }
  // kAudit only.
  const std::optional<store::AuditError>& audit() const noexcept { return audit_; }

 private:
  FederationEmitError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::optional<store::AuditError> audit_;
};

// A federation read that goes through the audit store: the audit store failed, or the row asked
// for is not there ("not found: {}").
class FederationReadError : public base::Error {
 public:
  explicit FederationReadError(store::AuditError audit)
      : Error(audit.what()), audit_(std::move(audit)) {}
  static FederationReadError not_found(const std::string& detail) {
    return FederationReadError("not found: " + detail, detail);
  }
  // None for the not-found variant.
  const std::optional<store::AuditError>& audit() const noexcept { return audit_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  FederationReadError(std::string text, std::string detail)
      : Error(std::move(text)), detail_(std::move(detail)) {}
  std::optional<store::AuditError> audit_;
  std::string detail_;
};

}  // namespace fenra::py
