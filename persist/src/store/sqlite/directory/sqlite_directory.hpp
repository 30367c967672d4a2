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
// The operations are declared by area, one fragment per area, beside the file that defines
// them.

#include <memory>

#include "federation/generated/not_carried_directory.hpp"
#include "store/sqlite/open.hpp"

namespace fenra::persist::store::sqlite {

class SqliteDirectory final : public federation::NotCarriedDirectory {
 public:
  explicit SqliteDirectory(std::shared_ptr<SqliteBackend> backend);

  const std::shared_ptr<SqliteBackend>& backend() const noexcept { return backend_; }

#include "store/sqlite/directory/frame.inc"
#include "store/sqlite/directory/keys.inc"
#include "store/sqlite/directory/key_writes.inc"
#include "store/sqlite/directory/attestations.inc"
#include "store/sqlite/directory/groups.inc"
#include "store/sqlite/directory/occurrences.inc"
#include "store/sqlite/directory/sync.inc"
#include "store/sqlite/directory/wire_lookup.inc"
#include "store/sqlite/directory/mesh_entry.inc"
#include "store/sqlite/directory/communities_cells.inc"
#include "store/sqlite/directory/partners.inc"
#include "store/sqlite/directory/accord_evidence.inc"
#include "store/sqlite/directory/group_versions.inc"
#include "store/sqlite/directory/lineage_cosigns.inc"
#include "store/sqlite/directory/accord_store.inc"
#include "store/sqlite/directory/withdrawals.inc"

 private:
  std::shared_ptr<SqliteBackend> backend_;
#include "store/sqlite/directory/frame_members.inc"
};

}  // namespace fenra::persist::store::sqlite
