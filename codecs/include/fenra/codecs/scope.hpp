#pragma once

// The JSON forms of the envelope scopes: objects tagged by the member "kind", the variant's one
// member (when it has one) after it. The reader takes more than the writer gives: the kind
// anywhere among the members, members it does not need (ignored), and the array form of the
// kind word followed by the member's value. Words are exact: SelfOnly is "self", DataClass
// "data_class".

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::codecs {

namespace scope_tables {
using records::CohortScope;
using records::KeyBoundaryScope;

inline constexpr auto kPublic = table<CohortScope>("variant CohortScope::Public");
inline constexpr auto kSelfOnly = table<CohortScope>("variant CohortScope::SelfOnly");
inline constexpr auto kFamily = table<CohortScope>("variant CohortScope::Family");
inline constexpr auto kCohort = table<CohortScope>("variant CohortScope::Cohort",
                                                   required("cohort_id", &CohortScope::cohort_id));

inline constexpr auto kProcess = table<KeyBoundaryScope>("variant KeyBoundaryScope::Process");
inline constexpr auto kTenant = table<KeyBoundaryScope>(
    "variant KeyBoundaryScope::Tenant", required("tenant_id", &KeyBoundaryScope::id));
inline constexpr auto kChannel = table<KeyBoundaryScope>(
    "variant KeyBoundaryScope::Channel", required("channel_id", &KeyBoundaryScope::id));
inline constexpr auto kCohortBoundary = table<KeyBoundaryScope>(
    "variant KeyBoundaryScope::Cohort", required("cohort_id", &KeyBoundaryScope::id));
inline constexpr auto kDataClass = table<KeyBoundaryScope>(
    "variant KeyBoundaryScope::DataClass", required("class", &KeyBoundaryScope::id));
}  // namespace scope_tables

// The value kinds, for records that carry a scope as a member.
inline constexpr auto kCohortScopeForm = kinded<records::CohortScope>(
    "CohortScope", EnumForm::internal, "kind", &records::CohortScope::kind,
    kind_variant(records::CohortScope::Kind::Public, "public", scope_tables::kPublic),
    kind_variant(records::CohortScope::Kind::SelfOnly, "self", scope_tables::kSelfOnly),
    kind_variant(records::CohortScope::Kind::Family, "family", scope_tables::kFamily),
    kind_variant(records::CohortScope::Kind::Cohort, "cohort", scope_tables::kCohort));

inline constexpr auto kKeyBoundaryScopeForm = kinded<records::KeyBoundaryScope>(
    "KeyBoundaryScope", EnumForm::internal, "kind", &records::KeyBoundaryScope::kind,
    kind_variant(records::KeyBoundaryScope::Kind::Process, "process", scope_tables::kProcess),
    kind_variant(records::KeyBoundaryScope::Kind::Tenant, "tenant", scope_tables::kTenant),
    kind_variant(records::KeyBoundaryScope::Kind::Channel, "channel", scope_tables::kChannel),
    kind_variant(records::KeyBoundaryScope::Kind::Cohort, "cohort", scope_tables::kCohortBoundary),
    kind_variant(records::KeyBoundaryScope::Kind::DataClass, "data_class",
                 scope_tables::kDataClass));

// Readers at a member position, from where `reader` stands: null gives none. Throw
// json::ParseError with the reader's position.
std::optional<records::CohortScope> read_cohort_scope(base::json::Reader& reader);
std::optional<records::KeyBoundaryScope> read_key_boundary_scope(base::json::Reader& reader);
// A cohort scope from a parsed value (the peer metadata's "cohort_scope"); the value must be a
// scope (null is refused). Throws ValueReadError.
records::CohortScope read_cohort_scope(const base::json::Value& value);

// Writers: compact text (appended) and a value tree. Cannot fail.
void write_cohort_scope(const records::CohortScope& scope, std::string& out);
base::json::Value cohort_scope_value(const records::CohortScope& scope);
void write_key_boundary_scope(const records::KeyBoundaryScope& scope, std::string& out);
base::json::Value key_boundary_scope_value(const records::KeyBoundaryScope& scope);

}  // namespace fenra::codecs
