/*
 * Reads canonical and role withdrawals from text and renders them either as JSON text or as a
 * `json::Value`. The text and value writers of a type walk the same `fields` table, so a member
 * added there reaches both.
 */
#include "fenra/codecs/withdrawal.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::CanonicalWithdrawal;
using records::RoleWithdrawal;

CanonicalWithdrawal read_canonical_withdrawal_text(std::string_view text) {
  return detail::read_document(text, fields<CanonicalWithdrawal>, false);
}

RoleWithdrawal read_role_withdrawal_text(std::string_view text) {
  return detail::read_document(text, fields<RoleWithdrawal>, false);
}

void write_canonical_withdrawal(const CanonicalWithdrawal& withdrawal, std::string& out) {
  detail::write_record(fields<CanonicalWithdrawal>, withdrawal, out);
}

void write_role_withdrawal(const RoleWithdrawal& withdrawal, std::string& out) {
  detail::write_record(fields<RoleWithdrawal>, withdrawal, out);
}

// Returns a value tree instead of text, so it needs no output string.
json::Value canonical_withdrawal_value(const CanonicalWithdrawal& withdrawal) {
  return detail::record_value(fields<CanonicalWithdrawal>, withdrawal);
}

json::Value role_withdrawal_value(const RoleWithdrawal& withdrawal) {
  return detail::record_value(fields<RoleWithdrawal>, withdrawal);
}

}  // namespace fenra::codecs
