#pragma once

// The replication bridge: the one object between the replication sessions and the directory,
// shared by every session, coordinator and responder of a runtime. It never fails its caller:
// a failed read or an unresolved gate yields an empty list or no body for this round, and a row
// kept from a peer is counted and recorded in the edge's withhold ledger.
//
// Threads: any. The refusal backoff, the missing-signer set and the edge's ledgers have locks of
// their own; none is held across a directory call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/accord_relay_gate.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/edge/replication/audience_key.hpp"
#include "fenra/edge/replication/lookup_limiter.hpp"
#include "fenra/edge/replication/mesh_config.hpp"
#include "fenra/edge/replication/protocol.hpp"
#include "fenra/edge/replication/refusal_backoff.hpp"
#include "fenra/edge/replication/serve_tier.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"

namespace fenra::records {
struct ServedAttestation;
struct Attestation;
}  // namespace fenra::records

namespace fenra::edge::replication {

struct HoldingEntry;
class KeyGrantWake;

// How far the attestation plane reaches toward one peer: a consent grant names it (or the
// person it is bound to), it is one of this node's own collective, one of a family member's,
// or nothing names it and only this node's own allegiance facts may follow.
enum class AttestationReach : std::uint8_t { consent, self_collective, family, first_contact };
std::string_view attestation_reach_word(AttestationReach reach) noexcept;

// Whether a peer may receive one attestation row, and on what basis: 0 the peer wrote it, 1 it
// is a subject of the row, 2 the audience is unbounded, 3 the peer is in the bounded audience,
// 4 it is not (also the answer of a failed read), 5 the row's cohort target is unreadable.
struct AudienceVerdict {
  bool withheld = true;
  std::uint8_t basis = 4;
  bool operator==(const AudienceVerdict&) const = default;
};

// The owner of a node key as the bridge last read it; Unresolved when the read failed.
struct OwnerLookup {
  enum class Kind : std::uint8_t { Owner, NoOwner, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string owner;  // Owner only
};

// Who may receive the identity rows about one node: anyone (its owner binding is announced, or
// it has no owner), only the owner's nodes (not announced), or nobody but the node itself (the
// state could not be read).
struct IdentityAudience {
  enum class Kind : std::uint8_t { Everyone, Nodes, Unresolved };
  Kind kind = Kind::Unresolved;
  std::set<std::string> nodes;  // Nodes only
};
// None: `recipient` may have the rows about `subject`; a node always receives its own.
std::optional<WithholdReason> identity_row_verdict(const IdentityAudience& audience,
                                                   const std::string& subject,
                                                   const std::optional<std::string>& recipient);

// The question put to the membership-plane gate: the group ("family" or "community" and its key
// id) and the member a row names, if any.
struct GroupPlaneRef {
  std::string kind_word;
  std::string group_key_id;
  std::optional<std::string> named_member;
};

// The caller's side of the membership-plane gate for one sweep, which serves one peer: where it
// asks from, the peer (none for an unattributed request), the kind of the rows and the verdicts
// already reached, by (kind word, group, named member). Owned by the caller's task.
struct MembershipPlaneContext {
  std::string site;
  std::optional<std::string> peer;
  EnvelopeKind kind = EnvelopeKind::family;
  std::map<std::string, bool> memo;
};

// What a producer's consent grant asks of a recipient: for rows whose dimension one of the
// grant's prefixes covers, the capabilities the recipient must hold, in the grant's order.
struct ProducerRestriction {
  std::vector<std::string> attestation_prefixes;
  std::vector<std::string> capabilities;
};

// The per-sweep memories of the trace, producer-restriction and quarantine gates, dropped with
// the sweep: the trace gate's answer for the sweep's peer, each author's restrictions (none: its
// grants could not be read) and each author's quarantine verdict (0 clear, 1 withheld, 2 the
// consult failed). Owned by one caller.
struct OfferGateCaches {
  std::optional<bool> trace_permitted;
  std::map<std::string, std::optional<std::vector<ProducerRestriction>>> capabilities;
  std::map<std::string, std::uint8_t> quarantine;
};

// The key whose cached facts an applied attestation changes: the subject of a recantation or a
// withdrawal, or of a supersession or delegation that binds an owner; none otherwise.
std::optional<std::string> cache_key_of_attestation(const records::Attestation& row);

// The per-requester limits of pulls by name about a subject other than this node.
LookupLimiterConfig subject_lookup_limits();

// The bridge-wide bound on holdings page reads in progress at once, with its counters. A bound
// of 0 means unbounded: nothing waits.
class SweepLimiter {
 public:
  explicit SweepLimiter(std::uint64_t bound) : bound_(bound) {}
  class Permit {
   public:
    explicit Permit(SweepLimiter* limiter) : limiter_(limiter) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { limiter_->release(); }

