/*
 * Holds the parts of audit storage that do not depend on one database: error texts and codes,
 * purpose words, the WHERE text of the list queries, and the conversion of timestamps and UUIDs.
 * The two query builders append each value to a parameter list and put only a placeholder in the
 * SQL, so text and parameters must be passed on together. The backend supplies the placeholder
 * syntax through a callback.
 */
#include "fenra/store/common/audit/audit_rows.hpp"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace fenra::store {

namespace {

// The prefix heads the error text and the code is its machine-readable name; one table keeps the
// two in step for each kind.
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

// Position is the numeric value of TrustPurpose, in both directions, so reordering either side
// changes what stored words mean.
constexpr std::array<std::string_view, 4> kPurposeWords = {"technical", "deferral", "contribution",
                                                           "service"};

}  // namespace

// The base is initialised first and copies the message into the prefixed text; only then is the
// message moved into detail_. For list_trust_grants below, the base gets "not implemented:
// list_trust_grants on this backend" and detail_ the part after the prefix.
AuditError::AuditError(Kind kind, std::string message)
    : base::Error(std::string(prefix(kind)) + message), kind_(kind), detail_(std::move(message)) {}

// The kind indexes the table without a bounds check, so a new kind needs its own row there.
std::string_view AuditError::code() const noexcept {
  return kKinds[static_cast<std::size_t>(kind_)].code;
}

std::string_view AuditError::prefix(Kind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].prefix;
}

std::string_view purpose_word(TrustPurpose purpose) noexcept {
  return kPurposeWords[static_cast<std::size_t>(purpose)];
}

// The match is exact, including case; an unknown word gives no value instead of an error.
std::optional<TrustPurpose> parse_purpose(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kPurposeWords.size(); ++i) {
    if (kPurposeWords[i] == word) return static_cast<TrustPurpose>(i);
  }
  return std::nullopt;
}

}  // namespace fenra::store

namespace fenra::store {

// Returns bare conditions without the WHERE keyword. The tenant condition is added
// unconditionally, so the result is never empty and no list runs across tenants.
std::string audit_list_where(const AuditFilter& filter, const std::optional<AuditCursor>& cursor,
                             const std::function<std::string(std::size_t)>& placeholder,
                             std::vector<AuditListParam>& params) {
  std::string where;
  // The parameter is pushed before its placeholder is asked for, so numbering starts at 1 for an
  // empty list and continues after any entries the caller already put in.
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
  // Both time bounds are inclusive.
  if (filter.recorded_after) add("recorded_at >= " + instant(*filter.recorded_after));
  if (filter.recorded_before) add("recorded_at <= " + instant(*filter.recorded_before));
  if (cursor) {
    // Bound in separate statements because C++ leaves the evaluation order of operands of + open;
    // the timestamp must be pushed before the id to match their order in the SQL.
    const std::string ts = instant(cursor->last_ts);
    const std::string id = text(cursor->last_id);
    // The pair comparison continues after the last row of a page sorted newest first: entries with
    // the same recorded_at are split by entry_id, and the cursor's own row is left out.
    add("(recorded_at, entry_id) < (" + ts + ", " + id + ")");
  }
  return where;
}

// Prints exactly six fractional digits, cutting off anything finer. With nanos 1234567 the
// division gives 1234, which is padded to "001234". Nanos must stay below one second, or the
// padding length would wrap around.
std::string micros_text(base::Instant instant) {
  std::string whole = base::format_rfc3339(base::Instant{instant.seconds, 0});
  whole.pop_back();  // the 'Z'
  std::string micros = std::to_string(instant.nanos / 1000);
  return whole + "." + std::string(6 - micros.size(), '0') + micros + "Z";
}

// Text with a 'T' is parsed as it stands. Other text is read as UTC: "2024-01-02 03:04:05" becomes
// "2024-01-02T03:04:05+00:00" before parsing.
base::Instant parse_datetime_column(std::string_view text) {
  if (text.find('T') != std::string_view::npos) return base::parse_rfc3339(text);
  std::string rewritten(text);
  if (const auto blank = rewritten.find(' '); blank != std::string::npos) rewritten[blank] = 'T';
  rewritten += "+00:00";
  return base::parse_rfc3339(rewritten);
}

}  // namespace fenra::store

