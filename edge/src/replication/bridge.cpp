/*
 * Decides which signed rows this node offers and serves to a peer, and applies the rows it
 * receives. Offers run from advertise through offered_refs to paged reads that list rows by hash;
 * a later fetch finds a body by that hash and puts attestations, key grants and group rows through
 * withholding checks, reusing the round's memo where it fits. Receiving goes through
 * apply_envelope_bytes, which takes equal bodies one at a time, drops cached facts the new row
 * changes, and files refused rows under what they wait for, so that a later arrival releases them.
 * Separate mutexes guard the caches, digests, watermarks and waiting lists.
 */
#include "fenra/edge/replication/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/replication/attestation_class.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/edge/replication/key_grant_emitter.hpp"
#include "fenra/edge/replication/row_readers.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/record_peek.hpp"
#include "fenra/records/served_record.hpp"
#include "replication/generated/envelope_kinds.hpp"
#include "replication/warn_throttle.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
constexpr std::string_view kUnattributedPeer = "<unattributed>";

// An absent peer and an empty peer id get different labels, so log lines, error records and
// throttle keys can tell a request without attribution from one that carried a blank id.
std::string peer_text(const std::optional<std::string>& peer) {
  if (!peer) return std::string(kUnattributedPeer);
  if (peer->empty()) return "<empty-peer-id>";
  return *peer;
}

// The row type name under which the signed wire index keeps a kind; none for the kinds whose
// bodies are not found by hash there.
std::optional<std::string_view> row_type_name(EnvelopeKind kind) {
  const std::string_view name = kinds::facts(kind).wire_index_row_type;
  return name.empty() ? std::nullopt : std::optional(name);
}

bool group_scoped(EnvelopeKind kind) { return kinds::facts(kind).group != kinds::Group::None; }

// Read-failure warnings repeat every round; each key passes 3 times per 300 s, at most 256 keys.
bool throttle_pass(const std::string& key) {
  // The table is one per process, shared by every bridge in it, so it has its own mutex.
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::chrono::steady_clock::time_point, int>> seen;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = seen.find(key);
  if (it == seen.end()) {
    // At 256 keys the first in map order makes room. A key dropped this way starts a new count
    // when it returns.
    if (seen.size() >= 256) seen.erase(seen.begin());
    seen[key] = {now, 1};
    return true;
  }
  // An expired window restarts at 0 so that the increment below makes this call the first of
  // three. Within a window the counts 2 and 3 still pass; the fourth call reaches 4 and is held
  // back.
  if (now - it->second.first > std::chrono::seconds(300)) it->second = {now, 0};
  return ++it->second.second <= 3;
}

}  // namespace

// Waits for a free slot when a bound is set; a bound of 0 means no limit and skips the mutex. The
// in-flight, peak and total counters are kept either way, so they show the load even where nothing
// is limited. Each acquire needs exactly one release, or held_ stays raised and later callers wait
// for a slot that is not coming.
SweepLimiter::Permit SweepLimiter::acquire() {
  if (bound_ != 0) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return held_ < bound_; });
    ++held_;
  }
  const std::uint64_t now = in_flight_.fetch_add(1) + 1;
  std::uint64_t peak = peak_.load();
  // Raises the peak without a lock: a failed exchange reloads peak with the current value, so the
  // loop ends either when this thread has stored its number or when another has stored one at
  // least as large.
  while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
  }
  total_.fetch_add(1);
  return Permit(this);
}

void SweepLimiter::release() {
  in_flight_.fetch_sub(1);
  if (bound_ == 0) return;
  {
    std::lock_guard lock(mutex_);
    --held_;
  }
  // One slot was freed, so one waiter is enough. Notifying after the lock is dropped lets the
  // woken thread take the mutex at once.
  freed_.notify_one();
}

// sweeps_ is built from config_, not from the moved-from parameter, so config_ must stay declared
// before sweeps_ in the class. apply_ is filled from the same configuration, which keeps the apply
// path and the serve path on one directory.
ReplicationBridge::ReplicationBridge(BridgeConfig config)
    : config_(std::move(config)), sweeps_(config_.advertise_sweep_permits) {
  apply_.directory = config_.directory;
  apply_.metrics = config_.metrics;
  apply_.operational_providers = config_.operational_providers;
  apply_.revoked_key_hook = config_.revoked_key_hook;
  apply_.engine = config_.engine;
  apply_.key_register = config_.key_register;
  apply_.local_identities = config_.local_identities;
}

// Records a reason and decides nothing: the caller still has to return its own verdict. Without
// edge metrics the call has no effect.
void ReplicationBridge::withhold(WithholdReason reason, const std::optional<std::string>& requester,
                                 std::string detail) const {
  if (config_.edge_metrics)
    record_recent_error(*config_.edge_metrics, reason, peer_text(requester), detail);
}

// With no relay gate configured, nothing is withheld here. The gate receives the peer as a label,
// so an unattributed request reaches it as `<unattributed>`.
bool ReplicationBridge::relay_withheld(const records::Attestation& row,
                                       const std::optional<std::string>& peer,
                                       std::string_view site) const {
  return config_.accord_relay_gate &&
         config_.accord_relay_gate->accord_row_withheld(row, peer_text(peer), site);
}

bool ReplicationBridge::trace_paused(const records::Attestation& row,
                                     const std::optional<std::string>& peer,
                                     std::string_view site) const {
  // The row test comes first, so the relief is not read for rows that are no traces.
  if (!is_trace_attestation(row) || !relief().trace_replication_paused) return false;
  const std::string who = peer_text(peer);
  withhold(WithholdReason::config_paused, peer, "feature.trace_replication=0");
  // Each paused row is recorded above, but the warning is throttled by peer and site. For peer p1
  // the advertise path uses `p1:config-paused-advertise` and the fetch path
  // `p1:config-paused-fetch`, so warnings from one do not use up the allowance of the other.
  const auto answer = bridge_warn_throttle().allow(who + ":" + std::string(site));
  if (!answer.suppress)
    base::log::warn(kTarget,
                    "trace plane PAUSED by mesh config — a trust root relieved "
                    "`feature.trace_replication` to 0, so `trace:*` rows are withheld until the "
                    "relief expires or is superseded (FenraEdge#440)",
                    {{"peer", who}, {"suppressed_prev", answer.suppressed_prev}, {"site", site}});
  return true;
}

// Names the key whose cached ownership a new attestation may change, or nothing. Recants and
// withdraws give their attested key without a look at the envelope, which at worst drops a cache
// entry too many; supersedes and delegates_to count only when the envelope is an owner binding.
std::optional<std::string> cache_key_of_attestation(const records::Attestation& row) {
  const std::string& type = row.attestation_type;
  if (type == "recants" || type == "withdraws") return row.attested_key_id;
  if ((type == "supersedes" || type == "delegates_to") &&
      records::is_owner_binding_envelope(row.attestation_envelope))
    return row.attested_key_id;
  return std::nullopt;
}

// Drops the owner entries that mention the key either as the map key or as the first part of the
// stored value. Owners go before identities: an identity audience is built through the owner
// cache, so the opposite order would let a concurrent reader rebuild an audience from an old owner
// and keep it. The two mutexes are taken in turn and not nested.
void ReplicationBridge::invalidate_key_caches(const std::string& key_id) const {
  {
    std::lock_guard lock(owner_mutex_);
    std::erase_if(owners_, [&](const auto& entry) {
      return entry.first == key_id || entry.second.first == key_id;
    });
  }
  // An identity audience rests on owners and the nodes they own: which subjects one key's
  // change reaches is not known here.
  std::lock_guard lock(identity_mutex_);
  identities_.clear();
}

