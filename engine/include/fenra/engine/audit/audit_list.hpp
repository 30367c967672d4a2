#pragma once

// One page of a tenant's audit entries, newest first: the filter and cursor JSON forms the
// listing reads, and the page JSON it answers. The store remembers nothing of a walk; the
// cursor of a full page is its whole state.
//
// Threads: plain values and pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::engine::audit {

using store::AuditCursor;
using store::AuditFilter;

inline constexpr std::string_view kAuditCursorVersion = "v1";
inline constexpr std::int64_t kMaxAuditPageLimit = 10000;

struct AuditListPage {
  std::vector<store::AuditEntry> items;
  // Present exactly when `items` holds `limit` entries: the last one's (recorded_at, entry_id).
  std::optional<AuditCursor> next_cursor;
};

// Unknown members skipped, a repeated member refused; `tenant_id` required, the others absent
// or null for no condition. Throws base::json::ParseError.
AuditFilter read_audit_filter(std::string_view text);
// All three members required, unknown ones skipped. Throws base::json::ParseError.
AuditCursor read_audit_cursor(std::string_view text);
// {"items":[AuditEntry...],"next_cursor":{"version","last_ts","last_id"}}, compact; the cursor
// left out when none.
std::string write_audit_list_page(const AuditListPage& page);

}  // namespace fenra::engine::audit

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::AuditFilter> = table<store::AuditFilter>(
    "AuditFilter", required("tenant_id", &store::AuditFilter::tenant_id),
    optional_omitted("actor_id", &store::AuditFilter::actor_id),
    optional_omitted("action_type", &store::AuditFilter::action_type),
    optional_omitted("subject_kind", &store::AuditFilter::subject_kind),
    optional_omitted("subject_id", &store::AuditFilter::subject_id),
    optional_omitted("recorded_after", &store::AuditFilter::recorded_after),
    optional_omitted("recorded_before", &store::AuditFilter::recorded_before));

template <>
inline constexpr auto fields<store::AuditCursor> =
    table<store::AuditCursor>("AuditCursor", required("version", &store::AuditCursor::version),
                              required("last_ts", &store::AuditCursor::last_ts),
                              required("last_id", &store::AuditCursor::last_id));

}  // namespace fenra::codecs
