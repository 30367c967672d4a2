#pragma once

// SqliteDirectory: the SQLite store seen as a FederationDirectory. It holds the opened backend
// (the writer behind its mutex and the reader pool) and answers each operation it carries by
// running that operation's statements on the connection the operation's kind calls for: reads
// on a borrowed reader (on the writer when the store has no readers), writes on the writer, one
// transaction per write. Operations it does not carry yet answer through NotCarriedDirectory.
//
// Threads: every operation is const and may be called from any thread at once; the backend's
// writer mutex and reader pool are the only shared state the operations touch.
//
// The operations it carries are declared from the operation table's sqlite column
// (generated/directory_operations.inc). Each area has a fragment beside the file that defines
// it, saying what its operations do and declaring the area's own members.

#include <memory>

#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "fenra/store/sqlite/open.hpp"

namespace fenra::store::sqlite {

class SqliteDirectory final : public federation::NotCarriedDirectory {
 public:
  explicit SqliteDirectory(std::shared_ptr<SqliteBackend> backend);

  const std::shared_ptr<SqliteBackend>& backend() const noexcept { return backend_; }

#include "fenra/store/sqlite/generated/directory_operations.inc"

#include "fenra/store/sqlite/directory/frame.inc"
#include "fenra/store/sqlite/directory/keys.inc"
#include "fenra/store/sqlite/directory/key_writes.inc"
#include "fenra/store/sqlite/directory/attestations.inc"
#include "fenra/store/sqlite/directory/groups.inc"
#include "fenra/store/sqlite/directory/occurrences.inc"
#include "fenra/store/sqlite/directory/sync.inc"
#include "fenra/store/sqlite/directory/wire_lookup.inc"
#include "fenra/store/sqlite/directory/mesh_entry.inc"
#include "fenra/store/sqlite/directory/communities_cells.inc"
#include "fenra/store/sqlite/directory/partners.inc"
#include "fenra/store/sqlite/directory/accord_evidence.inc"
#include "fenra/store/sqlite/directory/group_versions.inc"
#include "fenra/store/sqlite/directory/lineage_cosigns.inc"
#include "fenra/store/sqlite/directory/accord_store.inc"
#include "fenra/store/sqlite/directory/withdrawals.inc"

 private:
  std::shared_ptr<SqliteBackend> backend_;
#include "fenra/store/sqlite/directory/frame_members.inc"
};

}  // namespace fenra::store::sqlite
