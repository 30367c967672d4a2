#pragma once

// Whether a founder seat of a trust-root community counts as conferred by the accord at an
// instant. It counts when the key is a seat of the accord family, or a human key on which the
// accord conferred the steward role and whose steward role no standing withdrawal took away; and
// in both cases when the key has not revoked its own membership of the community after `since`
// and at or before the instant judged.
//
// Historical mode (`as_of` given) judges that instant alone and never touches the memo's bound.
// Live mode judges the memo's `now` and lowers its `next_change` by every later instant at which
// an input is known to change: the key's node-bearing boundary, the accord family's change
// instants (read once per memo) and the key's self-revocations.
//
// Reads only, one at a time; the answers it shares go through the memo. A "no" is no error:
// each caller turns it into its own refusal. Threads: the caller's.

#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"

namespace fenra::federation::founders {

bool is_accord_conferred_steward(ChainCheckMemo& memo, const FederationDirectory& directory,
                                 std::string_view community_key_id, std::string_view key_id,
                                 const std::optional<base::Instant>& as_of,
                                 const base::Instant& since);

// The memoized accord steward test of a human key: the record claims "steward" and its scrubs
// verify against the memo's seats. No record answers false and is not kept.
bool is_accord_steward_key(ChainCheckMemo& memo, const FederationDirectory& directory,
                           std::string_view key_id);

}  // namespace fenra::federation::founders
