/*
 * Turns trust grants between structs, JSON and store rows. project_trust_grant is the path from an
 * audit entry to the grant table: it decodes the entry's payload, refuses a self-grant, fills a
 * row from payload and entry, and upserts it. The remaining functions encode a payload, write
 * stored rows as JSON and read a filter.
 */
#include "fenra/engine/audit/trust_grant.hpp"

#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::engine::audit {

base::json::Value trust_grant_payload_value(const TrustGrantPayload& payload) {
  base::json::Object object;
  object.push_back("grantee_key", payload.grantee_key);
  object.push_back("purpose", std::string(store::purpose_word(payload.purpose)));
  object.push_back("scope", payload.scope);
  // A grant without expiry omits the member, and decoding reads the omission back as no expiry.
  if (payload.expires_at) object.push_back("expires_at", base::format_rfc3339(*payload.expires_at));
  object.push_back("rationale", payload.rationale);
  return base::json::Value(std::move(object));
}

// Accepts an object or an array of five items. Unknown members of an object are ignored, repeats
// are refused, and all members but expires_at are required.
TrustGrantPayload decode_trust_grant_payload(const base::json::Value& value) {
  constexpr std::string_view kExpected = "struct TrustGrantPayload";
  if (value.is_array()) {
    // The array form: every member by position, expires_at included (it may hold null).
    constexpr std::string_view kNames[] = {"grantee_key", "purpose", "scope", "expires_at",
                                           "rationale"};
    const auto& items = value.as_array();
    if (items.size() < std::size(kNames)) {
      throw base::Error("invalid length " + std::to_string(items.size()) + ", expected " +
                        std::string(kExpected) + " with 5 elements");
    }
    if (items.size() > std::size(kNames)) {
      throw base::Error("invalid length " + std::to_string(items.size()) +
                        ", expected fewer elements in array");
    }
    // The items are given their names and decoded again as an object, so both forms share one set
    // of checks. The second call gets an object, so the recursion ends there.
    base::json::Object named;
    for (std::size_t i = 0; i < items.size(); ++i) named.push_back(std::string(kNames[i]), items[i]);
    return decode_trust_grant_payload(base::json::Value(std::move(named)));
  }
  if (!value.is_object()) throw codecs::detail::ValueSource(value).invalid_type(kExpected);
  TrustGrantPayload payload;
  std::set<std::string, std::less<>> seen;
  auto text = [](const base::json::Value& v, std::string_view key) {
    if (!v.is_string())
      throw base::Error("invalid type for `" + std::string(key) + "`, expected a string");
    return v.as_string();
  };
  for (const auto& [key, member] : value.as_object().members()) {
    if (key != "grantee_key" && key != "purpose" && key != "scope" && key != "expires_at" &&
        key != "rationale") {
      continue;
    }
    if (!seen.insert(key).second) throw base::Error("duplicate field `" + key + "`");
    if (key == "grantee_key") {
      payload.grantee_key = text(member, key);
    } else if (key == "purpose") {
      const std::string word = text(member, key);
      const auto purpose = store::parse_purpose(word);
      if (!purpose) {
        throw base::Error("unknown variant `" + word +
                          "`, expected one of `technical`, `deferral`, `contribution`, `service`");
      }
      payload.purpose = *purpose;
    } else if (key == "scope") {
      payload.scope = text(member, key);
    } else if (key == "expires_at") {
      // An explicit null counts as no expiry, just like leaving the member out. The positional
      // form needs this, as it cannot skip an item.
      if (!member.is_null()) payload.expires_at = base::parse_rfc3339(text(member, key));
    } else {
      payload.rationale = text(member, key);
    }
  }
  // expires_at is left out of this list on purpose of being optional; the first absent name in
  // this order is the one reported.
  for (std::string_view key : {"grantee_key", "purpose", "scope", "rationale"}) {
    if (!seen.contains(key)) throw base::Error("missing field `" + std::string(key) + "`");
  }
  return payload;
}

// Both refusals are thrown before the upsert, so a rejected entry writes no row.
void project_trust_grant(store::AuditRows& rows, const store::AuditEntry& entry,
                         base::Instant now) {
  TrustGrantPayload payload;
  try {
    payload = decode_trust_grant_payload(entry.payload);
  } catch (const base::Error& error) {
    throw store::AuditError::trust_grant(std::string("payload deserialize: ") + error.what());
  }
  // The actor of the entry is the granter; the payload names only the grantee. The comparison is
  // on the exact text.
  if (entry.actor_id == payload.grantee_key) {
    throw store::AuditError::trust_grant("self-grant rejected (granter == grantee)");
  }
  store::TrustGrantWrite row;
  row.grantee_key = payload.grantee_key;
  row.granter_key = entry.actor_id;
  row.purpose = payload.purpose;
  row.scope = payload.scope;
  row.granted_at = entry.recorded_at;
  row.expires_at = payload.expires_at;
  // A grant already past its expiry is still stored, but marked as revoked at once by its granter.
  // The bound is inclusive: with now at 12:00:00, an expiry of 12:00:00 is revoked and one of
  // 12:00:01 is not.
  if (payload.expires_at && *payload.expires_at <= now) {
    row.revoked_at = now;
    row.revoked_by = entry.actor_id;
  }
  // These fields tie the row to the audit entry it came from, by sequence number and hash.
  row.chain_event_id = entry.sequence_number;
  row.chain_event_hash = entry.entry_hash;
  row.tenant_id = entry.tenant_id;
  rows.upsert_trust_grant(row);
}

// Members appear in the order they are pushed, as nothing here sorts them. The event hash goes out
// as base64 text.
std::string write_trust_grant_row(const TrustGrantRow& row) {
  base::json::Object object;
  object.push_back("grant_id", row.grant_id);
  object.push_back("grantee_key", row.grantee_key);
  object.push_back("granter_key", row.granter_key);
  object.push_back("purpose", std::string(store::purpose_word(row.purpose)));
  object.push_back("scope", row.scope);
  object.push_back("granted_at", base::format_rfc3339(row.granted_at));
  // An absent expiry, revocation or revoker is left out, never written as null.
  if (row.expires_at) object.push_back("expires_at", base::format_rfc3339(*row.expires_at));
  if (row.revoked_at) object.push_back("revoked_at", base::format_rfc3339(*row.revoked_at));
  if (row.revoked_by) object.push_back("revoked_by", *row.revoked_by);
  object.push_back("chain_event_id", row.chain_event_id);
  object.push_back("chain_event_hash", base::base64_encode(row.chain_event_hash));
  object.push_back("tenant_id", row.tenant_id);
  return base::json::write_compact(base::json::Value(std::move(object)));
}

std::string write_trust_grant_rows(const std::vector<TrustGrantRow>& rows) {
  std::string out = "[";
  for (const TrustGrantRow& row : rows) {
    // Only the opening bracket is there before the first row, so a size above 1 means that a row
    // precedes this one. No rows give "[]".
    if (out.size() > 1) out.push_back(',');
    out += write_trust_grant_row(row);
  }
  out.push_back(']');
  return out;
}

// The accepted members come from the field list of TrustGrantFilter, so a new filter member has to
// be added to that list.
TrustGrantFilter read_trust_grant_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<TrustGrantFilter>, false);
}

}  // namespace fenra::engine::audit