   private:
    SweepLimiter* limiter_;
  };
  // Waits for a permit when bounded; dropping the Permit gives it back.
  Permit acquire();
  std::uint64_t bound() const { return bound_; }
  std::uint64_t in_flight() const { return in_flight_.load(); }
  std::uint64_t peak() const { return peak_.load(); }
  std::uint64_t total() const { return total_.load(); }

 private:
  void release();
  const std::uint64_t bound_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> total_{0};
};

struct BridgeConfig {
  std::shared_ptr<const federation::FederationDirectory> directory{};
  std::shared_ptr<ReplicationMetrics> metrics{};  // optional
  // The edge's counters: its withhold ledger and its removal-delivery ledger. Optional: without
  // them nothing is recorded.
  std::shared_ptr<EdgeMetrics> edge_metrics{};
  bool operational_providers = false;
  std::function<void(const std::string&)> revoked_key_hook{};  // optional
  std::uint32_t page_limit = 512;
  std::uint32_t sweep_page_rows = 0;          // 0: page_limit alone
  std::uint64_t advertise_sweep_permits = 0;  // 0: unbounded
  // This node's own key id: nothing is Rooted with a peer while it is missing.
  std::optional<std::string> local_key_id{};
  // The key ids whose own rows this node publishes (its own keys and its owner among them);
  // none: the local key id and its owner as owner_of_cached reads them.
  std::function<std::vector<std::string>()> publish_set{};
  // Per identity plane (key, identity_occurrence, transport_destination): the key ids whose own
  // rows of that plane this node advertises, or none for a plane it does not cover (the
  // publish set above then decides). Must not block.
  std::function<std::optional<std::vector<std::string>>(EnvelopeKind)> publish_sets_by_kind{};
  // The reach of the attestation plane toward a peer, for the whole of one sweep; no value
  // withholds every attestation row. None wired: every attributed peer is reached by consent.
  std::function<std::optional<AttestationReach>(const std::string& peer)> attestation_reach{};
  // The pull sink of sealed content: offered every attestation row once it is admitted, so the
  // blob puller fetches the bytes it references. Must not block; none: nothing is offered.
  std::function<void(const records::Attestation&)> pull_sink{};
  // The engine whose key-grant door admits replicated key-grant sets (see ApplyContext).
  std::shared_ptr<const engine::AdoptEngine> engine{};
  // Woken by every admitted key-grant set (see ApplyContext); optional.
  std::shared_ptr<blob_swarm::ParkedDagKeyRegister> key_register{};
  // This node's signing identities, for seating members on replicated acceptances (see
  // ApplyContext); none: acceptances are only stored.
  std::optional<std::vector<std::shared_ptr<const records::LocalSigner>>> local_identities{};
  // The mesh configuration relief; none: nothing is relieved.
  std::shared_ptr<const ReplicationMeshConfig> mesh_config{};
  // Resolves this node's serve tier (from `local_key_id`); none: the tier stays none.
  std::shared_ptr<const ServeTierResolver> serve_tier_resolver{};
  // Judges whether this node may carry each accord row it would offer or serve; none: accord
  // rows are not gated.
  std::shared_ptr<AccordRelayGate> accord_relay_gate{};
  // Raised by every admitted row that can change whom this node owes its keys to (a device, a
  // community's roster, an owner binding), so the key-grant emitter's next full pass hands the
  // epochs this node minted to the readers it has just learnt of; none: nothing is raised.
  std::shared_ptr<KeyGrantWake> key_grant_wake{};
};

class ReplicationBridge {
  struct AudienceMemo;

