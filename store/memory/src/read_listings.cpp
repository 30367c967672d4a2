// The read API's listings over the memory store's tables, in the terms of the relational
// stores' statements: the same row tests, the same order, the same page rule.

#include "fenra/store/memory/read_listings.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/federation/scores/score_reads.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"
#include "fenra/store/common/stored_key_digest.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

namespace {

namespace rq = read_query;

// The sort key of a listed item: its instant, then its id compared as bytes.
struct Key {
  base::Instant at;
  // Borrowed from the item, so a Key must not outlive it or be kept while the items are moved. The
  // comparisons below build their keys afresh each time.
  const std::string* id;
};

// Newest first; equal instants by id descending.
bool newer(const Key& a, const Key& b) {
  // For example (5, "b") comes before (5, "a"), and both come before (4, "z"). The id breaks ties,
  // so items with distinct ids have one fixed order.
  if (a.at != b.at) return b.at < a.at;
  return *b.id < *a.id;
}

// Strictly after the cursor's row in that order: older, or as old with a smaller id.
bool after(const Key& row, base::Instant last_at, const std::string& last_id) {
  // With the cursor at (5, "b"), the rows (5, "a") and (4, "z") follow it, while (5, "b") itself,
  // (5, "c") and (6, "a") do not.
  if (row.at != last_at) return row.at < last_at;
  return *row.id < last_id;
}

// Sorts `items`, keeps those after the cursor's key (when given) and at most `limit` of them;
// the next cursor names the last item of a full page.
template <typename Page, typename Item, typename KeyOf>
Page page_of(std::vector<Item> items, KeyOf&& key_of,
             const std::optional<std::pair<base::Instant, std::string>>& keyset,
             std::int64_t limit) {
  using Cursor = typename decltype(Page::next_cursor)::value_type;
  // The cursor is compared by value, so its row need not exist any more for the listing to
  // continue. Filtering first also leaves fewer items to sort.
  if (keyset) {
    std::erase_if(items, [&](const Item& item) {
      return !after(key_of(item), keyset->first, keyset->second);
    });
  }
  // This order must stay the one `after` tests; if the two differed, following the cursors would
  // skip or repeat rows.
  std::sort(items.begin(), items.end(),
            [&](const Item& a, const Item& b) { return newer(key_of(a), key_of(b)); });
  // Each caller passes the limit through check_listing_limit first; the cast would turn a negative
  // limit into a huge one.
  if (items.size() > static_cast<std::size_t>(limit)) items.resize(static_cast<std::size_t>(limit));
  Page page;
  page.items = std::move(items);
  // A full page gets a cursor even when nothing follows it: with limit 2 and exactly two rows
  // left, the cursor leads to an empty page, while a single row gives no cursor. The emptiness
  // test keeps back() from being called on an empty vector.
  if (!page.items.empty() && page.items.size() == static_cast<std::size_t>(limit)) {
    const Key last = key_of(page.items.back());
    page.next_cursor = rq::cursor_v1<Cursor>(last.at, *last.id);
  }
  return page;
}

// Takes the row by reference because the key points at its id; a by-value parameter would leave
// that pointer dangling.
Key attestation_key(const records::Attestation& a) { return {a.asserted_at, &a.attestation_id}; }

// The version is checked before the cursor's fields are used. No cursor gives no keyset, which
// page_of reads as the start of the listing.
std::optional<std::pair<base::Instant, std::string>> attestation_keyset(
    const std::optional<records::AttestationCursor>& cursor) {
  if (!cursor) return std::nullopt;
  rq::check_listing_cursor_version("AttestationCursor", cursor->version);
  return std::pair(cursor->last_asserted_at, cursor->last_attestation_id);
}

// Matches on the digest of the Ed25519 key, not on the key id, so one revocation marks each record
// that holds the same key. A key without a digest counts as not revoked, and the revocation's
// instant plays no part.
bool key_revoked(const MemoryState& state, const records::KeyRecord& key) {
  const std::optional<std::string> digest = stored_key_digest(key.pubkey_ed25519_base64);
  if (!digest) return false;
  return std::any_of(state.revocations.begin(), state.revocations.end(),
                     [&](const records::Revocation& r) {
                       return r.revoked_key_sha256_ed25519_raw == *digest;
                     });
}

// A live (not soft-removed) peer record of the key whose policy names `cohort` as its
// cohort_scope.
bool peer_in_cohort(const MemoryState& state, const std::string& key_id,
                    const std::string& cohort) {
  const auto peer = state.peer_records.find(key_id);
  if (peer == state.peer_records.end() || peer->second.removed_at) return false;
  const std::optional<base::json::Value>& policy = peer->second.policy_blob;
  // A policy that is absent, not an object, or without a string `cohort_scope` counts as no match,
  // not as an error.
  if (!policy || !policy->is_object()) return false;
  const base::json::Value* scope = policy->find("cohort_scope");
  return scope != nullptr && scope->is_string() && scope->as_string() == cohort;
}

// The filters that are set must all hold; an unset one lets every key through.
bool key_matches(const MemoryState& state, const records::KeyRecord& key,
                 const rq::FederationKeyFilter& filter) {
  // Asking for an agent hash also demands the type "agent", so a key of another type with an equal
  // identity_ref is left out.
  if (filter.agent_id_hash &&
      !(key.identity_type == "agent" && key.identity_ref == *filter.agent_id_hash)) {
    return false;
  }
  if (filter.algorithm && key.algorithm != *filter.algorithm) return false;
  // Compared as a truth value: `false` asks for the keys not revoked. With the filter unset, the
  // scan over the revocations is not run at all.
  if (filter.revoked && key_revoked(state, key) != *filter.revoked) return false;
  if (filter.pqc_completed && key.pqc_completed_at.has_value() != *filter.pqc_completed) {
    return false;
  }
  if (filter.cohort_scope && !peer_in_cohort(state, key.key_id, *filter.cohort_scope)) {
    return false;
  }
  return true;
}

bool revocation_matches(const MemoryState& state, const records::Revocation& revocation,
                        const rq::RevocationFilter& filter) {
  if (filter.revoked_key_id) {
    // Named by id, or by the digest of the key record with that id (none without one).
    bool named = revocation.revoked_key_id == *filter.revoked_key_id;
    // The digest is looked up only when the ids differ. For filter "k1", a revocation that names
    // "k2" still matches if its digest is that of the key stored under "k1".
    if (!named) {
      const auto key = state.key_records.find(*filter.revoked_key_id);
      if (key != state.key_records.end()) {
        const std::optional<std::string> digest =
            stored_key_digest(key->second.pubkey_ed25519_base64);
        named = digest && revocation.revoked_key_sha256_ed25519_raw == *digest;
      }
    }
    if (!named) return false;
  }
  if (filter.revoking_key_id && revocation.revoking_key_id != *filter.revoking_key_id) {
    return false;
  }
  if (filter.pqc_completed && revocation.pqc_completed_at.has_value() != *filter.pqc_completed) {
    return false;
  }
  return true;
}

}  // namespace

