#pragma once

// The audit entry's rules, written once for every backend: its JSON form, the two canonical
// byte strings (the one whose SHA-256 is entry_hash, and the one the actor signs), the hash and
// signature checks.
//
// Canonical bytes: the entry's JSON value written by the escaped canonical writer (sorted
// keys, ASCII only, number texts kept), the top-level "signature" member left out. The hash
// bytes hold "entry_hash" with the empty string; the signing bytes hold its real base64, so a
// signature covers the hash and through it every earlier link.
//
// Threads: pure functions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::engine::audit {

using store::AuditEntry;
using store::AuditError;

// The twelve members in field order: hashes as padded standard base64, recorded_at as RFC 3339
// UTC with 0, 3, 6 or 9 fraction digits, sequence_number an integer, payload as it is.
base::json::Value audit_entry_value(const AuditEntry& entry);
// Compact JSON text of audit_entry_value.
std::string write_audit_entry(const AuditEntry& entry);
// All twelve members required, a repeated member refused, others skipped; hashes decoded
// without a length check; recorded_at read with any offset. Throws base::json::ParseError.
AuditEntry read_audit_entry(std::string_view json);

// The bytes entry_hash is the SHA-256 of (entry_hash and signature emptied first).
std::string entry_hash_bytes(const AuditEntry& entry);
// The bytes the signature covers: the entry with its real entry_hash, signature left out.
std::string entry_signing_bytes(const AuditEntry& entry);
std::array<std::uint8_t, 32> compute_entry_hash(const AuditEntry& entry);

// Returns when `signature` is a valid Ed25519 signature of the signing bytes under the key in
// actor_id; throws AuditError (signature "signature missing", invalid argument "actor_id
// missing", signature with the verifier's text) otherwise.
void verify_entry_signature(const AuditEntry& entry);

// The entry id as a UUID in hyphenated lower case; invalid argument "entry_id parse: ...".
std::string parse_entry_id_uuid(std::string_view entry_id);

}  // namespace fenra::engine::audit
