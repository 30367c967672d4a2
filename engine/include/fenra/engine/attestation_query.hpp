#pragma once

// The engine's own attestation query: one page of the attestations of the engine's store that
// match an AttestationFilter and that the caller's scope may see, newest first by
// (asserted_at, attestation_id), with the keyset cursor of the next page. It runs the store's
// attestation listing (SQLite or PostgreSQL, as the engine runs) after refusing a window that
// the stored instants cannot order as it reads.
//
// Synchronous: a caller on the runtime reaches it through the blocking pool. Writes nothing.

#include <cstdint>
#include <optional>

#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"

namespace fenra::engine {

struct EngineParts;

// A filter without a window passes. The instants of asserted_at compare as text, so a bound in a
// year outside 1000..=9999 does not sort the way it reads: ReadError kInvalidArgument "window
// {start|end} bound has year {year}, outside the text-orderable range 1000..=9999. ..." (start
// tested first); a start not before its end is "window is empty or inverted: start {start} is
// not before end {end}; ...".
void check_attestation_window(const records::AttestationFilter& filter);

// check_attestation_window, then the store's listing; its ReadErrors pass unchanged ("limit must
// be in [1, 10000], got {limit}", the cursor's version, the statement's failures).
store::read_query::AttestationListPage query_attestations(
    const EngineParts& parts, const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const store::read_query::CallerScope& scope);

}  // namespace fenra::engine
