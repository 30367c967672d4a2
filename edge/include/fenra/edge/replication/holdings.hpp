#pragma once

// Holdings advertisement: the content hashes of the rows this node holds, kind by kind.
//
// A holdings drain pages one kind's served rows out of the directory and hands each page to
// advertise_since, which selects the rows that may be advertised (by the drain's audience mask,
// else by the kind's key filter), writes each selected row's hashed record in its wire form,
// and appends every digest not yet in the drain's seen set, with the row's advertise time, to
// the drain's holdings list. A row whose wire bytes cannot be produced gets no entry: it is
// logged and counted, and will not replicate from this node; the rest of the page goes on.
//
// The hashed record per kind (the wrapper for the signed kinds; the bare row for organizations
// and org memberships; SignedKeyRecord{record} for a served key row), its advertise time and
// its filter rule are fixed per overload below; `admitted_at` of a served row never enters the
// hash.
//
// Threads: the drain's. No lock of its own; list and seen set are borrowed for the call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::edge {
struct EdgeMetrics;
}

namespace fenra::edge::replication {


struct HoldingEntry {
  ContentHash content_hash{};
  std::uint64_t advertised_at_ms = 0;
  bool operator==(const HoldingEntry&) const = default;
};

struct ContentHashHash {
  std::size_t operator()(const ContentHash& hash) const noexcept;
};
using SeenSet = std::unordered_set<ContentHash, ContentHashHash>;

// Key-id texts, looked up without copying the row's text.
struct KeyTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
using KeyFilter = std::unordered_set<std::string, KeyTextHash, std::equal_to<>>;

// What advertisement needs of the bridge: only where to count an omitted row.
struct AdvertiseContext {
  EdgeMetrics* edge_metrics = nullptr;  // optional
};

// Whole milliseconds since the epoch, the nanoseconds' remainder dropped; 0 before the epoch.
std::uint64_t unix_millis(base::Instant instant) noexcept;

// The detail an omission is recorded with (as row_not_serializable).
inline constexpr std::string_view kAdvertiseOmittedCounted =
    "advertise_since: content_hash_of failed";

// `mask`: one element per row of the page; when given it alone decides (rows past its end are
// not advertised) and the filter is not consulted. `filter`: null means no filter, which only
// the optional-set kinds accept as "every row"; the others treat null as an empty filter.
#define FENRA_ADVERTISE_SINCE(Row)                                                \
  void advertise_since(const AdvertiseContext& bridge, std::span<const Row> page, \
                       const KeyFilter* filter, const std::vector<bool>* mask,    \
                       std::vector<HoldingEntry>& holdings, SeenSet& seen)
// members rule: any members[].key_id in the filter; time founded_at
FENRA_ADVERTISE_SINCE(records::SignedFamily);
FENRA_ADVERTISE_SINCE(records::SignedCommunity);
// every row; time admitted_at; hashed bare
FENRA_ADVERTISE_SINCE(records::ServedOrganization);
FENRA_ADVERTISE_SINCE(records::ServedOrgMembership);
// every row; time partner_record.asserted_at
FENRA_ADVERTISE_SINCE(records::SignedPartnerRecord);
// filter required: subject_key_id; time asserted_at
FENRA_ADVERTISE_SINCE(records::SignedLocationProof);
// filter optional: occurrence_key_id; time asserted_at
FENRA_ADVERTISE_SINCE(records::SignedIdentityOccurrence);
FENRA_ADVERTISE_SINCE(records::SignedTransportDestination);
// every row; time effective_at
FENRA_ADVERTISE_SINCE(records::SignedFamilyMembershipWidening);
FENRA_ADVERTISE_SINCE(records::SignedCommunityMembershipWidening);
FENRA_ADVERTISE_SINCE(records::SignedCommunityMembershipListing);
// every row; time removed_at
FENRA_ADVERTISE_SINCE(records::SignedFamilyMembershipRevocation);
FENRA_ADVERTISE_SINCE(records::SignedCommunityMembershipRevocation);
// filter required: occurrence_key_id; time revoked_at
FENRA_ADVERTISE_SINCE(records::SignedIdentityOccurrenceRevocation);
// filter optional: record.key_id; time admitted_at; hashed as SignedKeyRecord{record}
FENRA_ADVERTISE_SINCE(records::ServedKeyRecord);
#undef FENRA_ADVERTISE_SINCE

}  // namespace fenra::edge::replication