 public:
  // The attestation gates' memory of one round toward one peer: what the round's summary sweep
  // learnt of authors, audiences and the plane's reach serves the fetches that answer the same
  // round's want, as it serves the later rows of the sweep. Owned by the round's session and
  // begun afresh by each of its summaries; used by one thread at a time.
  class RoundGateMemo {
   public:
    RoundGateMemo();
    ~RoundGateMemo();
    RoundGateMemo(const RoundGateMemo&) = delete;
    RoundGateMemo& operator=(const RoundGateMemo&) = delete;
    // Forgets the round: the next fetch gates with a memory of its own.
    void reset();

   private:
    friend class ReplicationBridge;
    std::unique_ptr<AudienceMemo> memo_;
    std::optional<std::string> peer_;
    EnvelopeKind kind_ = EnvelopeKind::attestation;
  };

  static constexpr std::size_t kMissingSignerCap = 1024;
  static constexpr std::size_t kMaxPages = 4096;
  static constexpr std::size_t kWatermarkCap = 512;
  static constexpr std::size_t kEvidencePageBytes = 524'288;

  // A position in a listing ordered by (instant, id).
  using AdvertiseCursor = std::pair<base::Instant, std::string>;
  using PlaneKey = std::pair<std::string, EnvelopeKind>;
  std::optional<AdvertiseCursor> read_watermark(const PlaneKey& plane) const;
  // After a head page: the re-sweep slice to read (start, budget) once the plane is caught up.
  std::optional<std::pair<std::optional<AdvertiseCursor>, std::uint32_t>> advance_watermark(
      const PlaneKey& plane, std::uint64_t rows, std::uint32_t limit,
      std::optional<AdvertiseCursor> next) const;
  void commit_resweep(const PlaneKey& plane, std::uint64_t rows, std::uint32_t limit,
                      std::optional<AdvertiseCursor> next) const;

  explicit ReplicationBridge(BridgeConfig config);

  // The key ids whose rows of `kind` this node advertises: the per-plane publish set's answer
  // for the kind, else the publish set, else this node's own key and its owner. A provider that
  // throws answers nothing.
  std::set<std::string> publish_set_for_kind(EnvelopeKind kind) const;

