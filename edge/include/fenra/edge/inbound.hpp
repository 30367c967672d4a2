#pragma once

// The inbound pipeline: the one procedure every received envelope passes (apart from the
// replication frames the frame router takes first). One run accounts the bytes, applies the
// first-contact gate and the introductions check, verifies the envelope against the federation
// directory, publishes it on the verified-envelope feed and routes it by message type. A run
// never fails towards its caller: each refusal ends it after counting and logging, and nothing
// is answered unless a stage answers.
//
// Threads: a run blocks its calling thread on directory lookups, signing and transport sends;
// several runs may go at once (the per-frame tasks of the run loop, the host's direct calls).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/edge.hpp"

namespace fenra::base::json {
class Object;
}

namespace fenra::edge {

struct InboundDelivery {
  std::vector<std::uint8_t> envelope_bytes;
  std::string transport_id;
  std::optional<std::string> source_key_id;
  std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>> source_address;
  base::Instant received_at;
  // The scope-derived address the envelope arrived on; none for the identity-plane address.
  std::optional<AddressBinding> reply_path = std::nullopt;

  static InboundDelivery from_frame(InboundFrame frame, base::Instant received_at);
};

// The settings fixed for one run.
struct DispatchSettings {
  std::uint64_t max_content_body_bytes = 0;
  CohortScopeEnforcement cohort_enforcement = CohortScopeEnforcement::Strict;
  double trust_threshold = 0.0;
  bool trust_short_circuit_enabled = true;
  std::shared_ptr<const federation::TrustScoring> trust_scoring;
  AgentMode agent_mode = AgentMode::Client;
  bool l1_cdn_edge_enabled = false;
  std::optional<std::string> l1_cdn_edge_external_uri_base;
  bool delegation_authority_gate_enabled = false;
  std::uint64_t delegation_graph_max_depth = 0;
};

// The settings as configured at build (the resolver wired then, the configured threshold and
// flag): what the run loop's per-frame tasks use.
DispatchSettings configured_dispatch_settings(const Edge& edge);
// The same with the runtime trust overrides applied: a threshold override turns the
// short-circuit on with its value; a resolver override replaces the wired resolver.
DispatchSettings effective_dispatch_settings(const Edge& edge);

// The intake's verification failure.
class VerifyError : public base::Error {
 public:
  enum class Class : std::uint8_t {
    BodyTooLarge = 0,
    SchemaInvalid = 1,
    UnsupportedSchemaVersion = 2,
    Misrouted = 3,
    ReplayDetected = 4,
    UnknownKey = 5,
    SignatureMismatch = 6,
    PqcPendingStrictReject = 7,
    CanonicalizationFailed = 8,
    VerifyUnavailable = 9,
    ContentIntegrity = 10,
  };

  static VerifyError body_too_large(std::uint64_t length, std::uint64_t limit);
  static VerifyError schema_invalid(std::string text);
  static VerifyError unsupported_schema_version(std::string version);
  static VerifyError misrouted();
  static VerifyError replay_detected();
  static VerifyError unknown_key(std::string signing_key_id);
  static VerifyError signature_mismatch(std::string text);
  static VerifyError pqc_pending_strict_reject();
  static VerifyError canonicalization_failed(std::string text);
  static VerifyError verify_unavailable(std::string text);
  static VerifyError content_integrity(std::string claimed_hex, std::string computed_hex);

  Class error_class() const noexcept { return class_; }
  // "body_too_large", "schema_invalid", ... (the key of verify_failures_total).
  std::string_view class_word() const noexcept;
  static std::string_view class_word(Class c) noexcept;

