#pragma once

// The SQLite side of the audit chain, its Merkle log and the trust-grant projection: every
// statement runs on the backend's writer connection under its mutex (chain walks and Merkle
// reads included), so they are serialized with every other write of the store.

#include <memory>
#include <string_view>

#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

std::shared_ptr<store::AuditRows> make_audit_rows(std::shared_ptr<SqliteBackend> backend);

// A SQLite failure as an audit error: any constraint violation is a conflict, everything else
// backend; the message is "{context}: {sqlite error}".
store::AuditError audit_sqlite_error(std::string_view context, const SqliteError& error);

// One row of federation_trust_grants, its twelve columns read by name from `statement`.
// Throws SqliteError for a column of the wrong storage type and AuditError (backend) for a
// value that does not decode ("decode grant_id: ...", "unknown purpose: ...", "datetime
// parse: ...").
store::TrustGrantRow read_trust_grant_row(const Statement& statement);

}  // namespace fenra::store::sqlite
