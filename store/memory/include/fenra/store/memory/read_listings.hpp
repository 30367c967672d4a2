#pragma once

// The bulk listings of the read API on the memory store: attestations under an
// AttestationFilter, the attestations about one subject key, key records and revocations. They
// answer what the SQLite and PostgreSQL listings answer for the same rows: the same selection,
// newest first by (instant, id as bytes), the same keyset cursor, a next cursor exactly when
// the page holds `limit` items, and the same refusals in the same order ("limit must be in [1,
// 10000], got {limit}", then "{Cursor} version {version} unsupported; v1 only").
//
// Threads: each listing selects under one hold of the backend lock, so a page is one state;
// sorting and paging happen after it is released. Any caller thread; nothing is written.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"

namespace fenra::store::memory {

class MemoryBackend;

// The filter's rows that `scope` may see, the filter's lifecycle hiding retracted ones.
read_query::AttestationListPage list_attestations(
    const MemoryBackend& backend, const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);
// Every row whose attested_key_id is `target_key_id` that `scope` may see, retired ones too.
read_query::AttestationListPage list_attestations_for(
    const MemoryBackend& backend, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);
// Directory entries without cohort columns: no caller narrows them.
read_query::FederationKeyListPage list_federation_keys(
    const MemoryBackend& backend, const read_query::FederationKeyFilter& filter,
    const std::optional<read_query::FederationKeyCursor>& cursor, std::int64_t limit);
read_query::RevocationListPage list_revocations(
    const MemoryBackend& backend, const read_query::RevocationFilter& filter,
    const std::optional<read_query::RevocationCursor>& cursor, std::int64_t limit);

}  // namespace fenra::store::memory