  // The references of every row of a plane this node holds: a full sweep of the plane's
  // listing, or the signed wire index for the planes without a listing sweep.
  std::vector<EnvelopeRef> holdings(EnvelopeKind kind) const;
  std::vector<EnvelopeRef> wire_hash_holdings(EnvelopeKind kind) const;
  // The holdings of one kind as this node advertises them. With a member: that member's next
  // paced slice of the kind (at most one page budget of rows, resuming where its previous slice
  // stopped). Without: the whole view, read from the start (at most kMaxPages pages). Each
  // content hash is listed once, in reading order. Never fails: a failed read shortens the view.
  std::vector<HoldingEntry> fan_out_for_member(const std::optional<std::string>& member,
                                               EnvelopeKind kind) const;
  // fan_out_for_member; with the edge's metrics wired, each row of a removal plane it lists is
  // tracked in their removal-delivery ledger.
  std::vector<HoldingEntry> holdings_view(const std::optional<std::string>& member,
                                          EnvelopeKind kind) const;
  // The edge's counters the bridge records into; null when none were wired.
  const std::shared_ptr<EdgeMetrics>& edge_metrics() const { return config_.edge_metrics; }
  // The largest page any holdings drain has read.
  std::uint64_t page_rows_high_water() const { return page_rows_high_water_.load(); }
  // What this node offers the peer in a summary. For the identity-occurrence, transport and
  // membership-plane kinds: the peer's next paced slice (fan_out_for_member with the peer as
  // member), its pages masked by the peer's membership plane; for the others the holdings, the
  // attestation planes through their gates. Fetch still decides per body. The rows of the
  // removal planes offered here are tracked in the edge's removal-delivery ledger.
  std::vector<EnvelopeRef> advertise(EnvelopeKind kind,
                                     const std::optional<std::string>& peer) const;
  // advertise, beginning `round` afresh for the fetches of the same round (attestation plane;
  // the other planes leave it empty).
  std::vector<EnvelopeRef> advertise(EnvelopeKind kind, const std::optional<std::string>& peer,
                                     RoundGateMemo& round) const;
  // The references of the rows about one subject that `peer` may have (a peer's pull). The
  // subject itself may pull every plane; anyone else only the public planes, and about a
  // subject other than this node only when the two nodes share a trust root and the peer is
  // within its lookup limits. Never fails: a refusal or a failed read answers fewer rows.
  std::vector<EnvelopeRef> subject_holdings(EnvelopeKind kind, const std::string& subject,
                                            const std::optional<std::string>& peer) const;
  // The accord evidence bundles a peer's cursor pull asks for: one page from the peer's
  // watermark (and `since`), then a re-sweep slice with what the page left of its budget once
  // the peer is caught up. Every other kind answers nothing.
  std::vector<std::vector<std::uint8_t>> cursor_read(EnvelopeKind kind,
                                                     const std::optional<std::string>& peer,
                                                     std::optional<base::Instant> since) const;
  // The stored body of one row, found by its content hash, with no check of who asks. A key
  // revocation is looked up among the revocations of the keys the revocation fan-out offers,
  // so every revocation this node advertises can be fetched.
  std::optional<std::vector<std::uint8_t>> envelope_bytes_by_hash(EnvelopeKind kind,
                                                                  const EnvelopeHash& hash) const;
  // The body for one requester, after the gates that decide whether it may receive it.
  std::optional<std::vector<std::uint8_t>> fetch(EnvelopeKind kind, const EnvelopeHash& hash,
                                                 const std::optional<std::string>& requester) const;
  // fetch for each hash of one request, in order. The gates keep their per-author and
  // per-audience answers across the request as a sweep keeps them across its rows, so a want of
  // one author's rows consults that author's standing once, not once per body. `take` receives
  // each hash with its body (none: not served) and returns false to end the request there.
  using FetchSink =
      std::function<bool(const EnvelopeHash&, std::optional<std::vector<std::uint8_t>>)>;
  void fetch_each(EnvelopeKind kind, std::span<const EnvelopeHash> hashes,
                  const std::optional<std::string>& requester, const FetchSink& take) const;
  // fetch_each within a round: when `round` was begun by a summary of this plane to this same
  // requester, its memory carries on into these fetches; otherwise they keep one of their own.
  void fetch_each(EnvelopeKind kind, std::span<const EnvelopeHash> hashes,
                  const std::optional<std::string>& requester, const FetchSink& take,
                  RoundGateMemo& round) const;
  // Whether a session pulls the plane's bodies at the tier held now (no refresh, no lock).
  bool bodies_pulled(EnvelopeKind kind) const;
  // Brings the serve tier up to date when it is stale; without a resolver or a local key id
  // the tier is left as it is.
  void refresh_serve_tier() const;
  ServeTier serve_tier() const { return serve_tier_.tier(); }
  // True while the refusal backoff suppresses the hash; counts the suppression.
  bool is_refused(EnvelopeKind kind, const EnvelopeHash& hash) const;

  void note_missing_signer(EnvelopeKind kind, const std::string& signer,
                           const std::optional<std::string>& peer);
  std::optional<std::string> take_missing_signer(const std::string& peer);

  ApplyOutcome apply_envelope_bytes(EnvelopeKind kind, std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& source_peer);

