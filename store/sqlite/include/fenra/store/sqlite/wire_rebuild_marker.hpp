#pragma once

// The rebuild-due reasons of the signed wire index in this store (the table a migration files
// them in); see fenra/store/common/wire_rebuild_marker.hpp for what the boot does with them.

#include "fenra/store/common/wire_rebuild_marker.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// Reads and deletes the reasons on `backend`, which must outlive the marker; errors are
// FederationError::backend "signed_wire_index_rebuild_due: {store message}".
WireRebuildMarker wire_rebuild_marker(SqliteBackend& backend);

}  // namespace fenra::store::sqlite
