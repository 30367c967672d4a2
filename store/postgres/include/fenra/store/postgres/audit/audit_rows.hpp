#pragma once

// The PostgreSQL side of the audit chain, its Merkle log and the trust-grant projection. Each
// operation takes one pooled client for its run; recording locks the tenant's tail row FOR
// UPDATE for the length of its transaction.

#include <memory>
#include <string_view>

#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

std::shared_ptr<store::AuditRows> make_audit_rows(std::shared_ptr<PostgresBackend> backend);

// SQLSTATE 23505: conflict "{context}: {error}"; 23514: invalid argument "{context} CHECK:
// {error}"; anything else backend "{context}: {error}".
store::AuditError audit_pg_error(std::string_view context, const PgError& error);

// One row of fenralens.federation_trust_grants, columns read by name. Throws AuditError
// (backend): "decode {column}: ...", "unknown purpose: {word}".
store::TrustGrantRow trust_grant_from_row(const PgResult& result, int row);

}  // namespace fenra::store::postgres