  const RefusalBackoff& refusal_backoff() const { return refusals_; }
  SweepLimiter& sweep_limiter() const { return sweeps_; }
  std::uint64_t signer_parks_total() const { return signer_parks_total_.load(); }
  std::uint64_t signer_releases_total() const { return signer_releases_total_.load(); }
  std::uint64_t suppressed_wants_total() const { return suppressed_wants_.load(); }
  // The owner of a node key, remembered for 30 seconds; a failed read is not remembered.
  OwnerLookup owner_of_cached(const std::string& node) const;
  std::uint64_t owner_reads() const { return owner_reads_.load(); }
  // The ids of the live owner-bindings by `attester` about `attested` held at federation scope.
  // Throws the directory's error.
  std::set<std::string> live_owner_binding_ids(const std::string& attester,
                                               const std::string& attested) const;
  // Whether `peer` may receive the attestation, by its author, subjects, consent grant,
  // membership answer and cohort audience; verdicts are kept in `memo` for the caller's sweep.
  // Never throws: a failed read withholds.
  using RowMemo = std::map<AttestationAudienceKey, AudienceVerdict>;
  AudienceVerdict row_may_receive(const std::string& peer, const records::Attestation& row,
                                  RowMemo& memo) const;
  // The per-sweep memories of the attestation gate, dropped with the sweep.
  struct GateCaches {
    std::map<std::string, bool> rooted;                             // peer -> Rooted
    std::map<std::string, std::vector<std::string>> trusted_roots;  // attester -> roots
    std::map<std::string, bool> announced;                          // attestation id -> verdict
    RowMemo rows;
  };
  // Whether this node and `peer` share a valid trust root through their owners.
  bool rooted_with(const std::string& peer, GateCaches& caches) const;
  // The attestation gate for one attributed peer, reached as `reach`: the reason and text a
  // row is withheld under, or none when the peer may have it. `site` names the caller.
  std::optional<std::pair<WithholdReason, std::string>> attestation_audience_gate(
      const records::Attestation& row, const std::string& peer, AttestationReach reach,
      std::string_view site, GateCaches& caches) const;

  // Forget the cached owner facts of `key_id` (entries of it and entries it owns) and every
  // identity audience, or all.
  void invalidate_key_caches(const std::string& key_id) const;
  void invalidate_all_caches() const;

  // Who may receive the identity rows about `node`; remembered for 30 seconds when it could be
  // read, read again on every question when it could not.
  IdentityAudience identity_row_audience(const std::string& node) const;
  std::uint64_t identity_audience_reads() const { return identity_reads_.load(); }
  // The publish set of the group drains: the default publish-set keys and the owner of each.
  // An owner that cannot be read leaves its key alone and is recorded as send_set_unresolved.
  std::set<std::string> expand_with_owners() const;
  // Whether the context's peer may receive the membership plane of the group; a withheld
  // verdict (a failed read included) is recorded against the peer every time it is asked.
  bool membership_plane_may_receive(MembershipPlaneContext& context,
                                    const GroupPlaneRef& ref) const;
  // One pass flag per row of a page of `kind`, in row order, or none when there is no context
  // (the caller judges the page by its own rule) or the kind has no membership plane. Family and
  // community rows whose members include none of `keys` (when given) are refused unasked.
  std::optional<std::vector<bool>> membership_plane_filter(EnvelopeKind kind,
                                                           std::span<const ReplicatedDocument> page,
                                                           MembershipPlaneContext* context,
                                                           const std::set<std::string>* keys) const;
  // The deliver-side check of a row addressed to `peer`: it must name the peer, and a key-grant
  // set must also reach the peer by its audience.
  bool key_grant_row_may_receive(const base::json::Value& row, const std::string& peer) const;

  // Whether trace rows may go to `peer`: it holds an accord-conferred `infra:serve` that roots
  // in a root this node trusts. Every withhold is recorded and warned (throttled). Never throws.
  bool trace_serve_gate(const std::string& peer) const;
  void trace_withhold_report(const std::string& peer, WithholdReason reason, std::string_view code,
                             const std::string& message) const;
  // True when the row's producer requires a capability of recipients (for its dimension) that
  // `peer` does not hold; an author whose grants cannot be read is withheld for the sweep.
  bool recipient_capability_gate(const records::Attestation& row, const std::string& peer,
                                 OfferGateCaches& caches) const;
  // True when the row's author stands quarantined, or its standing cannot be read this sweep;
  // the quarantine markers themselves always go. `peer` is the label the withhold is recorded
  // under.
  bool quarantine_consult(const records::Attestation& row, const std::string& peer,
                          OfferGateCaches& caches) const;

