#pragma once

// Small checks on one attestation row or its signed envelope: the signed instants and the future
// skew, the tier and scope vocabularies, private-use namespaces, session self-reports and their
// leases, the local-tier capacity refusal, the ledger binding, consent-record members and the
// envelope scope readers. Each reads the row and its arguments only, never the directory, so the
// admission gate, the rule chain, the delegation walks and the withdrawal rule share one copy.
//
// Refusals are records::FederationError, invalid argument unless a kind is named. Pure; any
// thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::admission {

// How far ahead of the node's clock an attestation may be asserted; every admission path passes
// this one tolerance.
inline constexpr std::chrono::seconds kAssertedAtTolerance{300};

// An instant as the refusals write it: RFC 3339 in UTC, "+00:00", a fraction of 0, 3, 6 or 9
// digits as the instant needs.
std::string message_instant(base::Instant instant);

// The signed `asserted_at` (and `expires_at`) of the envelope must equal the typed columns to the
// nanosecond, carry no sub-microsecond part, and `asserted_at` may lie at most `tolerance` ahead
// of `now` (exactly the tolerance passes). Instants in the past are never refused here.
void check_attestation_timestamps(const records::Attestation& row, base::Instant now,
                                  std::chrono::nanoseconds tolerance);

// The closed tier vocabulary: "local" or "federation", byte for byte.
void check_attestation_tier(std::string_view tier);

// A dimension on the private-use range "x_private:" (with at least one more byte) never admits at
// federation tier (NamespacePrivateUseNotFederatable); local tier passes.
void check_private_use_namespace(std::string_view dimension, std::string_view tier);

// A `session:` row is a self-report of the attested occurrence; its lease then must run forward
// from its claim for at most a day. Other rows pass.
void check_session_self_report(const records::Attestation& row);
void check_session_lease(std::string_view dimension, const base::json::Value& envelope);

// A capacity attestation ("capacity:" dimension, else "capacity:" type) is never local-tier.
// Called for every local-tier row.
void capacity_local_tier_refusal(std::string_view attestation_type,
                                 std::optional<std::string_view> dimension);

// A "scores" row on a "ledger:" dimension must have one of the ledger shapes and, for checkpoint
// and head rows, carry the `ledger_id` derived from the identity (DimensionRejected with reason
// ledger_l1_binding_violation). Every other row passes.
void check_ledger_binding(std::string_view attestation_type, const base::json::Value& envelope,
                          std::string_view identity_key_id);
// "ledger-" and the hex SHA-256 of the RFC 8785 bytes of the ledger id object.
std::string derive_ledger_id(std::string_view identity, std::string_view unit,
                             std::string_view standard_version);

// Whether `text` is empty or all Unicode White_Space.
bool is_blank_text(std::string_view text);
// `text` without its leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);

// The untrimmed text of a consent-record member that is a non-empty string once trimmed.
std::string require_consent_record_string(const base::json::Value& envelope,
                                          std::string_view name);

// The binding refusal for one typed column, each side already rendered as text.
records::FederationError typed_column_divergence(const records::Attestation& row,
                                                 std::string_view column, std::string_view typed,
                                                 std::string_view signed_form);

// The cohort scope vocabulary (CohortScopeRejected for any other word).
void cohort_scope_or_refusal(std::string_view scope);

bool is_owner_binding_envelope(const base::json::Value& envelope);
bool carries_owner_binding(const base::json::Value& envelope);
bool declares_infrastructure_subkind(const base::json::Value& community);
bool holds_infrastructure_role(const records::KeyRecord& record);
bool is_protected_consent_domain(std::string_view word);

// The envelope's `scope`: a string as one element (not split), the strings of an array.
std::set<std::string> envelope_scope_set(const base::json::Value& envelope);
// Whether an entry E of the envelope's `scope` covers S: S == E, or S is E, ':' and more.
bool envelope_scope_covers(const base::json::Value& envelope, std::string_view scope);
// `sub_delegation_depth` when it is a JSON number of ASCII digits (a leading '+' allowed).
std::optional<std::uint64_t> envelope_sub_delegation_depth(const base::json::Value& envelope);

// One dimension prefix reserved to an emitter class.
struct ReservedPrefix {
  std::string prefix;
  std::vector<std::string> emitters;  // identity_type values allowed to emit under it
  std::optional<std::string> required_duty;
};
// The built-in table, in the order a dimension is matched against it (first prefix wins). Built
// on first use, then shared and never changed.
const std::vector<ReservedPrefix>& reserved_prefix_table();

// The canonical hash an "identity:canonical_binding:" dimension names: the text after the prefix
// up to the next ':'. The prefix alone decides here; whether the dimension is a registered name
// is the admission's registry step (dimension_rules).
std::optional<std::string> canonical_binding_hash(std::string_view dimension);

}  // namespace fenra::federation::admission
