// Community DEK key states: the read of one epoch's state and the guarded transition. Every
// guard of a transition (not destroyed, not the current epoch unless enabling, no live binding
// for a destroy) is evaluated inside its one UPDATE, on the writer in one transaction, so no
// binding or rotation can come between the check and the change; a destroy clears the wrap and
// deletes the epoch's member grants together or does neither. A refused transition is diagnosed
// afterwards by plain reads, which report what they find.

#include <string>

#include "fenra/federation/community_dek/key_states.hpp"
#include "blob/dek_values.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/community_keys.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kDestroy =
    "UPDATE federation_community_dek SET key_state = 'destroyed', wrapped_dek = NULL WHERE "
    "community_key_id = ?1 AND minter_key_id = ?2 AND epoch = ?3 AND key_state <> 'destroyed' AND "
    "epoch <> COALESCE((SELECT epoch FROM federation_community_dek_epoch WHERE community_key_id = "
    "?1 AND minter_key_id = ?2), 0) AND NOT EXISTS ( SELECT 1 FROM federation_community_blob_epoch "
    "WHERE community_key_id = ?1 AND minter_key_id = ?2 AND epoch = ?3 AND evicted_at IS NULL)";
constexpr std::string_view kDeleteMemberGrants =
    "DELETE FROM federation_community_dek_member_grants WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3";
constexpr std::string_view kSetState =
    "UPDATE federation_community_dek SET key_state = ?4 WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2 AND epoch = ?3 AND key_state <> 'destroyed' AND (?5 OR epoch <> "
    "COALESCE((SELECT epoch FROM federation_community_dek_epoch WHERE community_key_id = ?1 AND "
    "minter_key_id = ?2), 0))";

}  // namespace

std::optional<federation::CommunityDekKeyState> SqliteBlobStorage::community_dek_key_state(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  const std::optional<std::string> state =
      read_operation(ReadKind::kRows, "community_dek_key_state", [&](Connection& connection) {
        return sqlite::community_dek_key_state(connection, community_key_id, minter_key_id,
                                               bound_epoch(epoch));
      });
  if (!state) return std::nullopt;
  return parse_community_dek_key_state(*state);
}

void SqliteBlobStorage::community_dek_set_key_state(std::string_view community_key_id,
                                                    std::string_view minter_key_id,
                                                    std::uint64_t epoch,
                                                    federation::CommunityDekKeyState target) const {
  const bool destroy = target == federation::CommunityDekKeyState::Destroyed;
  const bool allow_current = target == federation::CommunityDekKeyState::Enabled;
  const std::int64_t bound = bound_epoch(epoch);

  const bool changed = write_operation("community_dek_set_key_state", [&](Connection& writer) {
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    {
      Statement update =
          prepare_with_parameters(writer, destroy ? kDestroy : kSetState, destroy ? 3 : 5);
      update.bind(1, community_key_id).bind(2, minter_key_id).bind(3, bound);
      if (!destroy) {
        update.bind(4, key_state_text(target)).bind(5, std::int64_t{allow_current ? 1 : 0});
      }
      update.run();
    }
    if (writer.changes() == 0) return false;  // the guard rolls the transaction back
    if (destroy) {
      Statement remove = prepare_with_parameters(writer, kDeleteMemberGrants, 3);
      remove.bind(1, community_key_id).bind(2, minter_key_id).bind(3, bound);
      remove.run();
    }
    transaction.commit();
    return true;
  });
  if (changed) return;
  // Unchanged: say why, from what the store holds now.
  federation::community_dek::refuse_unchanged_key_state_move(*this, community_key_id,
                                                             minter_key_id, epoch, target);
}

}  // namespace fenra::store::sqlite