  // The relief the mesh configuration grants now (nothing relieved without a handle).
  ReliefSnapshot relief() const;
  // The rows one page read asks for: the smallest of the page limit, a relieved page limit and
  // the sweep page rows (when not 0); at least 1.
  std::uint32_t effective_page_limit() const;

  // Applied rows since start: the propagation task and tests wait on it.
  std::uint64_t applied_rows() const { return applied_rows_.load(); }
  void set_applied_rows_watch(std::function<void()> watch) { applied_watch_ = std::move(watch); }
  // Asks for one round of the plane (peer, kind) now; true when the request was taken. The
  // runtime installs it over its scheduler once, before any plane runs.
  using PlaneKick = std::function<bool(const std::string& peer, EnvelopeKind kind)>;
  void install_plane_kick(PlaneKick kick);

  // Releases the rows that waited for the signer `bytes` (an applied identity occurrence, or an
  // owner-binding delegation) has just bound to its identity, and asks the peers that sent them
  // for them again now.
  void release_bound_signer(EnvelopeKind kind, std::span<const std::uint8_t> bytes);

 private:
  // Decodes an admitted attestation row and hands it to the pull sink.
  void offer_to_puller(std::span<const std::uint8_t> bytes) const;
  // Forgets the refused rows filed under `waited_for` and kicks the planes that sent them;
  // (rows released, planes kicked).
  std::pair<std::size_t, std::uint64_t> release_and_ask_again(const std::string& waited_for);
  // The community a community widening or listing names when this node holds no such
  // community; none for other kinds, unreadable bodies and a failed lookup.
  std::optional<std::string> community_refused_for(EnvelopeKind kind,
                                                   std::span<const std::uint8_t> bytes) const;
  // After a row is stored: clears the cached facts it can change (the relay gate's and the
  // owner cache), by the key it names, or all when it names none.
  void invalidate_after_apply(EnvelopeKind kind, std::span<const std::uint8_t> bytes) const;
  // Whether a third party may have an answer by name: a shared trust root and the lookup
  // limiter. Logs its refusal.
  bool identifier_lookup_allowed(EnvelopeKind kind, const std::string& subject,
                                 const std::string& requester) const;
  // Whether a pulled attestation row may go to `requester`; records its refusal.
  bool pull_ref_is_serveable(const records::Attestation& row, const std::string& requester) const;
  // True when the row is a trace row and the mesh configuration pauses the trace plane; the
  // withhold is recorded and warned (throttled per peer and site).
  bool trace_paused(const records::Attestation& row, const std::optional<std::string>& peer,
                    std::string_view site) const;
  void withhold(WithholdReason reason, const std::optional<std::string>& requester,
                std::string detail) const;
  // Whether the accord relay gate keeps the row from `peer` (it counts and logs its refusal).
  bool relay_withheld(const records::Attestation& row, const std::optional<std::string>& peer,
                      std::string_view site) const;
  // What one sweep (or one fetch) remembers across its rows.
  struct AudienceMemo {
    std::map<std::string, std::optional<federation::audience::AudienceNodes>> audiences;
    std::optional<std::optional<AttestationReach>> reach;  // asked once per sweep
    GateCaches gate;
    OfferGateCaches offer;
    std::optional<MembershipPlaneContext> plane;  // made at the sweep's first group row
  };
  // fetch with the gates' memory of the request it belongs to.
  std::optional<std::vector<std::uint8_t>> fetch_with(EnvelopeKind kind, const EnvelopeHash& hash,
                                                      const std::optional<std::string>& requester,
                                                      AudienceMemo& memo) const;
  // The gates every attestation row passes before it is offered or served to `peer`, in order:
  // the trace-plane pause, the quarantine, the accord relay and, for an attributed peer, the
  // trace serve gate, the producer's restrictions and the audience. Records each withhold.
  bool attestation_withheld(const records::Attestation& row, const std::optional<std::string>& peer,
                            AudienceMemo& memo, std::string_view site) const;

