#pragma once

// Small values that say what the node decided or found in its own procedures: why a room item's
// content cannot be read here, why claiming a remote node failed, the outcome of obtaining a
// stream's signed tree head, of making sure of this node's content occurrence at start-up, and of
// the start-up health check of the random source. (Refused accord evidence is RefusalReason in
// accord_signature.hpp, its `refusal_reason` form in codecs/accord_signature.hpp.)
//
// Debug texts follow the standard form of debug_writer.hpp (plain or alternate); variant and
// field order is the declaration order. Display texts are the exact words below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/error.hpp"

namespace fenra::records {

// ---- room content that cannot be read ----

enum class UnreadableCode : std::uint8_t {
  NotFetched,
  NotGranted,
  AwaitingKey,
  Evicted,
  Withdrawn,
  SealMismatch,
  MalformedRow,
  NotText,
  Substrate,
};

// "not_fetched", "not_granted", "awaiting_key", "evicted", "withdrawn", "seal_mismatch",
// "malformed_row", "not_text", "substrate".
std::string_view code_word(UnreadableCode code) noexcept;
// The code of a word above; none for any other word.
std::optional<UnreadableCode> unreadable_code_of(std::string_view word) noexcept;

struct RoomContentUnreadable {
  UnreadableCode code = UnreadableCode::Substrate;
  std::string detail;

  // "{code word}: {detail}"; an empty detail leaves the colon and the blank.
  std::string display() const;
  bool operator==(const RoomContentUnreadable&) const = default;
};

// ---- claiming a remote node by its node code ----

class ClaimRemoteError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    DecodeNodeCode,
    BadCohortScope,
    OwnerBindingFailed,
    NoTransportHint,
    TargetUnreachable,
    ClaimRejected,
  };

  static ClaimRemoteError decode_node_code(std::string detail);
  static ClaimRemoteError bad_cohort_scope(std::string detail);
  // `binding_error` is the owner-binding error's own display text.
  static ClaimRemoteError owner_binding_failed(std::string binding_error);
  static ClaimRemoteError no_transport_hint();
  static ClaimRemoteError target_unreachable(std::string detail);
  static ClaimRemoteError claim_rejected(std::uint16_t status, std::string body);

  Kind kind() const noexcept { return kind_; }
  // The payload text (the body for ClaimRejected); empty for NoTransportHint.
  const std::string& detail() const noexcept { return detail_; }
  std::uint16_t status() const noexcept { return status_; }  // ClaimRejected only

 private:
  ClaimRemoteError(Kind kind, std::string message, std::string detail, std::uint16_t status)
      : base::Error(std::move(message)), kind_(kind), detail_(std::move(detail)), status_(status) {}

  Kind kind_;
  std::string detail_;
  std::uint16_t status_;
};

// ---- a stream's signed tree head ----

namespace sth_outcome {
struct NoSth {
  bool operator==(const NoSth&) const = default;
};
struct SthRefused {
  std::string reason;
  bool operator==(const SthRefused&) const = default;
};
struct Failed {
  std::string failure;
  bool operator==(const Failed&) const = default;
};
}  // namespace sth_outcome

using SthOutcome = std::variant<sth_outcome::NoSth, sth_outcome::SthRefused, sth_outcome::Failed>;
std::string debug_text(const SthOutcome& value, bool alternate = false);

// ---- this node's content occurrence at start-up ----

namespace content_occurrence_outcome {
struct AlreadyCurrent {
  bool operator==(const AlreadyCurrent&) const = default;
};
// Re-issued under this host's device class.
struct Reclassed {
  std::string from;
  std::string to;
  bool operator==(const Reclassed&) const = default;
};
// The wrong class on an owner-signed row: re-issued only once the owner's signer is present.
struct ReclassNeedsSigner {
  std::string from;
  std::string to;
  bool operator==(const ReclassNeedsSigner&) const = default;
};
struct Created {
  bool operator==(const Created&) const = default;
};
// Still carried the earlier self-encryption public keys; overwritten with the content-KEM ones.
struct Drifted {
  bool operator==(const Drifted&) const = default;
};
}  // namespace content_occurrence_outcome

using ContentOccurrenceOutcome =
    std::variant<content_occurrence_outcome::AlreadyCurrent, content_occurrence_outcome::Reclassed,
                 content_occurrence_outcome::ReclassNeedsSigner,
                 content_occurrence_outcome::Created, content_occurrence_outcome::Drifted>;
std::string debug_text(const ContentOccurrenceOutcome& value, bool alternate = false);

// ---- the random source's start-up health check ----

namespace rng_health_outcome {
struct Healthy {
  bool operator==(const Healthy&) const = default;
};
struct Failed {
  std::string_view test;  // the name of the failed test; a static string
  std::string detail;
  bool operator==(const Failed&) const = default;
};
}  // namespace rng_health_outcome

using RngHealthOutcome = std::variant<rng_health_outcome::Healthy, rng_health_outcome::Failed>;
std::string debug_text(const RngHealthOutcome& value, bool alternate = false);

}  // namespace fenra::records