 private:
  VerifyError(Class c, std::string display) : base::Error(std::move(display)), class_(c) {}
  Class class_;
};

// The first-contact refusal reasons, by code.
enum class FirstContactRefusal : std::uint8_t {
  RecordNamesOtherKey = 0,
  RecordNotSelfSigned = 1,
  SenderBudgetSpent = 2,
  LinkBudgetSpent = 3,
  NodeBudgetSpent = 4,
  AtCapacity = 5,
  ProofOfPossessionFailed = 6,
  KeyRefused = 7,
  DirectoryUnreadable = 8,
  NoDirectory = 9,
};
std::string_view first_contact_refusal_word(FirstContactRefusal reason) noexcept;

// What the first-contact gate decided for one delivery.
struct FirstContactOutcome {
  enum class Kind : std::uint8_t { NotGated, KnownKey, Admitted, Refused };
  Kind kind = Kind::NotGated;
  FirstContactRefusal refusal = FirstContactRefusal::NoDirectory;  // Refused only
};

// "first_contact_known_key", "first_contact_admitted", the refusal's word; none when the sender
// was not gated (callers that need a text then write "-").
std::optional<std::string_view> first_contact_outcome_label(FirstContactOutcome outcome) noexcept;

// Appends one count of a verification-failure map to `counts`: the member named by the class
// word, its value the count as a JSON number. Calling it for each entry in the map's order gives
// the map's JSON object.
void verify_failure_count_entry(base::json::Object& counts, VerifyError::Class kind,
                                std::uint64_t count);

// Verifies one delivery's envelope: size, parse, addressee, replay, canonical form, then the
// hybrid signature against the signer's keys in the directory. Counts and logs a refusal before
// throwing it as VerifyError. Exposed for the hosts that verify outside a full run.
VerifiedEnvelope verify_delivery(const Edge& edge, const InboundDelivery& delivery);

// The content gate's check of a ContentBody envelope: none when it passes (an external probe
// always does), else the error of class schema_invalid, body_too_large or content_integrity.
std::optional<VerifyError> check_content_body(const records::EdgeEnvelope& envelope,
                                              std::uint64_t max_content_body_bytes);

// How one run ended, as the run itself saw it: its envelope failed verification, was dropped by
// the trust short-circuit, or went through (whatever a later gate or handler then did with it;
// a refused first contact reads the same).
enum class DispatchResult : std::uint8_t { Completed, VerifyFailed, TrustShortCircuited };

// "received", "verify_failed", "trust_short_circuited".
std::string_view outcome_word(DispatchResult result) noexcept;

// One run of the pipeline, inside its "edge.dispatch_inbound" span (written as one INFO event
// when the run ends).
DispatchResult dispatch_inbound(const Edge& edge, InboundDelivery delivery,
                                const DispatchSettings& settings);

// One run with the effective settings (the runtime trust overrides applied), marking the edge
// as serving, reporting the run's own outcome word. The word comes from this run's result, not
// from the edge's shared counters, so a dispatch running at the same time cannot change it.
std::string_view dispatch_frame_with_outcome(const Edge& edge, InboundDelivery delivery);
std::string_view dispatch_frame_with_outcome(const Edge& edge, InboundFrame frame);

// The body of one detached per-frame task of the run loop: the run with the settings the loop
// fixed before it started (the overrides are not consulted); the result is discarded.
void run_frame_dispatch_task(const Edge& edge, InboundFrame frame,
                             const DispatchSettings& settings);

// The routing members of a ContributionSubmit body, read leniently: the body must be one JSON
// object whose six members here are each a string or null (null reads as absent); other members
// are skipped whatever they hold. Any failure (not an object, trailing characters, one of the six
// twice or of another type) leaves all six absent: the read never fails.
struct ContributionPeek {
  std::optional<std::string> subject_kind;
  std::optional<std::string> legal_basis;
  std::optional<std::string> recipient_key_id;
  std::optional<std::string> content_sha256_hex;
  std::optional<std::string> blob_body_kind;
  std::optional<std::string> external_uri;
  bool operator==(const ContributionPeek&) const = default;
};
ContributionPeek read_contribution_peek(std::string_view body) noexcept;

// The basis word of a takedown notice that takes the fast path: "tvec", "gifct_cip" or "ncmec",
// bytewise; none for any other notice or basis and for other subject kinds.
std::optional<std::string_view> takedown_fast_path_basis(const ContributionPeek& peek) noexcept;

// The peer label of a delivery for the link budget: "<transport>:<32 hex digits>" with a
// source address, else "transport:<transport id>".
std::string peer_label(const InboundDelivery& delivery);

}  // namespace fenra::edge
