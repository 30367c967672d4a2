#pragma once

// The JSON forms of the retention records (fenra/store/maintenance.hpp), declared once as codec
// tables: a RetentionPolicy leaves out a pressure size it does not have (it is never null), a
// RetentionPolicyRow nests its policy, a RetentionReport has all five members, a PruneReport
// writes an absent anchor as null. Compact, members
// in the tables' order; arrays in the order given, never sorted.

#include <string>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/store/maintenance.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::maintenance::RetentionPolicy> =
    table<store::maintenance::RetentionPolicy>(
        "RetentionPolicy", required("min_keep_secs", &store::maintenance::RetentionPolicy::min_keep_secs),
        required("time_column", &store::maintenance::RetentionPolicy::time_column),
        optional_omitted("pressure_trigger_bytes",
                         &store::maintenance::RetentionPolicy::pressure_trigger_bytes),
        optional_omitted("pressure_target_bytes",
                         &store::maintenance::RetentionPolicy::pressure_target_bytes),
        required("interval_secs", &store::maintenance::RetentionPolicy::interval_secs));

template <>
inline constexpr auto fields<store::maintenance::RetentionPolicyRow> =
    table<store::maintenance::RetentionPolicyRow>(
        "RetentionPolicyRow",
        required("table_name", &store::maintenance::RetentionPolicyRow::table_name),
        required("policy", &store::maintenance::RetentionPolicyRow::policy));

template <>
inline constexpr auto fields<store::maintenance::RetentionReport> =
    table<store::maintenance::RetentionReport>(
        "RetentionReport", required("table_name", &store::maintenance::RetentionReport::table_name),
        required("swept", &store::maintenance::RetentionReport::swept),
        required("rows_deleted", &store::maintenance::RetentionReport::rows_deleted),
        required("db_size_bytes", &store::maintenance::RetentionReport::db_size_bytes),
        required("exhausted", &store::maintenance::RetentionReport::exhausted));

template <>
inline constexpr auto fields<store::maintenance::PruneReport> =
    table<store::maintenance::PruneReport>(
        "PruneReport", required("entries_removed", &store::maintenance::PruneReport::entries_removed),
        optional_null("new_anchor_id", &store::maintenance::PruneReport::new_anchor_id));

}  // namespace fenra::codecs

namespace fenra::store::maintenance {

std::string write_retention_policy(const RetentionPolicy& policy);
std::string write_retention_policy_rows(const std::vector<RetentionPolicyRow>& rows);
std::string write_retention_reports(const std::vector<RetentionReport>& reports);
// `new_anchor_id` is written null while absent.
std::string write_prune_report(const PruneReport& report);

}  // namespace fenra::store::maintenance