rq::AttestationListPage list_attestations(const MemoryBackend& backend,
                                          const records::AttestationFilter& filter,
                                          const std::optional<records::AttestationCursor>& cursor,
                                          std::int64_t limit, const rq::CallerScope& scope) {
  rq::check_listing_limit(limit);
  const auto keyset = attestation_keyset(cursor);
  const std::vector<std::string_view> hiding =
      federation::scores::hiding_types(filter.lifecycle);
  // Copies are taken in one hold, so the rows and the retractions tested against them come from
  // the same state; sorting and paging then work on the copies, outside it.
  std::vector<records::Attestation> rows = backend.with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    for (const records::Attestation& row : state.attestations) {
      if (!rq::listing_row_matches(row, filter, scope,
                                   federation::rules::attestation_subject_keys(row))) {
        continue;
      }
      // Searches the whole table, not only the rows that match the filter, so a retracting row
      // hides its target even when the listing itself would leave it out. This is a full pass for
      // each matching row, hence it runs after the cheaper row test and only when some type hides.
      if (!hiding.empty() &&
          std::any_of(state.attestations.begin(), state.attestations.end(),
                      [&](const records::Attestation& other) {
                        return federation::scores::retracts(other, row, hiding);
                      })) {
        continue;
      }
      kept.push_back(row);
    }
    return kept;
  });
  return page_of<rq::AttestationListPage>(std::move(rows), attestation_key, keyset, limit);
}

