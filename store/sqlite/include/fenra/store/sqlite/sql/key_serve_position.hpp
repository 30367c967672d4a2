#pragma once

// Serve positions of federation_keys rows. A peer replicates key records in serve order after a
// cursor, so every new or rewritten row must be placed after every row already committed: the
// admission instant of a new row (admitted_at) and the rewrite instant of a changed one
// (mutated_at) are both allocated here, strictly later than the table's greatest position
// whenever the clock has not moved past it.
//
// A row's serve position is kKeyServePosition: the later of its admission (scrub_timestamp for
// a row admitted before admission instants were kept) and its last rewrite. The same expression
// orders the key feed and is indexed (federation_keys_serve_position).
//
// Threads: the connection's. The greatest position is read in the caller's transaction (or in
// autocommit), so two admissions that read it before either commits may receive the same
// position; a rewrite that allocates on the writer under the writer lock never ties.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

inline constexpr std::string_view kKeyServePosition =
    "MAX(COALESCE(admitted_at, scrub_timestamp), COALESCE(mutated_at, COALESCE(admitted_at, "
    "scrub_timestamp)))";

// The text form of instants in key rows: the stored instant text (RFC 3339 in UTC with the offset
// "+00:00" and 0, 3, 6 or 9 fractional digits, the fewest that show every non-zero digit).
std::string key_row_instant_text(base::Instant instant);

// The position after `greatest` (the table's greatest serve position as stored) by the rule of
// position_after: `now` when there is none, when it is not RFC 3339 text, or when it is earlier
// than `now`; otherwise `greatest` plus one microsecond.
base::Instant serve_position_after(const std::optional<std::string>& greatest, base::Instant now);

// The next serve position of federation_keys read on `connection` against the current time.
// Throws SqliteError.
base::Instant next_key_serve_position(Connection& connection);

// The same on a reader of `backend` (the writer when it has none). Throws FederationError
// (backend) "last serve position: {error}".
base::Instant next_key_serve_position(SqliteBackend& backend);

}  // namespace fenra::store::sqlite