// Keeps the order used for a single key, owners before identities, for the same reason.
void ReplicationBridge::invalidate_all_caches() const {
  {
    std::lock_guard lock(owner_mutex_);
    owners_.clear();
  }
  std::lock_guard lock(identity_mutex_);
  identities_.clear();
}

// Runs once a row is stored, before the applied watch and the puller hear of it. The row is
// decoded again to learn which keys it touches. Where a key is needed and the bytes do not decode,
// all caches are dropped instead: that costs rereads, but no old answer survives for a key that
// could not be named.
void ReplicationBridge::invalidate_after_apply(EnvelopeKind kind,
                                               std::span<const std::uint8_t> bytes) const {
  std::optional<ReplicatedDocument> doc;
  try {
    doc = read_wire_document(
        kind, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    doc.reset();
  }
  const auto& gate = config_.accord_relay_gate;
  auto one_key = [&](const std::string& key_id) {
    if (gate) gate->relay_invalidate_key(key_id);
    invalidate_key_caches(key_id);
  };
  auto everything = [&] {
    if (gate) gate->relay_invalidate_all();
    invalidate_all_caches();
  };
  if (kind == EnvelopeKind::attestation) {
    // An attestation can seat a signer or move a trust edge of the facts the relay gate keeps
    // for its keys; only the ownership statements move the owner cache.
    if (!doc) return everything();
    const auto& row = std::get<records::Attestation>(*doc);
    if (gate) {
      gate->relay_invalidate_key(row.attesting_key_id);
      if (!row.attested_key_id.empty()) gate->relay_invalidate_key(row.attested_key_id);
    }
    // The caches are dropped before the wake. In the opposite order, the woken side could ask for
    // an owner and still be answered from the old entry.
    if (const auto key = cache_key_of_attestation(row)) {
      invalidate_key_caches(*key);
      // An ownership statement can bind a device to a member who reads this node's keys.
      if (config_.key_grant_wake) config_.key_grant_wake->notify();
    }
    return;
  }
  if (kind == EnvelopeKind::revocation) {
    if (!doc) return everything();
    const auto& revoked = std::get<records::SignedRevocation>(*doc).revocation.revoked_key_id;
    // A revocation that names no key could concern any of them, so it clears everything.
    return revoked ? one_key(*revoked) : everything();
  }
  switch (kinds::facts(kind).invalidates) {
    case kinds::Invalidates::Nothing:
      return;
    case kinds::Invalidates::AllKeys:
      // A roster changed: which seat the relay gate saw for which key is not named here.
      return everything();
    case kinds::Invalidates::OneKey:
      if (!doc) return everything();
      return kinds::with_invalidated_key(
          kind,
          [&]<typename K>() { one_key(K::invalidated_key(std::get<typename K::Document>(*doc))); },
          [] {});
  }
}

ReliefSnapshot ReplicationBridge::relief() const {
  // Without a mesh configuration the default snapshot applies, and callers need no null check.
  return config_.mesh_config ? config_.mesh_config->current_relief() : ReliefSnapshot{};
}

// The smallest of the configured limit, the relief's limit and the sweep limit wins, where a sweep
// limit of 0 means unset. With 500 configured, a relief of 200 and no sweep limit, pages hold 200
// rows. A relief of 0 still gives 1: the paging loops treat a page shorter than the limit as the
// last, so with 0 an empty page would count as full and they would read its last element.
std::uint32_t ReplicationBridge::effective_page_limit() const {
  std::uint32_t rows = config_.page_limit;
  if (const std::optional<std::uint32_t> relieved = relief().page_limit)
    rows = std::min(rows, *relieved);
  if (config_.sweep_page_rows != 0) rows = std::min(rows, config_.sweep_page_rows);
  return std::max<std::uint32_t>(rows, 1);
}

std::vector<EnvelopeRef> ReplicationBridge::row_scan(EnvelopeKind kind) const {
  switch (kind) {
    case EnvelopeKind::revocation: {
      // Revocations have no index entries: the fan-out over the published keys is their scan.
      std::vector<EnvelopeRef> refs;
      for (const HoldingEntry& entry : revocation_fan_out())
        refs.push_back({entry.content_hash, entry.advertised_at_ms});
      return refs;
    }
    // These two kinds have no listing to sweep. Passing them on to holdings would lead back
    // through wire_hash_holdings to this function whenever the index read fails, so the empty
    // answer also ends that circle.
    case EnvelopeKind::partner_record:
    case EnvelopeKind::accord_quorum_evidence:
      return {};
    default:
      return holdings(kind);
  }
}

std::vector<EnvelopeRef> ReplicationBridge::wire_hash_holdings(EnvelopeKind kind) const {
  refresh_serve_tier();
  const auto row_type = row_type_name(kind);
  if (!row_type) return row_scan(kind);
  // An empty index answer is accepted as holding nothing. Only nullopt, meaning that no complete
  // answer could be had, sends the kind to the row scan.
  if (auto refs = wire_index_read(kind, *row_type)) return std::move(*refs);
  // The fallback sweeps with permits of its own: the index read has given its permit back.
  return row_scan(kind);
}

// Reads the whole index for one row type or gives nullopt; a partial list is not returned, because
// the caller could not tell it from a complete one. A failed read, a bad hash and reaching the
// page cap all end in nullopt, which makes the caller scan rows instead.
std::optional<std::vector<EnvelopeRef>> ReplicationBridge::wire_index_read(
    EnvelopeKind kind, std::string_view row_type) const {
  const std::uint32_t page_rows = effective_page_limit();
  std::vector<EnvelopeRef> refs;
  std::optional<std::string> cursor;
  for (std::size_t page = 1; page <= kMaxPages; ++page) {
    // The permit lasts for one turn of the loop, so other sweeps can get a slot between two pages
    // of a long drain.
    const SweepLimiter::Permit permit = sweeps_.acquire();
    std::vector<std::string> entries;
    try {
      entries = config_.directory->list_wire_hashes_since(
          row_type, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, page_rows);
    } catch (const std::exception& e) {
      if (throttle_pass("wire-hash:" + std::string(row_type)))
        base::log::warn(kTarget,
                        "wire-hash holdings read failed — falling back to the ROW scan (correct, "
                        "but this is the O(corpus) read FenraEdge#547 is about). A backend "
                        "predating FenraPersist#780 reports Unsupported here.",
                        {{"kind", envelope_kind_name(kind)}, {"error", e.what()}});
      return std::nullopt;
    }
    for (const std::string& entry : entries) {
      std::vector<std::uint8_t> raw;
      // A decode error leaves raw empty, so bad hex and a wrong length both end at the 32-byte
      // check, which must hold before the copy into the fixed-size hash.
      try {
        raw = base::hex_decode(entry);
      } catch (const base::Error&) {
      }
      if (raw.size() != 32) {
        base::log::warn(kTarget,
                        "wire-hash index returned an undecodable content hash — refusing the "
                        "index read rather than returning a SHORT holdings set (FenraEdge#547)",
                        {{"kind", envelope_kind_name(kind)}, {"hash", entry}});
        return std::nullopt;
      }
      EnvelopeRef ref;
      std::copy(raw.begin(), raw.end(), ref.envelope_hash.begin());
      refs.push_back(ref);
    }
    // A short page is the end of the index. With pages of 100, 250 entries are read as 100, 100
    // and 50; exactly 200 entries need a third, empty page to show that nothing follows.
    if (entries.size() < page_rows) return refs;
    cursor = entries.back();
  }
  base::log::warn(kTarget,
                  "wire-hash holdings drain hit the page cap — refusing rather than returning a "
                  "truncated holdings set (FenraEdge#547)",
                  {{"kind", envelope_kind_name(kind)}, {"pages", kMaxPages}});
  return std::nullopt;
}

namespace {

// One full sweep of a listing: pages of `page_rows` read after the last row's position, each
// row hashed in its wire form and listed once. A read error ends the sweep with what it has.
using RowFilter = std::function<bool(const ReplicatedDocument&)>;

// K supplies the listing, the conversion to a document and the resume position, so one loop serves
// every swept kind. Every exit returns the refs gathered so far. Unlike the index read, a short
// answer is accepted here, since a held row missing from it is merely asked for again.
template <typename K>
std::vector<EnvelopeRef> full_sweep(EnvelopeKind kind, const federation::FederationDirectory& dir,
                                    std::uint32_t page_rows, std::size_t max_pages,
                                    SweepLimiter& limiter, const RowFilter* keep) {
  using Row = typename K::Row;
  std::vector<EnvelopeRef> refs;
  SeenSet seen;
  std::optional<records::FeedPosition> cursor;
  for (std::size_t page = 1; page <= max_pages; ++page) {
    // One permit per page read and its processing, given back before the next page.
    const SweepLimiter::Permit permit = limiter.acquire();
    std::vector<Row> rows;
    try {
      rows = K::list(dir, cursor, page_rows);
    } catch (const std::exception&) {
      return refs;
    }
    for (const Row& row : rows) {
      const ReplicatedDocument d = K::document(row);
      // Rows skipped by the filter or for want of a hash still count in rows.size(), so the
      // short-page test below measures what the directory returned, not what was kept.
      if (keep && !(*keep)(d)) continue;
      const auto hashed = content_hash_of(d);
      if (!hashed) {
        base::log::warn(
            kTarget,
            "advertise_since: a row could not be serialized to its content hash and "
            "is OMITTED from the advertise set — it will not replicate (FenraEdge#425)");
        continue;
      }
      if (seen.insert(hashed->content_hash).second)
        refs.push_back({hashed->content_hash, unix_millis(row.admitted_at)});
    }
    if (rows.size() < page_rows) return refs;
    records::FeedPosition next = K::position(rows.back());
    // A full page that ends where the previous one ended would be read again on every turn up to
    // the cap, with nothing new to add.
    if (cursor && next == *cursor) {
      base::log::warn(kTarget,
                      "holdings drain CANNOT ADVANCE — a full page came back with no new resume "
                      "cursor, so this round's holdings view is truncated and rows past it are "
                      "re-wanted from peers even though they are held (FenraEdge#531)",
                      {{"kind", envelope_kind_name(kind)}, {"budget", page_rows}});
      return refs;
    }
    cursor = std::move(next);
  }
  base::log::warn(
      kTarget,
      "holdings drain hit the page CAP — this round's holdings view is TRUNCATED, so "
      "rows past the cap are re-wanted from peers even though they are held "
      "(wasteful, self-correcting). Raise `sweep_page_rows` or investigate a plane "
      "this large (FenraEdge#531)",
      {{"kind", envelope_kind_name(kind)}, {"pages", max_pages}, {"budget", page_rows}});
  return refs;
}

}  // namespace

// A null filter lists what the node holds, without asking what some peer may see. The label and
// detail are used only if a row cannot be hashed.
std::vector<EnvelopeRef> ReplicationBridge::holdings(EnvelopeKind kind) const {
  return sweep(kind, nullptr, kUnattributedPeer,
               "list_attestation_holdings: content_hash_of failed");
}

// Attestations and key grants share one feed and get a loop of their own with remembered digests;
// other kinds go to full_sweep or to the wire-hash holdings. Callers pass `keep` to judge rows for
// a peer, or null for all rows. A failed read or a stuck cursor returns the refs found up to then.
std::vector<EnvelopeRef> ReplicationBridge::sweep(EnvelopeKind kind, const RowFilter* keep,
                                                  std::string_view label,
                                                  std::string_view detail) const {
  const auto& dir = *config_.directory;
  const std::uint32_t rows = effective_page_limit();
  if (kind == EnvelopeKind::attestation || kind == EnvelopeKind::key_grant) {
    // Attestation rows are large and every round sweeps them on both sides: their digests
    // are remembered under the row's id, stored row hash and admission time, which change
    // whenever the stored row does.
    const bool grants = kind == EnvelopeKind::key_grant;
    std::vector<EnvelopeRef> refs;
    SeenSet seen;
    std::optional<records::FeedPosition> cursor;
    for (std::size_t page = 1; page <= kMaxPages; ++page) {
      const SweepLimiter::Permit permit = sweeps_.acquire();
      std::vector<records::ServedAttestation> listed;
      try {
        listed = dir.list_attestations_since(cursor, rows);
      } catch (const std::exception&) {
        return refs;
      }
      for (const auto& r : listed) {
        // Key-grant sets travel on the attestation plane as well (the audience gate judges
        // them by the set's cohort audience); the key-grant plane lists only them.
        if (grants && !r.attestation.attestation_type.starts_with("key_grant:")) continue;
        // The filter runs before the digest, so a row the peer may not have costs no hashing.
        if (keep && !(*keep)(ReplicatedDocument(r.attestation))) continue;
        const std::optional<EnvelopeHash> hash = attestation_digest(r, label, detail);
        if (!hash) continue;
        if (seen.insert(*hash).second) refs.push_back({*hash, unix_millis(r.admitted_at)});
      }
      // Skipped rows count here too. With a limit of 100, a page of 100 attestations of which 2
      // are key grants goes on to the next page, while a page of 40 ends the sweep.
      if (listed.size() < rows) return refs;
      // The id separates rows admitted at the same moment; the time alone could not say where
      // among them to resume.
      records::FeedPosition next{listed.back().admitted_at,
                                 listed.back().attestation.attestation_id};
      if (cursor && next == *cursor) {
        base::log::warn(kTarget,
                        "Attestation holdings drain CANNOT ADVANCE — a full page came back with "
                        "no new resume cursor; this round's holdings view is truncated "
                        "(FenraEdge#531)",
                        {{"budget", rows}});
        return refs;
      }
      cursor = std::move(next);
    }
    base::log::warn(kTarget,
                    "Attestation holdings drain hit the page CAP — this round's holdings view "
                    "is TRUNCATED, so held rows past the cap are re-wanted from peers "
                    "(wasteful, self-correcting). Raise `sweep_page_rows` (FenraEdge#531)",
                    {{"pages", kMaxPages}, {"budget", rows}});
    return refs;
  }
  // Revocations, partner records and accord evidence have no listing sweep here: the wire-hash
  // holdings answer (for revocations, the fan-out over the published keys).
  return kinds::with_listing(
      kind,
      [&]<typename K>() {
        if constexpr (K::kSwept)
          return full_sweep<K>(kind, dir, rows, kMaxPages, sweeps_, keep);
        else
          return wire_hash_holdings(kind);
      },
      [&] { return wire_hash_holdings(kind); });
}

// Gives a row's content hash, from the memo when the same stored state was hashed before. The key
// joins id, stored row hash and admission time with newlines, so a changed row misses its old
// entry and no entry needs to be removed on a write.
std::optional<EnvelopeHash> ReplicationBridge::attestation_digest(
    const records::ServedAttestation& row, std::string_view label, std::string_view detail) const {
  std::string key = row.attestation.attestation_id;
  key += '\n';
  key += row.attestation.persist_row_hash;
  key += '\n';
  key += base::format_rfc3339(row.admitted_at);
  {
    std::lock_guard lock(digest_mutex_);
    if (const auto it = digests_.find(key); it != digests_.end()) return it->second;
  }
  // Hashing runs without the mutex, so two sweeps may compute the same digest at once; emplace
  // then keeps the first entry, and both return the same value.
  const auto hashed = content_hash_of(ReplicatedDocument(row.attestation));
  if (!hashed) {
    base::log::warn(kTarget,
                    "advertise_since: a row could not be serialized to its content hash and is "
                    "OMITTED from the advertise set — it will not replicate (FenraEdge#425)");
    if (config_.edge_metrics)
      record_recent_error(*config_.edge_metrics, WithholdReason::row_not_serializable, label,
                          detail);
    // A failure is not remembered, so the row is tried, logged and recorded again in the next
    // sweep.
    return std::nullopt;
  }
  std::lock_guard lock(digest_mutex_);
  // At the cap the whole memo is emptied rather than one entry. This also clears out the entries
  // of rows that have since changed, and the next sweep fills it again.
  if (digests_.size() >= kDigestMemoCap) digests_.clear();
  digests_.emplace(std::move(key), hashed->content_hash);
  return hashed->content_hash;
}

ReplicationBridge::RoundGateMemo::RoundGateMemo() = default;
ReplicationBridge::RoundGateMemo::~RoundGateMemo() = default;
// Leaves kind_ as it was. That is harmless because fetch_each tests memo_ first and does not
// consult the kind of an empty round.
void ReplicationBridge::RoundGateMemo::reset() {
  memo_.reset();
  peer_.reset();
}

std::vector<EnvelopeRef> ReplicationBridge::advertise(EnvelopeKind kind,
                                                      const std::optional<std::string>& peer,
                                                      RoundGateMemo& round) const {
  // The round is emptied before the kind is looked at, so after a non-attestation offer it holds
  // no memo, and a fetch_each given this round starts a fresh one instead of reusing answers from
  // an earlier offer.
  round.reset();
  if (kind != EnvelopeKind::attestation) return advertise(kind, peer);
  round.memo_ = std::make_unique<AudienceMemo>();
  round.peer_ = peer;
  round.kind_ = kind;
  // Attestations are no removal kind: nothing here for the removal-delivery ledger.
  return offered_refs(kind, peer, round.memo_.get());
}

std::vector<EnvelopeRef> ReplicationBridge::advertise(
    EnvelopeKind kind, const std::optional<std::string>& peer) const {
  std::vector<EnvelopeRef> refs = offered_refs(kind, peer);
  // Each offered removal is entered in the delivery ledger under its kind and hash, the same pair
  // that fetch_with reports when the body is served.
  if (removal_kind(kind) && config_.edge_metrics) {
    const std::string_view token = envelope_kind_token(kind);
    for (const EnvelopeRef& ref : refs)
      config_.edge_metrics->removal_delivery.track_removal(token, ref.envelope_hash);
  }
  return refs;
}

// Chooses how a kind is listed for a peer: a paced drain for identity, transport and group kinds,
// a filtered sweep for attestations and key grants, and plain holdings for the rest. The serve
// tier is refreshed first.
std::vector<EnvelopeRef> ReplicationBridge::offered_refs(EnvelopeKind kind,
                                                        const std::optional<std::string>& peer,
                                                        AudienceMemo* round) const {
  refresh_serve_tier();
  if (kind == EnvelopeKind::identity_occurrence || kind == EnvelopeKind::transport_destination ||
      group_scoped(kind)) {
    // The peer's next paced slice of the kind, its pages masked by the peer's membership plane
    // (an unattributed peer: only public groups' planes pass).
    std::vector<EnvelopeRef> refs;
    for (const HoldingEntry& entry : drain(kind, DrainTarget{peer, peer, true}))
      refs.push_back({entry.content_hash, entry.advertised_at_ms});
    return refs;
  }
  if (kind != EnvelopeKind::attestation && kind != EnvelopeKind::key_grant) return holdings(kind);
  // The peer is offered only what fetch would serve it: a row its gate withholds is counted
  // and never reaches the peer's frames.
  AudienceMemo own;
  // A caller's round memo is used when there is one, otherwise a memo that lasts for this sweep.
  // Either way it must belong to this peer alone, because its entries do not carry the peer's
  // name.
  AudienceMemo& memo = round ? *round : own;
  const RowFilter keep = [&](const ReplicatedDocument& doc) {
    if (kind == EnvelopeKind::attestation)
      return !attestation_withheld(std::get<records::Attestation>(doc), peer, memo, "advertise");
    if (kind == EnvelopeKind::key_grant)
      return !key_grant_withheld(std::get<records::Attestation>(doc), peer, "advertise");
    return !group_row_withheld(kind, doc, peer, memo, "advertise");
  };
  // The label is a temporary string passed as a view. It lives until the call returns, which is
  // long enough because sweep does not store it.
  return sweep(kind, &keep, peer_text(peer));
}

std::optional<ReplicationBridge::AdvertiseCursor> ReplicationBridge::read_watermark(
    const PlaneKey& plane) const {
  // touch needs the lock even for a read: it updates the entry's last use and may create or evict
  // entries.
  std::lock_guard lock(watermark_mutex_);
  return touch(plane).head;
}

// Moves the head of a plane past the page just read and says whether budget is left for rereading
// older rows. Until the first short page the plane is still on its first pass and no reread is
// given. After that, a page of 30 under a limit of 100 returns the reread position and 70, while a
// full page returns nothing, since new rows come first.
std::optional<std::pair<std::optional<ReplicationBridge::AdvertiseCursor>, std::uint32_t>>
ReplicationBridge::advance_watermark(const PlaneKey& plane, std::uint64_t rows, std::uint32_t limit,
                                     std::optional<AdvertiseCursor> next) const {
  std::lock_guard lock(watermark_mutex_);
  Watermark& w = touch(plane);
  // A page without rows brings no cursor, and the head then stays where it was.
  if (next) w.head = std::move(next);
  if (w.caught_up) {
    if (rows < limit) return std::pair{w.resweep, static_cast<std::uint32_t>(limit - rows)};
    return std::nullopt;
  }
  if (rows < limit) {
    w.caught_up = true;
    // The first pass has reached the end. An empty reread cursor means that the next cycle starts
    // at the beginning of the feed; the reread itself begins with a later call.
    w.resweep.reset();
  } else {
    w.resweep = w.head;
  }
  return std::nullopt;
}

// Stores where the reread goes on. With a budget of 70, a slice of 70 rows moves the cursor on,
// and a slice of 20 has reached the end of the feed and resets it, so the cycle begins anew. Here
// `limit` is the slice's budget, not the page limit.
void ReplicationBridge::commit_resweep(const PlaneKey& plane, std::uint64_t rows,
                                       std::uint32_t limit,
                                       std::optional<AdvertiseCursor> next) const {
  std::lock_guard lock(watermark_mutex_);
  Watermark& w = touch(plane);
  if (rows < limit) {
    w.resweep.reset();
  } else if (next) {
    w.resweep = std::move(next);
  }
}

// Finds or creates the plane's entry and marks it as the latest used. The caller must hold
// watermark_mutex_, and must not use the returned reference after letting go of it, because a
// later call may evict the entry.
ReplicationBridge::Watermark& ReplicationBridge::touch(const PlaneKey& plane) const {
  const std::uint64_t now = ++use_counter_;
  if (auto it = watermarks_.find(plane); it != watermarks_.end()) {
    it->second.last_used = now;
    return it->second;
  }
  if (watermarks_.size() >= kWatermarkCap) {
    // A linear search for the entry with the smallest use number. It runs only when a new plane
    // arrives at a full table, and it comes before the insertion so that the new entry cannot be
    // the one removed.
    auto oldest = watermarks_.begin();
    for (auto it = watermarks_.begin(); it != watermarks_.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    base::log::debug(kTarget,
                     "advertise watermark EVICTED at the cap — this peer/plane re-sweeps from the "
                     "beginning (costs a cycle of work, never a skipped row; FenraEdge#531)",
                     {{"peer", oldest->first.first},
                      {"kind", envelope_kind_name(oldest->first.second)},
                      {"cap", kWatermarkCap}});
    watermarks_.erase(oldest);
  }
  Watermark& w = watermarks_[plane];
  w.last_used = now;
  return w;
}

// Returns accord evidence bodies after a position, and nothing for other kinds. A named peer
// continues from its watermark and may get a slice of older rows on top; both pages append to the
// same `bodies` and `bytes`, so they share one size budget, and one permit covers the two reads.
std::vector<std::vector<std::uint8_t>> ReplicationBridge::cursor_read(
    EnvelopeKind kind, const std::optional<std::string>& peer,
    std::optional<base::Instant> since) const {
  if (kind != EnvelopeKind::accord_quorum_evidence) return {};
  const SweepLimiter::Permit permit = sweeps_.acquire();
  const std::uint32_t limit = effective_page_limit();
  std::vector<std::vector<std::uint8_t>> bodies;
  std::size_t bytes = 0;
  // One page of evidence strictly after `from`: (rows read, cursor of the last row).
  auto page = [&](const std::optional<AdvertiseCursor>& from, std::uint32_t n) {
    std::vector<records::AccordQuorumEvidence> rows;
    try {
      rows = config_.directory->list_signed_accord_quorum_evidence_since(from, n);
    } catch (const std::exception&) {
      return std::pair<std::uint64_t, std::optional<AdvertiseCursor>>{0, std::nullopt};
    }
    for (const auto& row : rows) {
      std::string body;
      try {
        body = wire_bytes(ReplicatedDocument(row));
      } catch (const WireWriteError&) {
        // A row that cannot be written in wire form is left out and the page goes on with the
        // next.
        continue;
      }
      // The first bundle always goes; the rest within the deliver budget.
      if (!bodies.empty() && bytes + body.size() > kEvidencePageBytes) break;
      bytes += body.size();
      bodies.emplace_back(body.begin(), body.end());
    }
    std::optional<AdvertiseCursor> next;
    if (!rows.empty())
      next = AdvertiseCursor{rows.back().evidence_at,
                             federation::accord::compute_proposal_digest(rows.back().proposal)};
    return std::pair<std::uint64_t, std::optional<AdvertiseCursor>>{rows.size(), next};
  };
  const std::optional<AdvertiseCursor> bound =
      since ? std::optional<AdvertiseCursor>(AdvertiseCursor{*since, ""}) : std::nullopt;
  // Without a peer there is no plane to remember progress for: the page starts at `since`, or at
  // the beginning, and no watermark is read or moved.
  if (!peer) {
    page(bound, limit);
    return bodies;
  }
  const PlaneKey plane{*peer, kind};
  std::optional<AdvertiseCursor> start = read_watermark(plane);
  // The later of watermark and bound wins. With a watermark at 10:00, a `since` of 12:00 reads
  // from 12:00 and a `since` of 09:00 from 10:00.
  if (bound && (!start || *start < *bound)) start = bound;
  const auto [rows, next] = page(start, limit);
  // The mutex is not held across the directory read: one call hands out the slice, the read
  // follows, and commit_resweep takes the lock again to store the result.
  if (auto resweep = advance_watermark(plane, rows, limit, next)) {
    std::optional<AdvertiseCursor> from = resweep->first;
    if (bound && (!from || *from < *bound)) from = bound;
    const auto [slice_rows, slice_next] = page(from, resweep->second);
    commit_resweep(plane, slice_rows, resweep->second, slice_next);
  }
  return bodies;
}

// Looks a stored body up by its hash without judging who asks; fetch_with does that. A kind
// without an index row type, an unknown hash and a failed lookup all come back as nullopt, so the
// caller cannot tell them apart.
std::optional<std::vector<std::uint8_t>> ReplicationBridge::envelope_bytes_by_hash(
    EnvelopeKind kind, const EnvelopeHash& hash) const {
  if (kind == EnvelopeKind::revocation) return revocation_body_by_hash(hash);
  const auto row_type = row_type_name(kind);
  if (!row_type) return std::nullopt;
  try {
    return config_.directory->lookup_signed_record_by_content_hash(*row_type,
                                                                   base::hex_encode(hash));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> ReplicationBridge::fetch(
    EnvelopeKind kind, const EnvelopeHash& hash,
    const std::optional<std::string>& requester) const {
  AudienceMemo memo;
  return fetch_with(kind, hash, requester, memo);
}

void ReplicationBridge::fetch_each(EnvelopeKind kind, std::span<const EnvelopeHash> hashes,
                                   const std::optional<std::string>& requester,
                                   const FetchSink& take) const {
  // One memo serves the whole batch, so questions about the requester are asked once and not once
  // per hash. The sink ends the batch early by returning false.
  AudienceMemo memo;
  for (const EnvelopeHash& hash : hashes)
    if (!take(hash, fetch_with(kind, hash, requester, memo))) return;
}

void ReplicationBridge::fetch_each(EnvelopeKind kind, std::span<const EnvelopeHash> hashes,
                                   const std::optional<std::string>& requester,
                                   const FetchSink& take, RoundGateMemo& round) const {
  // A round memo holds answers for one peer and one kind. If either differs, or no offer filled
  // the round, the batch runs with a memo of its own, since reusing the answers would judge this
  // requester by another's rights.
  if (!round.memo_ || round.kind_ != kind || round.peer_ != requester) {
    fetch_each(kind, hashes, requester, take);
    return;
  }
  for (const EnvelopeHash& hash : hashes)
    if (!take(hash, fetch_with(kind, hash, requester, *round.memo_))) return;
}

// Loads the body, judges it for the requester where the kind is gated, and only then counts it as
// served. The decoded document serves the judgement alone; what goes out is the body as it was
// loaded, so its bytes still match the requested hash.
std::optional<std::vector<std::uint8_t>> ReplicationBridge::fetch_with(
    EnvelopeKind kind, const EnvelopeHash& hash, const std::optional<std::string>& requester,
    AudienceMemo& memo) const {
  auto body = envelope_bytes_by_hash(kind, hash);
  if (!body) {
    withhold(WithholdReason::envelope_unfetchable, requester,
             std::string(envelope_kind_token(kind)) + ":" + base::hex_encode(hash));
    return std::nullopt;
  }
  const bool gated =
      group_scoped(kind) || kind == EnvelopeKind::attestation || kind == EnvelopeKind::key_grant;
  if (gated) {
    std::optional<ReplicatedDocument> doc;
    try {
      doc = read_wire_document(
          kind, std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    } catch (const std::exception&) {
      // A stored body this node cannot read again is not served: its audience is unknown.
    }
    // The reason recorded depends on the kind: group rows count as outside the membership plane,
    // attestations and key grants as outside the send set.
    if (!doc) {
      withhold(group_scoped(kind) ? WithholdReason::group_record_not_member_or_invitee
                                  : WithholdReason::recipient_not_in_send_set,
               requester,
               "fetch: " + std::string(envelope_kind_token(kind)) +
                   " does not decode — audience unreadable");
      return std::nullopt;
    }
    const bool withheld =
        kind == EnvelopeKind::attestation
            ? attestation_withheld(std::get<records::Attestation>(*doc), requester, memo, "fetch")
        : kind == EnvelopeKind::key_grant
            ? key_grant_withheld(std::get<records::Attestation>(*doc), requester, "fetch")
            : group_row_withheld(kind, *doc, requester, memo, "fetch");
    if (withheld) return std::nullopt;
  }
  // Reached only by bodies that passed, so withheld rows do not appear in the served count.
  if (config_.metrics)
    config_.metrics->replication_envelopes_served_total.add(envelope_kind_token(kind));
  // A removal is marked as delivered to a particular peer, so an unattributed request leaves the
  // ledger alone.
  if (config_.edge_metrics && requester && removal_kind(kind))
    config_.edge_metrics->removal_delivery.note_removal_served(
        envelope_kind_token(kind), hash, *requester, unix_millis(base::Instant::now()));
  return body;
}

// Runs the gates in turn and stops at the first that withholds; true means withheld. The pause,
// quarantine and relay checks apply to every requester, while the trace and capability gates need
// a named peer. The audience check comes last, after the cheaper answers kept in the memo have had
// their say.
bool ReplicationBridge::attestation_withheld(const records::Attestation& row,
                                             const std::optional<std::string>& peer,
                                             AudienceMemo& memo, std::string_view site) const {
  const std::string label = peer_text(peer);
  if (trace_paused(row, peer, "config-paused-" + std::string(site))) return true;
  if (quarantine_consult(row, label, memo.offer)) return true;
  if (relay_withheld(row, peer, site)) return true;
  const bool trace = is_trace_attestation(row);
  if (peer) {
    // The serve gate is asked once per sweep, at its first trace row.
    if (trace) {
      // The optional tells not yet asked from asked and refused. A sweep without trace rows
      // therefore does not ask the gate at all.
      if (!memo.offer.trace_permitted) memo.offer.trace_permitted = trace_serve_gate(*peer);
      if (!*memo.offer.trace_permitted) return true;
    }
    if (recipient_capability_gate(row, *peer, memo.offer)) return true;
  } else if (trace) {
    // The serve gate judges a peer's own key; a request that names none is not served traces.
    withhold(WithholdReason::recipient_not_in_send_set, peer,
             std::string(site) + ": trace attestation " + row.attestation_id +
                 " withheld from an unattributed requester — the serve gate needs the peer's "
                 "key");
    return true;
  }
  if (const auto withheld = serve_gate(row, peer, memo, site)) {
    withhold(withheld->first, peer, std::string(site) + ": " + withheld->second);
    return true;
  }
  return false;
}

bool ReplicationBridge::key_grant_withheld(const records::Attestation& row,
                                           const std::optional<std::string>& peer,
                                           std::string_view site) const {
  if (peer) {
    try {
      // The audience check takes the row as JSON, so the row is written in wire form and parsed
      // back.
      const auto view = base::json::parse(wire_bytes(ReplicatedDocument(row)));
      if (key_grant_row_may_receive(view, *peer)) return false;
    } catch (const std::exception&) {
      // A row that cannot be viewed as JSON is judged unreadable: withheld.
    }
  }
  // Reached by an unattributed request, an unreadable row and a refusal alike: a key grant needs a
  // named recipient, so all three are recorded and withheld.
  withhold(WithholdReason::recipient_not_in_send_set, peer,
           std::string(site) +
               ": key_grant set not addressed to the requester, or outside its cohort audience "
               "(persist may_receive; FenraEdge#761)");
  return true;
}

bool ReplicationBridge::group_row_withheld(EnvelopeKind kind, const ReplicatedDocument& doc,
                                           const std::optional<std::string>& peer,
                                           AudienceMemo& memo, std::string_view site) const {
  const std::optional<GroupPlaneRef> ref = group_plane_ref_of(kind, doc);
  if (!ref || ref->group_key_id.empty()) {
    withhold(WithholdReason::group_record_not_member_or_invitee, peer,
             std::string(site) + ": " + std::string(envelope_kind_token(kind)) +
                 ": the row names no group");
    return true;
  }
  // One context per sweep: its memo makes a page of one group cost one read per named member.
  if (!memo.plane) memo.plane = MembershipPlaneContext{std::string(site), peer, kind, {}};
  return !membership_plane_may_receive(*memo.plane, *ref);
}

// Returns a reason and text when the row is outside the requester's audience, or nothing when it
// may go. A named peer is judged by its reach and then by the audience gate; a request without a
// name gets only rows meant for everyone. The caller records the reason.
std::optional<std::pair<WithholdReason, std::string>> ReplicationBridge::serve_gate(
    const records::Attestation& att, const std::optional<std::string>& requester,
    AudienceMemo& memo, std::string_view site) const {
  if (requester) {
    // The reach of the plane toward this peer is asked once per sweep; no reach withholds
    // every attestation row.
    if (!memo.reach) {
      // Without a configured callback the reach is consent. A callback that throws gives no reach,
      // so the failure withholds the rows, and that answer stays for the rest of the sweep.
      std::optional<AttestationReach> reach = AttestationReach::consent;
      if (config_.attestation_reach) {
        try {
          reach = config_.attestation_reach(*requester);
        } catch (const std::exception&) {
          reach.reset();
        }
      }
      memo.reach = reach;
    }
    if (!*memo.reach)
      return std::pair{WithholdReason::recipient_not_in_send_set,
                       std::string("attestation: not consent-included")};
    return attestation_audience_gate(att, *requester, **memo.reach, site, memo.gate);
  }
  // An unattributed request receives only rows whose audience is everyone, resolved once per
  // (scope, target) and sweep; a failed read withholds.
  std::optional<std::string> target;
  try {
    if (auto t = records::cohort_target_of_payload(att.attestation_envelope))
      target = std::string(*t);
  } catch (const std::exception& e) {
    return std::pair{WithholdReason::recipient_not_in_send_set,
                     std::string("audience unreadable — ") + e.what()};
  }
  // An empty scope is read as `federation`, so such rows share a memo entry with rows that spell
  // it out. An untargeted row of either sort has the key `federation` followed by a newline; a
  // target would follow that newline.
  const std::string scope = att.cohort_scope.empty() ? "federation" : att.cohort_scope;
  const std::string key = scope + '\n' + target.value_or("");
  auto it = memo.audiences.find(key);
  if (it == memo.audiences.end()) {
    std::optional<federation::audience::AudienceNodes> nodes;
    try {
      nodes = federation::audience::resolve_audience_nodes(*config_.directory, scope, target);
    } catch (const std::exception&) {
      nodes.reset();
    }
    // A failed resolution is stored as an empty entry, so it is not retried for the next row of
    // the same scope and target in this sweep.
    it = memo.audiences.emplace(key, std::move(nodes)).first;
  }
  if (!it->second ||
      !std::holds_alternative<federation::audience::audience_nodes::Everyone>(*it->second))
    return std::pair{WithholdReason::recipient_not_in_send_set,
                     "peer is outside the row's audience (`" + scope + "`)"};
  return std::nullopt;
}

bool ReplicationBridge::bodies_pulled(EnvelopeKind kind) const {
  // Judges by the tier as it was last refreshed; nothing is resolved here.
  return bodies_pulled_at(serve_tier_.tier(), kind);
}

void ReplicationBridge::refresh_serve_tier() const {
  // With no resolver, or no key to resolve for, the tier stays as it is.
  if (!config_.serve_tier_resolver || !config_.local_key_id) return;
  serve_tier_.refresh(
      [&] { return config_.serve_tier_resolver->resolve_serve_tier(*config_.local_key_id); });
}

bool ReplicationBridge::is_refused(EnvelopeKind kind, const EnvelopeHash& hash) const {
  const bool suppressed = refusals_.is_backed_off(kind, hash, RefusalBackoff::Clock::now());
  // Counts answers, not rows: the same row asked about in three rounds of its backoff adds three.
  // Relaxed order is enough for a number that guards no other data.
  if (suppressed) suppressed_wants_.fetch_add(1, std::memory_order_relaxed);
  return suppressed;
}

// Remembers a signer to ask a peer for. The pair of signer and peer is listed once, whatever the
// kind, and at the cap the oldest entry makes room for the new one.
void ReplicationBridge::note_missing_signer(EnvelopeKind kind, const std::string& signer,
                                            const std::optional<std::string>& peer) {
  std::lock_guard lock(missing_mutex_);
  for (const auto& m : missing_)
    if (m.signer == signer && m.peer == peer) return;
  if (missing_.size() >= kMissingSignerCap) missing_.pop_front();
  missing_.push_back({kind, signer, peer});
}

// Hands out the oldest signer noted for this peer and removes it, so one note leads to one
// request. Entries noted without a peer do not match any name and stay until the cap pushes them
// out.
std::optional<std::string> ReplicationBridge::take_missing_signer(const std::string& peer) {
  std::lock_guard lock(missing_mutex_);
  for (auto it = missing_.begin(); it != missing_.end(); ++it) {
    if (it->peer == peer) {
      std::string signer = std::move(it->signer);
      missing_.erase(it);
      return signer;
    }
  }
  return std::nullopt;
}

// Needs a configured pull_sink, which the caller has checked. The sink receives the row decoded
// afresh from the applied bytes, and what it throws is logged here so that it does not undo the
// apply that already succeeded.
void ReplicationBridge::offer_to_puller(std::span<const std::uint8_t> bytes) const {
  try {
    ReplicatedDocument doc = read_wire_document(
        EnvelopeKind::attestation,
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (const auto* row = std::get_if<records::Attestation>(&doc)) config_.pull_sink(*row);
  } catch (const std::exception& e) {
    // The row was admitted from these very bytes; a sink that throws loses this offer only.
    base::log::warn(kTarget, "an admitted row could not be offered to the blob puller",
                    {{"error", e.what()}});
  }
}

void ReplicationBridge::install_plane_kick(PlaneKick kick) {
  std::lock_guard lock(kick_mutex_);
  plane_kick_ = std::move(kick);
}

// Works out which signer, if any, the settled row has just bound, and releases the occurrences
// waiting for it. An occurrence names that signer directly; an attestation does so only as a
// delegation with an owner-binding envelope, where the attested key is the one bound.
void ReplicationBridge::release_bound_signer(EnvelopeKind kind,
                                             std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only a delegation can bind a node to its owner: skip parsing every other attestation.
  if (kind == EnvelopeKind::attestation && text.find("delegates_to") == std::string_view::npos)
    return;
  std::optional<ReplicatedDocument> doc;
  try {
    doc = read_wire_document(kind, text);
  } catch (const std::exception&) {
    return;
  }
  std::string signer;
  if (kind == EnvelopeKind::identity_occurrence) {
    signer =
        std::get<records::SignedIdentityOccurrence>(*doc).identity_occurrence.occurrence_key_id;
  } else if (kind == EnvelopeKind::attestation) {
    const auto& row = std::get<records::Attestation>(*doc);
    if (row.attestation_type != "delegates_to" ||
        !records::is_owner_binding_envelope(row.attestation_envelope))
      return;
    signer = row.attested_key_id;
  }
  // Kinds other than the two above leave the signer empty and end here.
  if (signer.empty()) return;
  const auto [released, kicked] = release_and_ask_again(signer);
  if (released == 0) return;
  signer_releases_total_.fetch_add(released);
  base::log::info(kTarget,
                  "signer is now bound to its identity — released the rows refused while it was "
                  "not, and asked their peers again now (FenraEdge#776)",
                  {{"signer", signer}, {"released", released}, {"kicked", kicked}});
}

// Releases the rows filed under a key and kicks each pair of kind and peer they came from. Three
// rows from two pairs, of which one kick is accepted, give {3, 1}. The signer counter is left to
// the callers, because communities are released through here too and are not signers.
std::pair<std::size_t, std::uint64_t> ReplicationBridge::release_and_ask_again(
    const std::string& waited_for) {
  const RefusalBackoff::Released released = refusals_.release_signer(waited_for);
  if (released.rows == 0) return {0, 0};
  PlaneKick kick;
  {
    std::lock_guard lock(kick_mutex_);
    // The callback is copied under the lock and called outside it, so a kick may take its time, or
    // install another one, without blocking on this mutex.
    kick = plane_kick_;
  }
  std::uint64_t kicked = 0;
  if (kick) {
    for (const auto& [plane_kind, peer] : released.pairs) {
      if (kick(peer, plane_kind)) ++kicked;
    }
  }
  return {released.rows, kicked};
}

// Returns the community a membership row is waiting for, provided the directory was read and does
// not have it. A present community, another kind, an unreadable row or a failed read gives
// nothing, and the row then keeps its ordinary backoff.
std::optional<std::string> ReplicationBridge::community_refused_for(
    EnvelopeKind kind, std::span<const std::uint8_t> bytes) const {
  if (kind != EnvelopeKind::community_membership_widening &&
      kind != EnvelopeKind::community_membership_listing)
    return std::nullopt;
  std::string community;
  try {
    const ReplicatedDocument doc = read_wire_document(
        kind, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    community = kind == EnvelopeKind::community_membership_widening
                    ? std::get<records::SignedCommunityMembershipWidening>(doc)
                          .community_membership_widening.community_key_id
                    : std::get<records::SignedCommunityMembershipListing>(doc)
                          .community_membership_listing.community_key_id;
    if (community.empty() || config_.directory->lookup_community(community)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable, or not known to be missing: the ordinary window applies
  }
  return community;
}

// Applies one received body and then does the follow-up work: counters, cache drops, backoff, and
// the release of rows that waited for this one. A row refused for now is filed under the key or
// community it lacks. The outcome returned is that of the apply itself; the later steps do not
// change it.
ApplyOutcome ReplicationBridge::apply_envelope_bytes(
    EnvelopeKind kind, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& source_peer) {
  base::log::trace(kTarget, "apply_envelope_bytes: receiving from attributed peer (FenraEdge#426)",
                   {{"kind", envelope_kind_name(kind)}, {"source_peer", peer_text(source_peer)}});
  const EnvelopeHash hash = crypto::sha256(bytes);
  // The same body arriving from two sessions at once is applied one after the other, so the
  // second meets the stored row and is counted a duplicate: a store's read-then-write door can
  // otherwise answer "inserted" to both.
  {
    std::unique_lock lock(applying_mutex_);
    // The wait is for this kind and hash only, so different bodies are applied in parallel.
    applying_done_.wait(lock, [&] { return !applying_.contains({kind, hash}); });
    applying_.insert({kind, hash});
  }
  ApplyOutcome outcome = apply_row_by_kind(apply_, kind, bytes, source_peer);
  {
    std::lock_guard lock(applying_mutex_);
    applying_.erase({kind, hash});
  }
  // All waiters must wake, because each waits for its own body: notify_one could wake a thread
  // whose body is still being applied and leave the right one asleep.
  applying_done_.notify_all();
  const std::string_view token = envelope_kind_token(kind);
  if (config_.metrics) {
    if (std::holds_alternative<Applied>(outcome))
      config_.metrics->replication_applied_total.add(token);
    else if (std::holds_alternative<Duplicate>(outcome))
      config_.metrics->replication_duplicate_total.add(token);
    else if (std::holds_alternative<Refused>(outcome))
      config_.metrics->apply_refusals_by_kind.add(token);
  }
  if (std::holds_alternative<Applied>(outcome)) {
    // Comes before the watch, the puller and the wake, so that whatever they trigger does not read
    // ownership cached before this row. A duplicate changed nothing and skips the whole block.
    invalidate_after_apply(kind, bytes);
    applied_rows_.fetch_add(1);
    if (applied_watch_) applied_watch_();
    if (config_.pull_sink && kind == EnvelopeKind::attestation) offer_to_puller(bytes);
    if (config_.key_grant_wake && kinds::facts(kind).widens_key_readers)
      config_.key_grant_wake->notify();
  }
  const auto now = RefusalBackoff::Clock::now();
  // A duplicate settles a row as well as a fresh insert does: the node holds it, so its backoff is
  // cleared and the rows waiting for it can go.
  const bool settled =
      std::holds_alternative<Applied>(outcome) || std::holds_alternative<Duplicate>(outcome);
  if (settled) {
    refusals_.clear_refusal(kind, hash);
  } else {
    const auto* refused = std::get_if<Refused>(&outcome);
    // An outcome that is neither settled nor Refused counts as terminal here.
    const bool terminal = !refused || refused->terminal;
    const std::uint64_t backoff = refusals_.record_refusal(kind, hash, terminal, now);
    base::log::debug(kTarget,
                     "apply refused — the round's want will skip these bytes until the backoff "
                     "window elapses (FenraEdge#544)",
                     {{"kind", envelope_kind_name(kind)},
                      {"envelope_hash", base::hex_encode(hash)},
                      {"retry", terminal ? "terminal" : "transient"},
                      {"backoff_secs", backoff},
                      {"remembered", refusals_.remembered_count()}});
  }
  if (settled && kind == EnvelopeKind::key) {
    // A Key that lands releases the rows parked on it; the next round asks for them again.
    std::optional<std::string> key_id;
    try {
      const auto value = base::json::parse_bytes(bytes);
      const base::json::Value* record = value.find("record");
      // The id is looked for inside `record` when that member exists, and at the top level
      // otherwise. A `record` without a key_id gives none, and nothing is released.
      const base::json::Value* id = record ? record->find("key_id") : value.find("key_id");
      if (id && id->is_string()) key_id = id->as_string();
    } catch (const base::Error&) {
    }
    if (key_id) {
      const auto released = refusals_.release_parked_rows(*key_id);
      if (!released.empty()) {
        signer_releases_total_.fetch_add(released.size());
        base::log::info(kTarget,
                        "signer's Key landed — released the rows parked on it; the next round "
                        "asks for them again (FenraEdge#679)",
                        {{"signer", *key_id}, {"released", released.size()}});
      }
    }
  }
  // This runs for duplicates too, so a binding that is already stored can still release rows that
  // were filed after it first arrived.
  if (settled && (kind == EnvelopeKind::attestation || kind == EnvelopeKind::identity_occurrence)) {
    release_bound_signer(kind, bytes);
  }
  if (settled && kind == EnvelopeKind::community) {
    std::string community;
    try {
      community =
          std::get<records::SignedCommunity>(
              read_wire_document(kind, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                        bytes.size())))
              .community.community_key_id;
    } catch (const std::exception&) {
    }
    if (!community.empty()) {
      // Membership rows are filed under the community's key id with index_on_signer, the call used
      // for unbound signers, so the same release finds them.
      const auto [released, kicked] = release_and_ask_again(community);
      if (released > 0) {
        base::log::info(kTarget,
                        "community landed — released the membership rows refused before it, and "
                        "asked their peers again now",
                        {{"community", community}, {"released", released}, {"kicked", kicked}});
      }
    }
  }
  // Terminal refusals stay with their backoff. For the others, the reason is worked out by asking
  // what the node still lacks: the signer's key, the community, or the signer's owner.
  if (const auto* refused = std::get_if<Refused>(&outcome); refused && !refused->terminal) {
    if (auto signer = envelope_signer_key_id(bytes)) {
      std::optional<records::KeyRecord> key;
      // Tells a key that is absent from a lookup that failed. Parking needs a confirmed absence,
      // because it is the arrival of that key that ends it.
      bool looked_up = true;
      try {
        key = config_.directory->lookup_public_key(*signer);
      } catch (const std::exception&) {
        looked_up = false;
      }
      // True when the key is held, and also when the lookup failed. In both cases a missing
      // community or owner may still explain the refusal, and each is checked by a read of its
      // own.
      if (!(looked_up && !key)) {
        // A membership row that came before its community waits for the community row.
        if (const auto community = community_refused_for(kind, bytes);
            community && refusals_.index_on_signer(kind, hash, *community, source_peer)) {
          base::log::debug(kTarget,
                           "membership row refused before its community — filed under the "
                           "community; its arrival releases and re-asks it",
                           {{"envelope_hash", base::hex_encode(hash)},
                            {"community", *community},
                            {"from", peer_text(source_peer)}});
        }
      }
      if (!(looked_up && !key) && kind == EnvelopeKind::identity_occurrence) {
        // The signer is known but owned by no one yet: the occurrence waits for the binding
        // (release_bound_signer) instead of its backoff window.
        std::optional<std::string> owner;
        bool owner_read = true;
        try {
          owner = federation::admission::owner_of(*config_.directory, *signer);
        } catch (const std::exception&) {
          owner_read = false;
        }
        // Needs an owner read that succeeded and found nobody. A failed read proves nothing, so
        // the row then waits out its ordinary window.
        if (owner_read && !owner && refusals_.index_on_signer(kind, hash, *signer, source_peer)) {
          base::log::debug(kTarget,
                           "occurrence refused before its signer was bound — indexed on the "
                           "signer; its binding releases and re-asks it (FenraEdge#776)",
                           {{"envelope_hash", base::hex_encode(hash)},
                            {"signer", *signer},
                            {"from", peer_text(source_peer)}});
          // A binding stored while this row was being refused released nothing: look again.
          bool bound_meanwhile = false;
          try {
            bound_meanwhile =
                federation::admission::owner_of(*config_.directory, *signer).has_value();
          } catch (const std::exception&) {
          }
          // The second look follows the indexing on purpose: a binding stored earlier is found by
          // it, and one stored later finds the row in the index, so neither order leaves the row
          // waiting for an event that has passed.
          if (bound_meanwhile)
            signer_releases_total_.fetch_add(release_and_ask_again(*signer).first);
        }
      }
      if (looked_up && !key) {
        const std::uint64_t backoff = refusals_.park_on_signer(kind, hash, *signer, now);
        signer_parks_total_.fetch_add(1);
        base::log::debug(kTarget,
                         "apply refused STRUCTURALLY — the signer's Key is not held; parked "
                         "until it lands, quiet meanwhile (FenraEdge#679)",
                         {{"kind", envelope_kind_name(kind)},
                          {"envelope_hash", base::hex_encode(hash)},
                          {"signer", *signer},
                          {"backoff_secs", backoff},
                          {"parked", refusals_.parked_count()}});
        // A Key that landed after the look above released nothing, the row not being parked
        // yet: look again now that it is, or the row would sit out its whole window.
        bool landed_meanwhile = false;
        try {
          landed_meanwhile = config_.directory->lookup_public_key(*signer).has_value();
        } catch (const std::exception&) {
        }
        // If this second lookup fails, the row stays parked until the key is applied or its window
        // runs out. If the key is there, all rows parked on the signer go, not just this one.
        if (landed_meanwhile) {
          const auto released = refusals_.release_parked_rows(*signer);
          signer_releases_total_.fetch_add(released.size());
          if (!released.empty()) {
            base::log::info(kTarget,
                            "signer's Key landed while its row was being refused — released the "
                            "rows parked on it; the next round asks for them again (FenraEdge#679)",
                            {{"signer", *signer}, {"released", released.size()}});
          }
        }
      }
    }
  }
  return outcome;
}

}  // namespace fenra::edge::replication
