// The per-kind holdings drains and the fan-out over them.
//
// A drain pages one kind's listing out of the directory, each page under one sweep permit, and
// hands the page to the kind's advertise step (holdings.hpp), which appends every content hash
// not yet seen in this call. Without a member the drain reads the whole listing from its start,
// at most kMaxPages pages; with one it reads that member's next paced slice, whose place is kept
// in the bridge's watermark table under (member, kind) between calls.
//
// Threads: any. No lock is held across a directory read, a permit wait or the membership-plane
// gate; the watermark table is touched only through its three short critical sections.

#include <algorithm>
#include <exception>
#include <type_traits>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/served_record.hpp"
#include "replication/generated/envelope_kinds.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
constexpr std::string_view kUndecodableHash =
    "fan_out_for_member: persist_row_hash not 32 hex bytes";

using Cursor = std::optional<records::FeedPosition>;


// Exactly 64 hexadecimal digits, either case; none otherwise.
std::optional<ContentHash> decode_row_hash(std::string_view text) {
  ContentHash out{};
  if (text.size() != out.size() * 2) return std::nullopt;
  try {
    const std::vector<std::uint8_t> bytes = base::hex_decode(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// What one drain call works with: the kind's key set in both forms the steps ask for (the
// advertise step's filter, the membership-plane pre-filter's ordered set), and the plane context
// that masks its pages when it has a recipient.
struct DrainKeys {
  std::optional<KeyFilter> filter;
  std::optional<std::set<std::string>> ordered;
  void assign(const std::set<std::string>& keys) {
    ordered = keys;
    filter = KeyFilter(keys.begin(), keys.end());
  }
};

struct HoldingsDrains {
  // One generic drain. `fetch(since, limit)` reads a page, `cursor(row)` is a row's resume
  // position and `project(row)` the row the advertise step takes.
  template <typename Row, typename Fetch, typename Position, typename Project>
  static std::vector<HoldingEntry> run(const ReplicationBridge& bridge, EnvelopeKind kind,
                                       const ReplicationBridge::DrainTarget& target,
                                       const DrainKeys& keys, Fetch&& fetch, Position&& cursor,
                                       Project&& project) {
    using Advertised = std::decay_t<decltype(project(std::declval<Row>()))>;
    const AdvertiseContext context{bridge.config_.edge_metrics.get()};
    std::optional<MembershipPlaneContext> plane;
    if (target.recipient || target.masked)
      plane = MembershipPlaneContext{"advertise", target.recipient, kind, {}};
    // The budget is taken once per call, after the key set was built.
    const std::uint32_t budget = bridge.effective_page_limit();
    std::vector<HoldingEntry> list;
    SeenSet seen;

    // One page: read, gauge, mask, advertise; the permit is held for all of it.
    const auto step = [&](const Cursor& since,
                          std::uint32_t limit) -> std::pair<std::uint64_t, Cursor> {
      const SweepLimiter::Permit permit = bridge.sweeps_.acquire();
      std::vector<Row> rows;
      try {
        rows = fetch(since, limit);
      } catch (const std::exception&) {
        rows.clear();  // a failed read is an empty page
      }
      const std::uint64_t n = rows.size();
      std::uint64_t high = bridge.page_rows_high_water_.load();
      while (high < n && !bridge.page_rows_high_water_.compare_exchange_weak(high, n)) {
      }
      Cursor next;
      if (!rows.empty()) next = cursor(rows.back());
      std::vector<Advertised> page;
      page.reserve(rows.size());
      for (Row& row : rows) page.push_back(project(std::move(row)));
      rows.clear();
      std::optional<std::vector<bool>> mask;
      if constexpr (std::is_constructible_v<ReplicatedDocument, const Advertised&>) {
        if (plane) {
          const std::vector<ReplicatedDocument> docs(page.begin(), page.end());
          mask = bridge.membership_plane_filter(kind, docs, &*plane,
                                                keys.ordered ? &*keys.ordered : nullptr);
        }
      }
      advertise_since(context, std::span<const Advertised>(page),
                      keys.filter ? &*keys.filter : nullptr, mask ? &*mask : nullptr, list, seen);
      return {n, std::move(next)};
    };

    if (!target.member) {
      Cursor at;
      for (std::size_t p = 0; p < ReplicationBridge::kMaxPages; ++p) {
        auto [n, next] = step(at, budget);
        if (n < budget) return list;
        if (!next || (at && *next == *at)) {
          base::log::warn(
              kTarget,
              "holdings drain CANNOT ADVANCE — a full page came back with no new resume "
              "cursor, so this round's holdings view is truncated and rows past it are "
              "re-wanted from peers even though they are held (FenraEdge#531)",
              {{"kind", envelope_kind_name(kind)}, {"budget", budget}});
          return list;
        }
        at = std::move(next);
        if (p + 1 == ReplicationBridge::kMaxPages)
          base::log::warn(
              kTarget,
              "holdings drain hit the page CAP — this round's holdings view is TRUNCATED, so "
              "rows past the cap are re-wanted from peers even though they are held "
              "(wasteful, self-correcting). Raise `sweep_page_rows` or investigate a plane "
              "this large (FenraEdge#531)",
              {{"kind", envelope_kind_name(kind)},
               {"pages", ReplicationBridge::kMaxPages},
               {"budget", budget}});
      }
      return list;
    }

    // A paced slice: the rows after the member's forward cursor, then whatever budget they
    // leave on the re-sweep that walks the listing again from the start once caught up.
    const ReplicationBridge::PlaneKey state{*target.member, kind};
    auto [n, next] = step(bridge.read_watermark(state), budget);
    const auto continuation = bridge.advance_watermark(state, n, budget, std::move(next));
    if (!continuation) return list;
    auto [k, after] = step(continuation->first, continuation->second);
    bridge.commit_resweep(state, k, continuation->second, std::move(after));
    return list;
  }

  static std::vector<HoldingEntry> dispatch(const ReplicationBridge& bridge, EnvelopeKind kind,
                                            const ReplicationBridge::DrainTarget& target,
                                            const DrainKeys& keys) {
    const federation::FederationDirectory& dir = *bridge.config_.directory;
    return kinds::with_listing(
        kind,
        [&]<typename K>() {
          return run<typename K::Row>(
              bridge, kind, target, keys,
              [&](const Cursor& since, std::uint32_t n) { return K::list(dir, since, n); },
              &K::position, &K::advertised);
        },
        [] { return std::vector<HoldingEntry>{}; });
  }
};

std::vector<std::string> ReplicationBridge::self_publish_keys_union() const {
  // This bridge has one publish-set source, so the union is that source's list.
  return publish_keys();
}

std::vector<HoldingEntry> ReplicationBridge::drain(EnvelopeKind kind,
                                                   const DrainTarget& target) const {
  // The key set is built before the drain takes its budget.
  DrainKeys keys;
  switch (kinds::facts(kind).drain_keys) {
    case kinds::DrainKeys::PublishSet: {
      const std::set<std::string> listed = publish_set_for_kind(kind);
      keys.filter = KeyFilter(listed.begin(), listed.end());
      break;
    }
    case kinds::DrainKeys::WithOwners:
      keys.assign(expand_with_owners());
      break;
    case kinds::DrainKeys::OwnPublishKeys: {
      const std::vector<std::string> listed = self_publish_keys_union();
      keys.filter = KeyFilter(listed.begin(), listed.end());
      break;
    }
    case kinds::DrainKeys::None:
      break;
  }
  return HoldingsDrains::dispatch(*this, kind, target, keys);
}

void ReplicationBridge::walk_own_revocations(
    const std::function<bool(const std::string&, records::Revocation&,
                             const std::optional<ContentHash>&)>& visit) const {
  for (const std::string& key : self_publish_keys_union()) {
    std::vector<records::Revocation> rows;
    {
      const SweepLimiter::Permit permit = sweeps_.acquire();
      try {
        rows = config_.directory->revocations_for(key);
      } catch (const std::exception&) {
        continue;
      }
    }
    for (records::Revocation& row : rows)
      if (!visit(key, row, decode_row_hash(row.persist_row_hash))) return;
  }
}

std::vector<HoldingEntry> ReplicationBridge::revocation_fan_out() const {
  std::vector<HoldingEntry> view;
  SeenSet seen;
  walk_own_revocations([&](const std::string& key, records::Revocation& row,
                           const std::optional<ContentHash>& hash) {
    if (!hash) {
      if (config_.edge_metrics)
        record_recent_error(*config_.edge_metrics, WithholdReason::row_hash_undecodable, key,
                            kUndecodableHash);
    } else if (seen.insert(*hash).second) {
      view.push_back({*hash, unix_millis(row.revoked_at)});
    }
    return true;
  });
  return view;
}

std::optional<std::vector<std::uint8_t>> ReplicationBridge::revocation_body_by_hash(
    const EnvelopeHash& hash) const {
  std::optional<std::vector<std::uint8_t>> body;
  walk_own_revocations([&](const std::string&, records::Revocation& row,
                           const std::optional<ContentHash>& row_hash) {
    if (row_hash != hash) return true;
    try {
      const std::string bytes = wire_bytes(records::SignedRevocation{std::move(row)});
      body.emplace(bytes.begin(), bytes.end());
    } catch (const WireWriteError&) {
    }
    return false;
  });
  return body;
}

std::vector<HoldingEntry> ReplicationBridge::attestation_fan_out(const std::string& member) const {
  refresh_serve_tier();
  const std::uint32_t budget = effective_page_limit();
  // One sweep's gate caches: each author, quarantine and audience is judged once per call.
  AudienceMemo memo;
  std::vector<HoldingEntry> list;
  SeenSet seen;
  // One page under one permit: read, gauge, then every row through the unattributed offer
  // gates before its digest may join the list.
  const auto step = [&](const Cursor& since,
                        std::uint32_t limit) -> std::pair<std::uint64_t, Cursor> {
    const SweepLimiter::Permit permit = sweeps_.acquire();
    std::vector<records::ServedAttestation> rows;
    try {
      rows = config_.directory->list_attestations_since(since, limit);
    } catch (const std::exception&) {
      rows.clear();  // a failed read is a short page
    }
    const std::uint64_t n = rows.size();
    std::uint64_t high = page_rows_high_water_.load();
    while (high < n && !page_rows_high_water_.compare_exchange_weak(high, n)) {
    }
    Cursor next;
    if (!rows.empty())
      next = records::FeedPosition{rows.back().admitted_at, rows.back().attestation.attestation_id};
    for (const records::ServedAttestation& row : rows) {
      if (attestation_withheld(row.attestation, std::nullopt, memo, "advertise")) continue;
      const std::optional<EnvelopeHash> hash = attestation_digest(row, kUnattributedPeer);
      if (!hash) continue;
      if (seen.insert(*hash).second) list.push_back({*hash, unix_millis(row.admitted_at)});
    }
    return {n, std::move(next)};
  };
  // The member's forward slice, then the re-sweep's share of the budget once it is caught up,
  // exactly as the other kinds' paced slices.
  const PlaneKey state{member, EnvelopeKind::attestation};
  auto [n, next] = step(read_watermark(state), budget);
  const auto continuation = advance_watermark(state, n, budget, std::move(next));
  if (!continuation) return list;
  auto [k, after] = step(continuation->first, continuation->second);
  commit_resweep(state, k, continuation->second, std::move(after));
  return list;
}

std::vector<HoldingEntry> ReplicationBridge::fan_out_for_member(
    const std::optional<std::string>& member, EnvelopeKind kind) const {
  switch (kind) {
    case EnvelopeKind::revocation:
      return revocation_fan_out();
    case EnvelopeKind::accord_quorum_evidence:
    case EnvelopeKind::key_grant:
      return {};
    case EnvelopeKind::attestation: {
      // The attestation listing, unattributed: only rows every peer may be offered.
      if (member) return attestation_fan_out(*member);
      std::vector<HoldingEntry> view;
      for (const EnvelopeRef& ref : advertise(kind, std::nullopt))
        view.push_back({ref.envelope_hash, ref.seq});
      return view;
    }
    default:
      return drain(kind, DrainTarget{member, std::nullopt, false});
  }
}

std::vector<HoldingEntry> ReplicationBridge::holdings_view(const std::optional<std::string>& member,
                                                           EnvelopeKind kind) const {
  std::vector<HoldingEntry> view = fan_out_for_member(member, kind);
  if (!removal_kind(kind) || !config_.edge_metrics) return view;
  const std::string_view token = envelope_kind_token(kind);
  for (const HoldingEntry& entry : view)
    config_.edge_metrics->removal_delivery.track_removal(token, entry.content_hash);
  return view;
}

}  // namespace fenra::edge::replication