namespace fenra::store {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string found_at(char c, std::size_t position) {
  return "invalid character: found `" + std::string(1, c) + "` at " + std::to_string(position);
}

// The 32 digits of the hyphenated form, which starts at `offset` (1-based positions in the
// messages count from the start of the whole text). Group count, then each group's length,
// then each character is checked.
std::string hyphenated_digits(std::string_view body, std::size_t offset) {
  constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};
  std::vector<std::string_view> groups;
  std::size_t begin = 0;
  // The index runs one past the last character so that the final group, which has no hyphen after
  // it, is closed as well.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      groups.push_back(body.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (groups.size() != kGroupLengths.size()) {
    throw base::Error("invalid group count: expected 5, found " + std::to_string(groups.size()));
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].size() != kGroupLengths[g]) {
      throw base::Error("invalid group length in group " + std::to_string(g) + ": expected " +
                        std::to_string(kGroupLengths[g]) + ", found " +
                        std::to_string(groups[g].size()));
    }
  }
  std::string digits;
  // Positions are reported against the whole input: with offset 1 for the braced form, a bad first
  // digit is found at 2; with offset 9 for the URN form, at 10.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') continue;
    if (!is_hex_digit(body[i])) throw base::Error(found_at(body[i], offset + i + 1));
    digits.push_back(body[i]);
  }
  return digits;
}

}  // namespace

// Whatever form and letter case comes in, the result is lower-case and hyphenated, so equal UUIDs
// also compare equal as text. Malformed input throws base::Error.
std::string canonical_uuid(std::string_view text) {
  // The simple form (32 digits), the hyphenated form (36), that form in braces (38) and that
  // form after "urn:uuid:" (45); the length picks the form.
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string digits;
  switch (text.size()) {
    case 32:
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_hex_digit(text[i])) throw base::Error(found_at(text[i], i + 1));
      }
      digits = text;
      break;
    case 36:
      digits = hyphenated_digits(text, 0);
      break;
    case 38:
      if (text.front() != '{') throw base::Error(found_at(text.front(), 1));
      if (text.back() != '}') throw base::Error(found_at(text.back(), 38));
      digits = hyphenated_digits(text.substr(1, 36), 1);
      break;
    case 45:
      // The prefix is matched without regard to case, so "URN:UUID:" passes too.
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) {
          throw base::Error(found_at(text[i], i + 1));
        }
      }
      digits = hyphenated_digits(text.substr(kUrn.size()), kUrn.size());
      break;
    default:
      throw base::Error("invalid length: found " + std::to_string(text.size()));
  }
  std::string out;
  // A hyphen goes in before digits 8, 12, 16 and 20 (counted from 0), which yields groups of 8, 4,
  // 4, 4 and 12.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  return out;
}

// Unlike audit_list_where, this text brings its own leading " WHERE ", and it is empty when no
// filter is set and both revoked and expired grants are included.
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
    // With now_text the caller's clock is bound as a parameter, otherwise the database's NOW()
    // decides. A grant expiring exactly at that moment already counts as expired, and one without
    // expires_at does not expire.
    add(now_text ? "(expires_at IS NULL OR expires_at > " + bind(*now_text) + ")"
                 : std::string("(expires_at IS NULL OR expires_at > NOW())"));
  }
  return where;
}

std::vector<TrustGrantRow> AuditRows::list_trust_grants(const TrustGrantFilter&, base::Instant) {
  throw AuditError(AuditError::Kind::NotImplemented, "list_trust_grants on this backend");
}

}  // namespace fenra::store