  // A key-grant set goes only to a peer it names and its audience reaches; recorded.
  bool key_grant_withheld(const records::Attestation& row, const std::optional<std::string>& peer,
                          std::string_view site) const;
  // A membership-plane row goes only to its group's membership-plane audience; recorded.
  bool group_row_withheld(EnvelopeKind kind, const ReplicatedDocument& doc,
                          const std::optional<std::string>& peer, AudienceMemo& memo,
                          std::string_view site) const;

  using RowFilter = std::function<bool(const ReplicatedDocument&)>;
  // Whether `requester` may receive the attestation by the plane's reach and the row's
  // audience, and if not the reason and detail it is withheld under; audiences are resolved
  // once per memo. Fails closed: an unreadable target or a failed read withholds.
  std::optional<std::pair<WithholdReason, std::string>> serve_gate(
      const records::Attestation& row, const std::optional<std::string>& requester,
      AudienceMemo& memo, std::string_view site) const;
  // Membership-plane row of `kind`: its group and named member; none for the other kinds.
  static std::optional<GroupPlaneRef> group_plane_ref_of(EnvelopeKind kind,
                                                         const ReplicatedDocument& doc);
  // Who may receive the membership plane of a group: every peer of a public group (2), the
  // named member's node (1), a member's or a live invitee's node (3); withheld (4) otherwise.
  // A node counts for an identity when it is that key or stands for it. Throws a read error.
  AudienceVerdict group_plane_verdict(const std::string& peer, const std::string& group,
                                      const std::string& kind_word,
                                      const std::optional<std::string>& named) const;
  std::vector<std::string> publish_keys() const;
  // row_may_receive without looking at the row's widenings, and the verdict both share.
  AudienceVerdict row_may_receive_once(const std::string& peer, const records::Attestation& row,
                                       RowMemo& memo) const;
  AudienceVerdict row_verdict(const std::string& peer, const records::Attestation& row,
                              RowMemo& memo, bool widenings) const;
  // A full sweep of the plane's listing keeping the rows `keep` admits (every row when null);
  // `label` and `detail` are an omitted row's recent error: who the sweep is for, what it is.
  std::vector<EnvelopeRef> sweep(
      EnvelopeKind kind, const RowFilter* keep, std::string_view label = "<unattributed>",
      std::string_view detail = "list_attestations: content_hash_of failed") const;
  // The digest of an attestation row's wire bytes, remembered per stored row version. A row
  // that cannot be hashed is logged and, with the edge's metrics wired, recorded as (label,
  // detail).
  std::optional<EnvelopeHash> attestation_digest(
      const records::ServedAttestation& row, std::string_view label,
      std::string_view detail = "list_attestations: content_hash_of failed") const;
  // The signed wire index read whole; none when it cannot give the whole set.
  std::optional<std::vector<EnvelopeRef>> wire_index_read(EnvelopeKind kind,
                                                          std::string_view row_type) const;
  // The holdings read row by row, for planes the signed wire index cannot answer.
  std::vector<EnvelopeRef> row_scan(EnvelopeKind kind) const;
  // advertise's references before the removal rows among them are tracked.
  std::vector<EnvelopeRef> offered_refs(EnvelopeKind kind, const std::optional<std::string>& peer,
                                        AudienceMemo* memo = nullptr) const;