rq::AttestationListPage list_attestations_for(
    const MemoryBackend& backend, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const rq::CallerScope& scope) {
  rq::check_listing_limit(limit);
  const auto keyset = attestation_keyset(cursor);
  // Only the two gates apply: every tier, no lifecycle.
  records::AttestationFilter gates_only;
  gates_only.tier = records::TierFilter::Any;
  std::vector<records::Attestation> rows = backend.with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    for (const records::Attestation& row : state.attestations) {
      // The plain string comparison goes first, so subject keys are worked out only for rows about
      // the target.
      if (row.attested_key_id != target_key_id) continue;
      if (!rq::listing_row_matches(row, gates_only, scope,
                                   federation::rules::attestation_subject_keys(row))) {
        continue;
      }
      kept.push_back(row);
    }
    return kept;
  });
  return page_of<rq::AttestationListPage>(std::move(rows), attestation_key, keyset, limit);
}

rq::FederationKeyListPage list_federation_keys(
    const MemoryBackend& backend, const rq::FederationKeyFilter& filter,
    const std::optional<rq::FederationKeyCursor>& cursor, std::int64_t limit) {
  rq::check_listing_limit(limit);
  std::optional<std::pair<base::Instant, std::string>> keyset;
  if (cursor) {
    rq::check_listing_cursor_version("FederationKeyCursor", cursor->version);
    // The pair must hold the same fields as the Key built below, valid_from and then key id, or
    // the cursor would cut the listing at the wrong place.
    keyset.emplace(cursor->last_valid_from, cursor->last_key_id);
  }
  std::vector<records::KeyRecord> keys = backend.with_state([&](const MemoryState& state) {
    std::vector<records::KeyRecord> kept;
    // The order in which the table is walked does not matter, since page_of sorts the copies.
    for (const auto& [key_id, key] : state.key_records) {
      if (key_matches(state, key, filter)) kept.push_back(key);
    }
    return kept;
  });
  return page_of<rq::FederationKeyListPage>(
      std::move(keys), [](const records::KeyRecord& k) { return Key{k.valid_from, &k.key_id}; },
      keyset, limit);
}

rq::RevocationListPage list_revocations(const MemoryBackend& backend,
                                        const rq::RevocationFilter& filter,
                                        const std::optional<rq::RevocationCursor>& cursor,
                                        std::int64_t limit) {
  rq::check_listing_limit(limit);
  std::optional<std::pair<base::Instant, std::string>> keyset;
  if (cursor) {
    rq::check_listing_cursor_version("RevocationCursor", cursor->version);
    keyset.emplace(cursor->last_revoked_at, cursor->last_revocation_id);
  }
  // The state is passed on to the row test because a filter by revoked key id may need the key
  // records as well, and both tables must be read in the same hold.
  std::vector<records::Revocation> revocations =
      backend.with_state([&](const MemoryState& state) {
        std::vector<records::Revocation> kept;
        for (const records::Revocation& r : state.revocations) {
          if (revocation_matches(state, r, filter)) kept.push_back(r);
        }
        return kept;
      });
  // Ordered by the instant of revocation, the same field the cursor carries as last_revoked_at.
  return page_of<rq::RevocationListPage>(
      std::move(revocations),
      [](const records::Revocation& r) { return Key{r.revoked_at, &r.revocation_id}; }, keyset,
      limit);
}

}  // namespace fenra::store::memory
