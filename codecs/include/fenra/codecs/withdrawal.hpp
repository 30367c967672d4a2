/*
 * Ties the two withdrawal records to the member tables that the shared codec templates walk, and
 * declares their readers and writers. A withdrawal comes in from a whole JSON document and goes
 * out either as text into a caller's buffer or as a JSON value. One table per record serves both
 * directions, so an edit to a table changes what is accepted and what is written together.
 */
#pragma once

// JSON forms of the withdrawal tombstones, as their row hashes read them: members in table
// order, `superseded_by` written as null when absent (the hash covers the null member).

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::codecs {

// The order of these entries is part of the hashed form: moving, renaming or dropping one changes
// the row hash of withdrawals already stored.
template <>
inline constexpr auto fields<records::CanonicalWithdrawal> = table<records::CanonicalWithdrawal>(
    "CanonicalWithdrawal", required("key_id", &records::CanonicalWithdrawal::key_id),
    required("withdrawn_at", &records::CanonicalWithdrawal::withdrawn_at),
    required("authority_decision_digest", &records::CanonicalWithdrawal::authority_decision_digest),
    optional_null("superseded_by", &records::CanonicalWithdrawal::superseded_by),
    required("persist_row_hash", &records::CanonicalWithdrawal::persist_row_hash));

// The same members as the canonical form with `role` put in front, so the two forms hash
// differently even for the same key and instant.
template <>
inline constexpr auto fields<records::RoleWithdrawal> = table<records::RoleWithdrawal>(
    "RoleWithdrawal", required("role", &records::RoleWithdrawal::role),
    required("key_id", &records::RoleWithdrawal::key_id),
    required("withdrawn_at", &records::RoleWithdrawal::withdrawn_at),
    required("authority_decision_digest", &records::RoleWithdrawal::authority_decision_digest),
    optional_null("superseded_by", &records::RoleWithdrawal::superseded_by),
    required("persist_row_hash", &records::RoleWithdrawal::persist_row_hash));

// Whole-document reads; throw json::ParseError.
records::CanonicalWithdrawal read_canonical_withdrawal_text(std::string_view text);
records::RoleWithdrawal read_role_withdrawal_text(std::string_view text);

void write_canonical_withdrawal(const records::CanonicalWithdrawal& withdrawal, std::string& out);
void write_role_withdrawal(const records::RoleWithdrawal& withdrawal, std::string& out);
base::json::Value canonical_withdrawal_value(const records::CanonicalWithdrawal& withdrawal);
base::json::Value role_withdrawal_value(const records::RoleWithdrawal& withdrawal);

}  // namespace fenra::codecs