  BridgeConfig config_;
  ApplyContext apply_;
  mutable ServeTierState serve_tier_;
  mutable RefusalBackoff refusals_;
  mutable SweepLimiter sweeps_;
  mutable std::mutex lookup_mutex_;
  mutable LookupLimiter lookup_limiter_{subject_lookup_limits()};  // guarded by lookup_mutex_
  struct MissingSigner {
    EnvelopeKind kind;
    std::string signer;
    std::optional<std::string> peer;
  };
  std::mutex missing_mutex_;
  std::deque<MissingSigner> missing_;  // guarded by missing_mutex_; at most kMissingSignerCap
  static constexpr std::size_t kDigestMemoCap = 65536;
  struct Watermark {
    std::optional<AdvertiseCursor> head;
    std::optional<AdvertiseCursor> resweep;
    bool caught_up = false;
    std::uint64_t last_used = 0;
  };
  Watermark& touch(const PlaneKey& plane) const;  // watermark_mutex_ held
  mutable std::mutex watermark_mutex_;
  mutable std::map<PlaneKey, Watermark>
      watermarks_;                         // guarded by watermark_mutex_; at most the cap
  mutable std::uint64_t use_counter_ = 0;  // guarded by watermark_mutex_
  mutable std::mutex digest_mutex_;
  // guarded by digest_mutex_: row id, row hash and admission time to the wire digest; emptied
  // when it reaches kDigestMemoCap
  mutable std::unordered_map<std::string, EnvelopeHash> digests_;
  std::mutex applying_mutex_;
  std::condition_variable applying_done_;
  std::set<std::pair<EnvelopeKind, EnvelopeHash>> applying_;  // guarded by applying_mutex_
  std::atomic<std::uint64_t> signer_parks_total_{0};
  std::atomic<std::uint64_t> signer_releases_total_{0};
  mutable std::atomic<std::uint64_t> suppressed_wants_{0};
  std::atomic<std::uint64_t> applied_rows_{0};
  mutable std::atomic<std::uint64_t> owner_reads_{0};
  mutable std::mutex owner_mutex_;
  // guarded by owner_mutex_: node key -> (owner or none, when it was read)
  mutable std::map<std::string,
                   std::pair<std::optional<std::string>, std::chrono::steady_clock::time_point>>
      owners_;
  mutable std::atomic<std::uint64_t> identity_reads_{0};
  mutable std::mutex identity_mutex_;
  // guarded by identity_mutex_: subject key -> (Everyone or Nodes, when it was read)
  mutable std::map<std::string, std::pair<IdentityAudience, std::chrono::steady_clock::time_point>>
      identities_;
  std::function<void()> applied_watch_;  // set before the runtime starts
  mutable std::mutex kick_mutex_;
  PlaneKick plane_kick_;  // guarded by kick_mutex_; set once by the runtime
  // The per-kind holdings drains live in their own file and reach the bridge's state through it.
  friend struct HoldingsDrains;
  // Who a drain serves: the member whose paced state it advances (none: a full sweep), the
  // recipient whose membership plane masks its pages (none: no mask) and, for the unattributed
  // advertise, a mask all the same (only public groups' planes pass).
  struct DrainTarget {
    std::optional<std::string> member;
    std::optional<std::string> recipient;
    bool masked = false;
  };
  std::vector<HoldingEntry> drain(EnvelopeKind kind, const DrainTarget& target) const;
  std::vector<std::string> self_publish_keys_union() const;
  // Walks the revocations of every key this node publishes, each key's rows read under one
  // sweep permit; a key whose rows cannot be read is skipped. `visit` sees each row with its
  // decoded row hash (none when it does not decode) and returns false to end the walk.
  void walk_own_revocations(
      const std::function<bool(const std::string& key, records::Revocation& row,
                               const std::optional<ContentHash>& hash)>& visit) const;
  std::vector<HoldingEntry> revocation_fan_out() const;
  // The wire bytes of the revocation whose row hash is `hash`, among those the fan-out offers.
  std::optional<std::vector<std::uint8_t>> revocation_body_by_hash(const EnvelopeHash& hash) const;
  // A member's paced slice of the attestation listing, its rows through the unattributed offer
  // gates.
  std::vector<HoldingEntry> attestation_fan_out(const std::string& member) const;
  mutable std::atomic<std::uint64_t> page_rows_high_water_{0};
};

}  // namespace fenra::edge::replication
