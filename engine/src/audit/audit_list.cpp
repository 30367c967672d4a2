/*
 * Reads the filter and cursor of an audit listing from JSON through their field tables and writes
 * a page of entries back as compact JSON.
 */
#include "fenra/engine/audit/audit_list.hpp"

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/audit/audit_entry.hpp"

namespace fenra::engine::audit {

AuditFilter read_audit_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<AuditFilter>, false);
}

AuditCursor read_audit_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<AuditCursor>, false);
}

std::string write_audit_list_page(const AuditListPage& page) {
  base::json::Array items;
  // Entries take the same form as in write_audit_entry, so a change to audit_entry_value shows up
  // in listings too.
  for (const store::AuditEntry& entry : page.items) items.push_back(audit_entry_value(entry));
  base::json::Object object;
  object.push_back("items", base::json::Value(std::move(items)));
  // The member is left out, not written as null, when the page carries no cursor.
  if (page.next_cursor) {
    base::json::Object cursor;
    cursor.push_back("version", page.next_cursor->version);
    cursor.push_back("last_ts", base::format_rfc3339(page.next_cursor->last_ts));
    cursor.push_back("last_id", page.next_cursor->last_id);
    object.push_back("next_cursor", base::json::Value(std::move(cursor)));
  }
  return base::json::write_compact(base::json::Value(std::move(object)));
}

}  // namespace fenra::engine::audit
