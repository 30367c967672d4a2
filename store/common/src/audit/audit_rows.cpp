#include "fenra/store/common/audit/audit_rows.hpp"

#include <array>
#include <cctype>

namespace fenra::store {

namespace {

struct KindText {
  std::string_view prefix;
  std::string_view code;
};

// Indexed by AuditError::Kind.
constexpr std::array<KindText, 10> kKinds = {{
    {"invalid argument: ", "audit_invalid_argument"},
    {"chain integrity: ", "audit_chain_integrity"},
    {"signature: ", "audit_signature"},
    {"conflict: ", "audit_conflict"},
    {"not found: ", "audit_not_found"},
    {"backend: ", "audit_backend"},
    {"not implemented: ", "audit_not_implemented"},
    {"internal: ", "audit_internal"},
    {"merkle: ", "audit_merkle"},
    {"trust_grant: ", "audit_trust_grant"},
}};

constexpr std::array<std::string_view, 4> kPurposeWords = {"technical", "deferral", "contribution",
                                                           "service"};

}  // namespace

AuditError::AuditError(Kind kind, std::string message)
    : base::Error(std::string(prefix(kind)) + message), kind_(kind), detail_(std::move(message)) {}

std::string_view AuditError::code() const noexcept {
  return kKinds[static_cast<std::size_t>(kind_)].code;
}

std::string_view AuditError::prefix(Kind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].prefix;
}

std::string_view purpose_word(TrustPurpose purpose) noexcept {
  return kPurposeWords[static_cast<std::size_t>(purpose)];
}

std::optional<TrustPurpose> parse_purpose(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kPurposeWords.size(); ++i) {
    if (kPurposeWords[i] == word) return static_cast<TrustPurpose>(i);
  }
  return std::nullopt;
}

}  // namespace fenra::store

namespace fenra::store {

std::string audit_list_where(const AuditFilter& filter, const std::optional<AuditCursor>& cursor,
                             const std::function<std::string(std::size_t)>& placeholder,
                             std::vector<AuditListParam>& params) {
  std::string where;
  auto bind = [&](AuditListParam param) {
    params.push_back(std::move(param));
    return placeholder(params.size());
  };
  auto text = [&](const std::string& value) {
    return bind(AuditListParam{AuditListParam::Kind::kText, value, {}, 0});
  };
  auto instant = [&](base::Instant value) {
    return bind(AuditListParam{AuditListParam::Kind::kInstant, {}, value, 0});
  };
  auto add = [&](const std::string& condition) {
    if (!where.empty()) where += " AND ";
    where += condition;
  };
  add("tenant_id = " + text(filter.tenant_id));
  if (filter.action_type) add("action_type = " + text(*filter.action_type));
  if (filter.actor_id) add("actor_id = " + text(*filter.actor_id));
  if (filter.subject_kind) add("subject_kind = " + text(*filter.subject_kind));
  if (filter.subject_id) add("subject_id = " + text(*filter.subject_id));
  if (filter.recorded_after) add("recorded_at >= " + instant(*filter.recorded_after));
  if (filter.recorded_before) add("recorded_at <= " + instant(*filter.recorded_before));
  if (cursor) {
    const std::string ts = instant(cursor->last_ts);
    const std::string id = text(cursor->last_id);
    add("(recorded_at, entry_id) < (" + ts + ", " + id + ")");
  }
  return where;
}

std::string micros_text(base::Instant instant) {
  std::string whole = base::format_rfc3339(base::Instant{instant.seconds, 0});
  whole.pop_back();  // the 'Z'
  std::string micros = std::to_string(instant.nanos / 1000);
  return whole + "." + std::string(6 - micros.size(), '0') + micros + "Z";
}

base::Instant parse_datetime_column(std::string_view text) {
  if (text.find('T') != std::string_view::npos) return base::parse_rfc3339(text);
  std::string rewritten(text);
  if (const auto blank = rewritten.find(' '); blank != std::string::npos) rewritten[blank] = 'T';
  rewritten += "+00:00";
  return base::parse_rfc3339(rewritten);
}

}  // namespace fenra::store

namespace fenra::store {

std::string canonical_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 9) {
    std::string head(body.substr(0, 9));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "urn:uuid:") body.remove_prefix(9);
  }
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (body[i] == '-')) {
        throw base::Error("invalid group separator at position " + std::to_string(i));
      }
      if (!dash_place) digits.push_back(body[i]);
    }
  } else if (body.size() == 32) {
    digits = body;
  } else {
    throw base::Error("invalid length: expected 32 or 36 characters, found " +
                      std::to_string(body.size()));
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      throw base::Error("invalid character: expected a hexadecimal digit, found `" +
                        std::string(1, digits[i]) + "`");
    }
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(c);
  }
  return out;
}

std::string trust_grant_list_where(const TrustGrantFilter& filter,
                                   const std::function<std::string(std::size_t)>& placeholder,
                                   const std::optional<std::string>& now_text,
                                   std::vector<std::string>& params) {
  std::string where;
  auto add = [&](const std::string& condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  auto bind = [&](std::string value) {
    params.push_back(std::move(value));
    return placeholder(params.size());
  };
  if (filter.grantee_key) add("grantee_key = " + bind(*filter.grantee_key));
  if (filter.granter_key) add("granter_key = " + bind(*filter.granter_key));
  if (filter.purpose) add("purpose = " + bind(std::string(purpose_word(*filter.purpose))));
  if (filter.scope_prefix) add("scope LIKE " + bind(*filter.scope_prefix + "%"));
  if (!filter.include_revoked) add("revoked_at IS NULL");
  if (!filter.include_expired) {
    add(now_text ? "(expires_at IS NULL OR expires_at > " + bind(*now_text) + ")"
                 : std::string("(expires_at IS NULL OR expires_at > NOW())"));
  }
  return where;
}

std::vector<TrustGrantRow> AuditRows::list_trust_grants(const TrustGrantFilter&, base::Instant) {
  throw AuditError(AuditError::Kind::NotImplemented, "list_trust_grants on this backend");
}

}  // namespace fenra::store
