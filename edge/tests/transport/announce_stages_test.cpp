// Announce Stage 1 (inline binding, lanes) and Stage 2 (rooting, supersession, the cap, the
// durable record) over real attestations signed by test federation keys and a recording
// rooting directory.

#include "fenra/edge/transport/announce_stages.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::edge::transport {
namespace {

namespace bi = bravindle::interfaces;
using Clock = std::chrono::steady_clock;

// One announcing node: its federation key, its key id (derived from that key) and a transport
// identity of its own.
struct Announcer {
  // The key pair comes from a one-byte seed, so two Announcers built with the same seed share
  // their federation key. The re-announce test relies on this when it builds a second Announcer(1)
  // to speak for the first.
  crypto::Ed25519KeyPair federation;
  std::string key_id;
  // Bytes 0 to 31 hold the X25519 half and bytes 32 to 63 the Ed25519 half. The spans in app_data
  // cut the array at the same offset, so the layout has to change in both places.
  std::array<std::uint8_t, 64> transport{};

  explicit Announcer(std::uint8_t seed, std::string label = "peer")
      : federation(crypto::ed25519_keypair_from_seed(filled(seed))) {
    key_id = records::format_key_id(label, federation.public_key());
    // The transport identity is derived from the same seed, so an Announcer is fully determined by
    // its seed and label. Calling retransport again later changes this part alone and leaves
    // key_id and the federation key as they were.
    retransport(seed);
  }
  static std::array<std::uint8_t, 32> filled(std::uint8_t b) {
    std::array<std::uint8_t, 32> out{};
    out.fill(b);
    return out;
  }
  // A new transport identity (X25519 half arbitrary, Ed25519 half a valid key).
  void retransport(std::uint8_t seed) {
    // The XOR keeps the transport key's seed apart from the federation key's seed: seed 0x01 gives
    // 0x5B here. Without it both keys of one Announcer would be the same Ed25519 key.
    const auto ed = crypto::ed25519_keypair_from_seed(filled(seed ^ 0x5A)).public_key();
    std::fill(transport.begin(), transport.begin() + 32, seed);
    std::copy(ed.begin(), ed.end(), transport.begin() + 32);
  }
  // Builds an encoded attestation that names this Announcer's key id and public key. With a signer
  // given, that other key makes the signature while the claimed identity stays the same, which
  // yields an attestation that parses but fails its self-signature check.
  std::vector<std::uint8_t> app_data(std::uint64_t epoch,
                                     std::optional<std::array<std::uint8_t, 32>> commitment = {},
                                     const Announcer* signer = nullptr) const {
    const Announcer& by = signer ? *signer : *this;
    AnnounceAttestation a;
    a.key_id = key_id;
    a.federation_pubkey = federation.public_key();
    a.epoch = epoch;
    // The signed bytes cover both transport halves, the Ed25519 one first, together with the key
    // id and the epoch. A change to any of these after signing breaks the signature, which the
    // last block of DropsWhatCannotRootAndThrottlesItsRepeats uses.
    const auto input = attestation_signing_input(
        std::span<const std::uint8_t, 32>(transport.data() + 32, 32), key_id,
        std::span<const std::uint8_t, 32>(transport.data(), 32), epoch);
    a.signature = by.federation.sign(input);
    // The commitment is not part of the signing input built above, so it can be filled in after
    // the signature is made.
    a.manifest_commitment = commitment;
    return encode_attestation(a);
  }
  // dest_ok is handed over as a ready verdict and not computed from the keys, so a test can pair a
  // valid attestation with a mismatched destination and change nothing else.
  AnnounceView view(std::uint64_t epoch, std::uint8_t dest, bool dest_ok = true) const {
    AnnounceView v;
    v.app_data = app_data(epoch);
    v.dest_hash.fill(dest);
    v.transport_public_key = transport;
    v.dest_hash_ok = dest_ok;
    return v;
  }
  // The same encoding goes into the chain leaf and is expected back in the bookmarks, so both
  // sides of those comparisons come from one place.
  std::string pubkey_base64() const { return base::base64_encode(federation.public_key()); }
};

// Repeating one byte makes destinations easy to spot in the log: dest(0x10) is printed as 32 hex
// digits, 1010 and so on.
MeshDestination dest(std::uint8_t b) {
  MeshDestination d{};
  d.fill(b);
  return d;
}

// Answers root_binding from a per-key script and records every write.
class RecordingDirectory final : public RootingDirectory {
 public:
  // A key with no entry is answered with UnknownKeyId, so a test that scripts nothing gets the
  // unknown-key path. The transparent comparator lets root_binding look up a string_view without
  // building a string.
  mutable std::map<std::string, RootingAnswer, std::less<>> answers;
  struct Persisted {
    std::string key_id;
    MeshDestination dest;
    bool rooted;
    std::uint64_t epoch;
    bool operator==(const Persisted&) const = default;
  };
  // Mutable because the interface declares the recording calls const. Entries stay in call order,
  // and the tests check the size as well as the content, so a surplus write shows up too.
  mutable std::vector<Persisted> persisted;
  mutable std::vector<std::pair<std::string, std::string>> bookmarks;
  // An empty list after a run shows that the announce was dropped before the directory was
  // consulted.
  mutable std::vector<std::string> roots_asked;

  // The question is recorded before the lookup, so keys without a scripted answer are counted as
  // well.
  RootingAnswer root_binding(std::string_view key_id, std::string_view) const override {
    roots_asked.emplace_back(key_id);
    const auto it = answers.find(key_id);
    // RootingAnswer is spelled out so that both arms of the conditional have the same type.
    return it == answers.end() ? RootingAnswer(RootingRejectionKind::UnknownKeyId) : it->second;
  }
  // The transport key is not recorded, so a test that needs to check it must read the live binding
  // in the peer table.
  void persist_transport_binding(std::string_view key_id, const MeshDestination& d,
                                 const std::array<std::uint8_t, 64>&, bool rooted,
                                 std::uint64_t epoch) const override {
    persisted.push_back({std::string(key_id), d, rooted, epoch});
  }
  void record_announced_peer(std::string_view key_id, std::string_view ed25519,
                             std::optional<std::string_view>, std::optional<std::string_view>,
                             const base::Instant&) const override {
    bookmarks.emplace_back(key_id, ed25519);
  }
  // The announce stages never ask for a signed route.
  bool has_verified_transport_binding(std::string_view, const MeshDestination&) const override {
    return false;
  }
  // Nor for what the durable store holds.
  std::optional<std::string> stored_federation_key(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<StoredTransportBinding> stored_transport_binding(std::string_view) const override {
    return std::nullopt;
  }
  // Bundles verify when asked to, under one accord-role standing.
  bool bundles_verify = false;
  // The result depends on the bundles_verify flag alone; the bundle bytes are ignored and the
  // presenter is echoed back. A test thus chooses the verdict without having to build a bundle
  // that really verifies.
  std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
      std::span<const std::uint8_t>, std::string_view presenter, std::string_view) const override {
    if (!bundles_verify) return BundleVerificationError::no_standing("pipe");
    BundleVerification v;
    v.presenter_key_id = std::string(presenter);
    v.standing = {"pipe", std::nullopt};
    return v;
  }
  std::variant<std::optional<PipelineStanding>, BundleVerificationError> pipeline_standing(
      std::string_view, std::string_view) const override {
    // A standing is returned whatever bundles_verify says, so flipping that flag changes the
    // bundle verdict and not the standing lookup.
    return std::optional<PipelineStanding>(PipelineStanding{"pipe", std::nullopt});
  }
  StoredSignedRoute stored_signed_route(std::string_view) const override { return {}; }
};

// Builds a chain of one link, whose leaf sits at index 0 and carries the Announcer's real
// federation key, so that key's attestations verify against it. With hybrid false the ML-DSA key
// and the PQC signature stay unset, which makes the chain hybrid-pending: refused under the Strict
// policy, admitted under soft freshness.
std::shared_ptr<const records::ProvenanceChain> chain_for(const Announcer& a, bool hybrid = true) {
  auto chain = std::make_shared<records::ProvenanceChain>();
  chain->key_id = a.key_id;
  records::ProvenanceLink leaf;
  leaf.key_id = a.key_id;
  leaf.pubkey_ed25519_base64 = a.pubkey_base64();
  if (hybrid) {
    leaf.pubkey_ml_dsa_65_base64 = "mldsa";
    leaf.scrub_signature_pqc = "pqc";
  }
  chain->chain.push_back(leaf);
  chain->terminates_at_steward_bootstrap = true;
  return chain;
}

// Returns the bare message texts. has_line searches the rendered lines instead, which also carry
// the level, the target and the key=value fields.
std::vector<std::string> messages(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(e.message);
  return out;
}

// A substring match, so an expected line may stop early and leave out fields that follow it.
bool has_line(const base::log::Capture& capture, std::string_view needle) {
  for (const auto& line : capture.lines())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// ---- Stage 1 -----------------------------------------------------------------------------------

struct Stage1Rig {
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
  // The first element is the sender and the second the receiver. The rig has to keep both
  // receivers alive, because a lane whose receiver is destroyed is reported as having no worker,
  // which the shedding test brings about on purpose.
  std::pair<ColdStartSender, ColdStartReceiver> priority = bi::make_channel<ColdStartJob>(64);
  std::pair<ColdStartSender, ColdStartReceiver> queue = bi::make_channel<ColdStartJob>(256);
  std::vector<std::pair<std::string, bool>> bound_signals;
  // Maps a live link to the identity hash its far end proved, or to nullopt where there is none.
  // Stage 1 compares these hashes with the announcing peer's to decide which links to bind.
  std::map<LinkBytes, std::optional<std::array<std::uint8_t, 16>>> links;
  std::map<LinkBytes, std::string> bound_links;
  TransportBindingEnforcement enforcement = TransportBindingEnforcement::Advisory;

  // The callbacks capture this and the lane pointers refer to the rig's own senders, so the
  // context must not outlive the rig and the rig must not be moved while one is in use.
  // enforcement is copied here, so changing the rig's field later does not reach a context already
  // built.
  Stage1Context context() {
    Stage1Context c;
    c.peers = peers;
    c.enforcement = enforcement;
    c.links.live_links = [this] {
      std::vector<LinkBytes> out;
      for (const auto& [l, _] : links) out.push_back(l);
      return out;
    };
    // at() throws for a link missing from the map, so a question about a link that live_links did
    // not list would not pass unnoticed.
    c.links.remote_identity = [this](const LinkBytes& l) { return links.at(l); };
    c.links.bind_link = [this](const LinkBytes& l, const std::string& k) { bound_links[l] = k; };
    c.peer_bound = [this](const std::string& k, bool proven) { bound_signals.emplace_back(k, proven); };
    c.priority_lane = &priority.first;
    c.queue = &queue.first;
    return c;
  }
  // A fresh context is built on each call, so changes to the rig between two announces take
  // effect. The default Carrier is the one the log shows as carrier=Rns with an empty link.
  Stage1Outcome run(const AnnounceView& v) { return announce_stage1(v, Carrier{}, context()); }
  // Which lane the last job went to: "priority", "queue" or "none".
  std::string lane_taken() {
    // Polls without blocking and removes one job from the front of a lane, looking at the priority
    // lane first. It names the lane of the latest announce only when earlier jobs have been
    // drained, so a test that announces repeatedly has to call it after each announce.
    std::optional<ColdStartJob> job;
    if (priority.second.try_recv(job) == ColdStartReceiver::Poll::Item) return "priority";
    if (queue.second.try_recv(job) == ColdStartReceiver::Poll::Item) return "queue";
    return "none";
  }
  // Returns a copy taken under the table's lock, so snapshots from before and after an announce
  // can be compared. It throws when the key is not bound.
  PeerBinding binding(const std::string& key) {
    std::lock_guard lock(peers->mutex);
    return peers->peers.at(key);
  }
};

TEST(AnnounceStage1, OutcomesAndLanes) {
  const Announcer peer(1);
  const Announcer forger(2);
  struct Case {
    const char* name;
    std::function<AnnounceView()> announce;
    TransportBindingEnforcement enforcement;
    Stage1Outcome outcome;
    const char* lane;
  };
  using K = Stage1Outcome::Kind;
  // Every announce is handed on to Stage 2, even one that Stage 1 skips: a new binding sends it to
  // the priority lane, a skip to the ordinary queue. The three mismatch rows announce the same
  // thing and differ in enforcement alone; Advisory and WarnOnly still bind,
  // RequireTransportBinding does not.
  const std::vector<Case> cases = {
      {"empty app data", [] { return AnnounceView{}; }, TransportBindingEnforcement::Advisory,
       {K::Skipped, "not a Fenra attestation"}, "queue"},
      {"first seen", [&] { return peer.view(3, 0x10); }, TransportBindingEnforcement::Advisory,
       {K::InstalledNew, ""}, "priority"},
      {"mismatched destination, advisory", [&] { return peer.view(3, 0x10, false); },
       TransportBindingEnforcement::Advisory, {K::InstalledNew, ""}, "priority"},
      {"mismatched destination, warn only", [&] { return peer.view(3, 0x10, false); },
       TransportBindingEnforcement::WarnOnly, {K::InstalledNew, ""}, "priority"},
      {"mismatched destination, required", [&] { return peer.view(3, 0x10, false); },
       TransportBindingEnforcement::RequireTransportBinding,
       {K::Skipped, "destination_hash mismatch"}, "queue"},
      {"forged self-signature",
       [&] {
         // The view is first built correctly and then given app data signed by the other key, so
         // the destination verdict stays good and the signature is the sole reason for the skip.
         AnnounceView v = peer.view(3, 0x10);
         v.app_data = peer.app_data(3, {}, &forger);
         return v;
       },
       TransportBindingEnforcement::Advisory, {K::Skipped, "self-signature"}, "queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row keeps the peer first-seen. With a shared one, the second row that
    // binds would find an existing binding and come back as a refresh.
    Stage1Rig rig;
    rig.enforcement = c.enforcement;
    EXPECT_EQ(rig.run(c.announce()), c.outcome);
    EXPECT_EQ(rig.lane_taken(), c.lane);
    // The side effects are derived from the expected outcome: a skipped announce must leave the
    // table empty and signal nobody, while a new binding adds one entry and sends one signal.
    const bool bound = c.outcome.kind == K::InstalledNew;
    EXPECT_EQ(rig.peers->peers.size(), bound ? 1u : 0u);
    EXPECT_EQ(rig.bound_signals.size(), bound ? 1u : 0u);
    if (bound) {
      // The rows that bind all announce epoch 3 at 0x10, so fixed values serve for each of them. A
      // fresh binding already owns its key, since the self-signature verified, but it stays
      // Advisory and is signalled as not proven because Stage 1 reads no directory.
      const PeerBinding b = rig.binding(peer.key_id);
      EXPECT_EQ(b.tier, BindingTier::Advisory);
      EXPECT_TRUE(b.owns_key);
      EXPECT_EQ(b.destination, dest(0x10));
      EXPECT_EQ(b.epoch, 3u);
      EXPECT_EQ(b.transport_public_key, peer.transport);
      EXPECT_EQ(b.identity_hash, identity_hash_of(peer.transport));
      EXPECT_EQ(rig.bound_signals.front(), std::pair(peer.key_id, false));
    }
  }
}

TEST(AnnounceStage1, ReannouncesRefreshByEpochAndNeverOverrideAnotherTransportKey) {
  const Announcer peer(1);
  Stage1Rig rig;
  // Installs the binding the table below starts from: epoch 5 at 0x10. The job this leaves in the
  // priority lane is drained next, or the first row would report "priority" instead of "queue".
  ASSERT_EQ(rig.run(peer.view(5, 0x10)).kind, Stage1Outcome::Kind::InstalledNew);
  (void)rig.lane_taken();
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::uint8_t dest;
    bool other_transport;
    Stage1Outcome::Kind outcome;
    MeshDestination kept_dest;
    std::uint64_t kept_epoch;
    bool confirmed_moves;
  };
  // The rows build on each other and cannot be reordered. From epoch 5 at 0x10, epoch 4 changes no
  // route, epoch 5 moves it to 0x21, and epoch 9 moves it to 0x22 and raises the stored epoch. The
  // last row then offers epoch 12 from another transport key and must find 0x22 and 9 untouched.
  const Case cases[] = {
      {"lower epoch keeps the route", 4, 0x20, false, Stage1Outcome::Kind::Refreshed, dest(0x10), 5,
       true},
      {"same epoch takes the destination", 5, 0x21, false, Stage1Outcome::Kind::Refreshed,
       dest(0x21), 5, true},
      {"higher epoch takes both", 9, 0x22, false, Stage1Outcome::Kind::Refreshed, dest(0x22), 9,
       true},
      {"another transport key", 12, 0x23, true, Stage1Outcome::Kind::Skipped, dest(0x22), 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same seed gives the same federation key and key id as peer. After retransport the
    // attestation is signed over the new transport identity and is valid in itself, so the skip
    // can come only from the conflict with the transport key already bound.
    Announcer speaker(1);
    if (c.other_transport) speaker.retransport(0x77);
    const auto before = rig.binding(peer.key_id).confirmed_at;
    const std::size_t signals = rig.bound_signals.size();
    const Stage1Outcome got = rig.run(speaker.view(c.epoch, c.dest));
    EXPECT_EQ(got.kind, c.outcome);
    if (c.other_transport) {
      EXPECT_EQ(got.reason, "key bound to a different transport key \u2014 Stage 2 decides");
    }
    const PeerBinding b = rig.binding(peer.key_id);
    EXPECT_EQ(b.destination, c.kept_dest);
    EXPECT_EQ(b.epoch, c.kept_epoch);
    EXPECT_EQ(b.transport_public_key, peer.transport);
    // An announce with a lower epoch still proves that the peer is alive, so it advances
    // confirmed_at although the route is kept. The one from another transport key must not, or it
    // would keep a binding it does not match looking fresh.
    EXPECT_EQ(b.confirmed_at > before, c.confirmed_moves);
    // Each refresh signals once more, while the skipped announce adds no signal.
    EXPECT_EQ(rig.bound_signals.size(), signals + (c.other_transport ? 0 : 1));
    EXPECT_EQ(rig.lane_taken(), "queue");  // only first-seen peers take the priority lane
  }
}

TEST(AnnounceStage1, FirstSeenPeerBindsTheLinksItsIdentityProved) {
  const Announcer peer(1);
  Stage1Rig rig;
  const LinkBytes l1{1}, l2{2}, l3{3}, l4{4};
  // Two links proved this peer's identity, one proved somebody else's and one proved none. Only
  // the first two may be bound to the key id, which is also the links_bound=2 in the log line.
  rig.links[l1] = identity_hash_of(peer.transport);
  rig.links[l2] = identity_hash_of(peer.transport);
  rig.links[l3] = identity_hash_of(Announcer(9).transport);
  rig.links[l4] = std::nullopt;
  base::log::Capture capture;
  ASSERT_EQ(rig.run(peer.view(1, 0x10)).kind, Stage1Outcome::Kind::InstalledNew);
  EXPECT_EQ(rig.bound_links, (std::map<LinkBytes, std::string>{{l1, peer.key_id}, {l2, peer.key_id}}));
  ASSERT_FALSE(capture.events().empty());
  const auto line = capture.lines().front();
  // rfind with position 0 works as a starts-with test. The expected text stops after "stage1_ms="
  // because the measured time differs from run to run.
  EXPECT_EQ(line.rfind("INFO fenra_edge::transport::reticulum: announce Stage 1: first-seen peer "
                       "bound (Advisory) before any directory read \u2014 attributable now; Stage 2 "
                       "(rooting) queued (FenraEdge#627) key_id=" + peer.key_id +
                       " carrier=Rns link=\"\" links_bound=2 stage1_ms=", 0),
            0u)
      << line;
}

TEST(AnnounceStage1, FullAndClosedLanesShedWithoutBlocking) {
  const Announcer peer(1);
  {
    Stage1Rig rig;
    // With capacity 0 and nobody receiving, a send finds no room. The receiver stays alive in this
    // pair until the block ends, so the lane counts as full and not as closed, which is a
    // different log message.
    auto small = bi::make_channel<ColdStartJob>(0);
    Stage1Context c = rig.context();
    c.priority_lane = &small.first;
    base::log::Capture capture;
    // A dropped Stage 2 job does not undo Stage 1: the peer is bound and the outcome is still
    // InstalledNew.
    EXPECT_EQ(announce_stage1(peer.view(1, 0x10), Carrier{}, c).kind,
              Stage1Outcome::Kind::InstalledNew);
    EXPECT_EQ(rig.peers->peers.size(), 1u);  // attributable even though Stage 2 was dropped
    EXPECT_TRUE(has_line(capture, "ERROR fenra_edge::transport::reticulum: announce Stage 2 DROPPED "
                                  "for a FIRST-SEEN peer \u2014 priority lane full. The peer is "
                                  "attributable (Stage 1 bound it) but will not root until its next "
                                  "announce (FenraEdge#627) key_id=" + peer.key_id + " carrier=Rns"));
    // The peer is bound by now, so its next announce goes to the ordinary queue, which has to be
    // full as well. This loss is logged as WARN and not ERROR, since the peer already has its
    // binding and its re-announces will retry.
    c.queue = &small.first;
    // Cleared so that the next match cannot be satisfied by output from the first announce.
    capture.clear();
    (void)announce_stage1(peer.view(1, 0x10), Carrier{}, c);
    EXPECT_TRUE(has_line(capture, "WARN fenra_edge::transport::reticulum: announce Stage 2 shed "
                                  "\u2014 re-announce of a bound peer, worker queue full "
                                  "(backpressure); RNS re-announce will retry (FenraEdge#482 item "
                                  "3) key_id=" + peer.key_id));
  }
  Stage1Rig rig;
  // The context is taken before the receivers are moved out. It points at the senders, which stay
  // in the rig; the receivers die at the end of their own short scopes, and that closes both
  // lanes.
  Stage1Context c = rig.context();
  { ColdStartReceiver gone = std::move(rig.priority.second); }
  { ColdStartReceiver gone = std::move(rig.queue.second); }
  base::log::Capture capture;
  (void)announce_stage1(peer.view(1, 0x10), Carrier{}, c);
  (void)announce_stage1(AnnounceView{}, Carrier{}, c);
  std::size_t gone = 0;
  for (const auto& m : messages(capture))
    if (m.find("cold-start worker is GONE") != std::string::npos) ++gone;
  // One message comes from the priority lane, for the first-seen peer, and one from the ordinary
  // queue, for the empty announce that is still queued after being skipped.
  EXPECT_EQ(gone, 2u);
}

// ---- Stage 2 -----------------------------------------------------------------------------------

struct Stage2Rig {
  std::shared_ptr<RecordingDirectory> directory = std::make_shared<RecordingDirectory>();
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
  // The context keeps a pointer to these throttles, so the rig has to stay where it was
  // constructed. A new rig starts with fresh counters, which is why the first line of each kind is
  // expected with suppressed_prev=0.
  AnnounceThrottles throttles;
  Stage2Context context;
  Stage2Rig() {
    context.rooting_directory = directory;
    context.peers = peers;
    context.throttles = &throttles;
  }
  // Calls Stage 2 directly, without Stage 1 before it. "First seen" in these tests therefore means
  // that the table has no entry for the key, unless seed has put one there.
  void run(const AnnounceView& v) { announce_stage2(ColdStartJob{v, CarrierKind::Rns}, context); }
  // Reports a missing key as nullopt and does not throw, because several tests assert that nothing
  // was admitted.
  std::optional<PeerBinding> binding(const std::string& key) {
    std::lock_guard lock(peers->mutex);
    const auto it = peers->peers.find(key);
    if (it == peers->peers.end()) return std::nullopt;
    return it->second;
  }
  // Writes the binding straight into the table, past all checks. It uses the Announcer's current
  // transport key, so a later announce from the same Announcer does not conflict over that key.
  void seed(const Announcer& a, BindingTier tier, std::uint64_t epoch, std::uint8_t d,
            bool owns_key = true) {
    PeerBinding b;
    b.tier = tier;
    b.owns_key = owns_key;
    b.destination = dest(d);
    b.transport_public_key = a.transport;
    b.epoch = epoch;
    // A Rooted binding carries the chain that rooted it. The supersession test checks that this
    // chain survives when the owner updates the route with an Advisory announce.
    if (tier == BindingTier::Rooted) b.rooted_chain = chain_for(a);
    // Dated five seconds back so that a restamp during the run is clearly a different time from
    // the seeded one.
    b.confirmed_at = Clock::now() - std::chrono::seconds(5);
    std::lock_guard lock(peers->mutex);
    peers->peers[a.key_id] = b;
  }
};

TEST(AnnounceStage2, SupersessionTable) {
  const Announcer peer(1);
  // The answer settles how strong the new candidate is. Chain makes it Rooted. ChainBroken leaves
  // it Advisory but still counted as the key's owner, while Unknown and DirectoryError leave it
  // Advisory without ownership.
  enum class Answer { Chain, ChainBroken, Unknown, DirectoryError };
  struct Case {
    const char* name;
    std::optional<BindingTier> existing;  // none: first seen
    std::uint64_t existing_epoch;
    Answer answer;
    std::uint64_t epoch;
    std::uint8_t dest;  // the existing destination is 0x10
    // What the binding is afterwards.
    BindingTier tier;
    bool owns_key;
    std::uint8_t kept_dest;
    std::uint64_t kept_epoch;
    bool durable;  // persisted and bookmarked
    // What the durable record says about rooting. When an owner's Advisory announce heals a Rooted
    // route, the record is still written as rooted, because the binding's trust is kept and not
    // the announce's.
    bool durable_rooted;
  };
  using T = BindingTier;
  // A Rooted or owner announce takes effect with a higher epoch, or with the same epoch and a new
  // destination: at stored epoch 3, epoch 3 at 0x20 moves the route, but epoch 3 at 0x10 changes
  // nothing. A stranger's Advisory announce cannot touch a Rooted binding and needs a higher epoch
  // against an Advisory one, so 4 wins and 3 does not. Rooting an Advisory binding works at the
  // same epoch without a move, but not at an older one.
  const Case cases[] = {
      {"first seen, rooted", {}, 0, Answer::Chain, 3, 0x10, T::Rooted, true, 0x10, 3, true, true},
      {"first seen, unknown key", {}, 0, Answer::Unknown, 3, 0x10, T::Advisory, false, 0x10, 3,
       true, false},
      {"first seen, directory error", {}, 0, Answer::DirectoryError, 3, 0x10, T::Advisory, false,
       0x10, 3, true, false},
      {"first seen, chain broken", {}, 0, Answer::ChainBroken, 3, 0x10, T::Advisory, true, 0x10, 3,
       true, false},
      {"rooted, advisory impostor", T::Rooted, 3, Answer::Unknown, 9, 0x20, T::Rooted, true, 0x10,
       3, false, false},
      {"rooted, owner heals newer", T::Rooted, 3, Answer::ChainBroken, 4, 0x10, T::Rooted, true,
       0x10, 4, true, true},
      {"rooted, owner heals moved", T::Rooted, 3, Answer::ChainBroken, 3, 0x20, T::Rooted, true,
       0x20, 3, true, true},
      {"rooted, owner stale", T::Rooted, 3, Answer::ChainBroken, 3, 0x10, T::Rooted, true, 0x10, 3,
       false, false},
      {"rooted, rooted newer", T::Rooted, 3, Answer::Chain, 4, 0x10, T::Rooted, true, 0x10, 4, true,
       true},
      {"rooted, rooted same epoch moved", T::Rooted, 3, Answer::Chain, 3, 0x20, T::Rooted, true,
       0x20, 3, true, true},
      {"rooted, rooted same epoch same route", T::Rooted, 3, Answer::Chain, 3, 0x10, T::Rooted,
       true, 0x10, 3, false, false},
      {"rooted, rooted older", T::Rooted, 3, Answer::Chain, 2, 0x20, T::Rooted, true, 0x10, 3,
       false, false},
      {"advisory, rooted same epoch", T::Advisory, 3, Answer::Chain, 3, 0x10, T::Rooted, true, 0x10,
       3, true, true},
      {"advisory, rooted newer moved", T::Advisory, 3, Answer::Chain, 4, 0x20, T::Rooted, true,
       0x20, 4, true, true},
      {"advisory, rooted older", T::Advisory, 3, Answer::Chain, 2, 0x20, T::Advisory, true, 0x10, 3,
       false, false},
      {"advisory, advisory newer", T::Advisory, 3, Answer::Unknown, 4, 0x10, T::Advisory, false,
       0x10, 4, true, false},
      {"advisory, owner same epoch moved", T::Advisory, 3, Answer::ChainBroken, 3, 0x20,
       T::Advisory, true, 0x20, 3, true, false},
      {"advisory, stranger same epoch moved", T::Advisory, 3, Answer::Unknown, 3, 0x20,
       T::Advisory, true, 0x10, 3, false, false},
      {"advisory, advisory older", T::Advisory, 3, Answer::ChainBroken, 2, 0x20, T::Advisory, true,
       0x10, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage2Rig rig;
    switch (c.answer) {
      case Answer::Chain:
        rig.directory->answers[peer.key_id] = chain_for(peer);
        break;
      case Answer::ChainBroken:
        rig.directory->answers[peer.key_id] = RootingRejectionKind::BrokenProvenanceLink;
        break;
      case Answer::Unknown:
        break;
      case Answer::DirectoryError:
        rig.directory->answers[peer.key_id] = RootingRejectionKind::DirectoryError;
        break;
    }
    // The seeded binding owns its key by default. That is why a stranger's newer announce, which
    // replaces an Advisory binding, turns owns_key to false, while a stranger at the same epoch
    // leaves it true.
    if (c.existing) rig.seed(peer, *c.existing, c.existing_epoch, 0x10);
    const auto before = rig.binding(peer.key_id);
    rig.run(peer.view(c.epoch, c.dest));
    const auto after = rig.binding(peer.key_id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->tier, c.tier);
    EXPECT_EQ(after->owns_key, c.owns_key);
    EXPECT_EQ(after->destination, dest(c.kept_dest));
    EXPECT_EQ(after->epoch, c.kept_epoch);
    // A binding that ends up Rooted must hold a chain, either from this answer or from the seeded
    // binding when the owner healed it. An Advisory one must hold none.
    EXPECT_EQ(after->rooted_chain != nullptr, c.tier == T::Rooted && (c.answer == Answer::Chain ||
                                                                     c.existing == T::Rooted));
    // The refused stranger is the single row where confirmed_at must stay as it was; stale
    // announces still restamp it. The row is found by its name, so renaming it in the table would
    // reverse this expectation.
    const bool refused = std::string(c.name) == "rooted, advisory impostor";
    if (before) { EXPECT_EQ(after->confirmed_at == before->confirmed_at, refused); }
    // An announce that changes the route, epoch or tier is written exactly once, with the values
    // now live in the table. One that changes none of them must not reach the directory's write
    // calls, although it may have refreshed confirmed_at.
    if (c.durable) {
      ASSERT_EQ(rig.directory->persisted.size(), 1u);
      EXPECT_EQ(rig.directory->persisted[0],
                (RecordingDirectory::Persisted{peer.key_id, dest(c.kept_dest), c.durable_rooted,
                                               c.kept_epoch}));
      EXPECT_EQ(rig.directory->bookmarks,
                (std::vector<std::pair<std::string, std::string>>{{peer.key_id, peer.pubkey_base64()}}));
    } else {
      EXPECT_TRUE(rig.directory->persisted.empty());
      EXPECT_TRUE(rig.directory->bookmarks.empty());
    }
  }
}

TEST(AnnounceStage2, AnArmedBundleGateDecidesTheDurableProvenanceOfARootedAdmission) {
  const Announcer peer(1);
  struct Case {
    const char* name;
    bool registered;
    bool verifies;
    bool durable_rooted;
  };
  const std::vector<Case> cases = {
      {"no bundle registered", false, false, false},
      {"a bundle that does not verify", true, false, false},
      {"a bundle that verifies", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage2Rig rig;
    // The gate judges the bundle registered for the announcing key, so the store has to exist and
    // be filled before the run. The first case leaves it empty.
    rig.context.bundle_store = std::make_shared<PeerBundleStore>();
    rig.context.bundle_save_gate = BundleSaveGate::RequireBundleForRootedSave;
    rig.context.viewing_key_id = "node";
    // The chain roots the peer in all three cases, so the bundle is the one thing that can change
    // the durable flag.
    rig.directory->answers[peer.key_id] = chain_for(peer);
    rig.directory->bundles_verify = c.verifies;
    if (c.registered) {
      const std::string text =
          R"({"schema":"s","kind":"build_attestation_bundle","key_id":"k","created_at":"t",)"
          R"("body":{}})";
      // register_bundle gives back something truthy on failure, so false here means the bundle was
      // accepted. The text has to be well enough formed to register; whether it verifies is
      // decided by the directory's flag.
      ASSERT_FALSE(rig.context.bundle_store->register_bundle(
          peer.key_id, std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    rig.run(peer.view(3, 0x10));
    EXPECT_EQ(rig.binding(peer.key_id)->tier, BindingTier::Rooted) << "the live binding keeps it";
    // A missing or failing bundle does not suppress the durable write. The record is still made
    // once, but marked as not rooted, while the live binding remains Rooted.
    ASSERT_EQ(rig.directory->persisted.size(), 1u);
    EXPECT_EQ(rig.directory->persisted[0].rooted, c.durable_rooted);
  }
}

TEST(AnnounceStage2, RouteChangesLogTheirNotices) {
  const Announcer peer(1);
  const struct {
    const char* name;
    // False leaves the directory unscripted, so the announce arrives as an unknown key and is
    // refused despite its higher epoch, 9 against 3. True roots it, and then the same epoch 3 is
    // enough to move the route from 0x10 to 0x20.
    bool chain;
    std::uint64_t epoch;
    std::uint8_t dest;
    std::string line;
  } cases[] = {
      {"hijack refused", false, 9, 0x20,
       "WARN fenra_edge::transport::reticulum: route supersession REFUSED \u2014 an advisory "
       "(self-signed, not directory-rooted) announce cannot override a rooted route "
       "(FenraEdge#337 verified-only supersession) av=AV-42 key_id=" + peer.key_id +
           " existing_epoch=3 announce_epoch=9 suppressed_prev=0"},
      {"verified reroute", true, 3, 0x20,
       "INFO fenra_edge::transport::reticulum: route HEALED from a verified announce \u2014 "
       "repointed to the announced (routable) destination (FenraEdge#336) key_id=" + peer.key_id +
           " old_dest=10101010101010101010101010101010 new_dest=20202020202020202020202020202020 "
           "epoch=3 suppressed_prev=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage2Rig rig;
    if (c.chain) rig.directory->answers[peer.key_id] = chain_for(peer);
    rig.seed(peer, BindingTier::Rooted, 3, 0x10);
    base::log::Capture capture;
    rig.run(peer.view(c.epoch, c.dest));
    EXPECT_TRUE(has_line(capture, c.line));
  }
  // The owner's heal of a rooted route keeps its trust.
  Stage2Rig rig;
  // Unlike an unknown key, this rejection still counts the announcer as the key's owner, so the
  // route may move while the binding stays Rooted. It logs a different notice from a reroute by a
  // rooted announce.
  rig.directory->answers[peer.key_id] = RootingRejectionKind::NotRootedAtSteward;
  rig.seed(peer, BindingTier::Rooted, 3, 0x10);
  base::log::Capture capture;
  rig.run(peer.view(4, 0x20));
  EXPECT_TRUE(has_line(capture,
                       "INFO fenra_edge::transport::reticulum: route HEALED, trust PRESERVED \u2014 "
                       "an owner's Advisory re-announce updated a Rooted binding's route without "
                       "downgrading it (FenraEdge#404); inbound frames stay attributed under churn "
                       "key_id=" + peer.key_id +
                           " new_dest=20202020202020202020202020202020 epoch=4 suppressed_prev=0"));
}

TEST(AnnounceStage2, RootedCandidatesMustVerifyUnderTheDirectoryKeyAndBeHybridUnderStrict) {
  const Announcer peer(1);
  const Announcer other(2);
  const struct {
    const char* name;
    std::shared_ptr<const records::ProvenanceChain> chain;
    records::HybridPolicy policy;
    std::optional<BindingTier> tier;  // none: dropped
    std::string line;
  } cases[] = {
      {"hybrid chain", chain_for(peer), records::HybridPolicy::strict(), BindingTier::Rooted, ""},
      {"hybrid-pending under strict", chain_for(peer, false), records::HybridPolicy::strict(), {},
       "WARN fenra_edge::transport::reticulum: announce rejected: rooted provenance chain is "
       "hybrid-pending under Strict policy key_id=" + peer.key_id + " policy=Strict"},
      {"hybrid-pending under soft freshness", chain_for(peer, false),
       records::HybridPolicy::soft_freshness(std::chrono::seconds(60)), BindingTier::Rooted, ""},
      {"another key confirmed", chain_for(other), records::HybridPolicy::strict(), {},
       "WARN fenra_edge::transport::reticulum: announce rejected: attestation signature did not "
       "verify against the directory-confirmed federation key av=AV-42 key_id=" + peer.key_id +
           " error=\"attestation signature verification failed\""},
      {"empty chain", std::make_shared<const records::ProvenanceChain>(),
       records::HybridPolicy::strict(), {},
       "WARN fenra_edge::transport::reticulum: announce rejected: rooted chain has no leaf "
       "av=AV-42 key_id=" + peer.key_id},
      {"leaf key not base64 of 32 bytes",
       [&] {
         // chain_for returns a pointer to const, so the chain is copied before its leaf is
         // altered. "AAAA" is valid base64 but decodes to 3 bytes, which fails the 32-byte length
         // check.
         auto c = std::make_shared<records::ProvenanceChain>(*chain_for(peer));
         c->chain[0].pubkey_ed25519_base64 = "AAAA";
         return std::shared_ptr<const records::ProvenanceChain>(c);
       }(),
       records::HybridPolicy::strict(), {},
       "WARN fenra_edge::transport::reticulum: announce rejected: directory-confirmed pubkey is "
       "not 32-byte base64 av=AV-42 key_id=" + peer.key_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage2Rig rig;
    rig.context.hybrid_policy = c.policy;
    // The answer is filed under peer's key id whichever key the chain holds. That is how the
    // "another key confirmed" row gets a leaf key that did not sign the attestation.
    rig.directory->answers[peer.key_id] = c.chain;
    base::log::Capture capture;
    rig.run(peer.view(1, 0x10));
    const auto b = rig.binding(peer.key_id);
    EXPECT_EQ(b.has_value(), c.tier.has_value());
    if (b) { EXPECT_EQ(b->tier, *c.tier); }
    // An empty line marks the rows that are admitted, for which no log text is checked.
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(capture, c.line)) << ::testing::PrintToString(capture.lines());
    }
  }
}

TEST(AnnounceStage2, DropsWhatCannotRootAndThrottlesItsRepeats) {
  const Announcer peer(1);
  {
    Stage2Rig rig;
    rig.context.rooting_directory = nullptr;
    base::log::Capture capture;
    // Seven identical drops in quick succession fall into one throttle window, so five are logged
    // and two are suppressed. The announce itself is valid; it is dropped only because there is no
    // directory to root it.
    for (int i = 0; i < 7; ++i) rig.run(peer.view(1, 0x10));
    EXPECT_TRUE(rig.peers->peers.empty());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);  // five a minute
    EXPECT_EQ(lines[0],
              "WARN fenra_edge::transport::reticulum: announce DROPPED \u2014 no rooting directory "
              "configured on this transport, so NO peer can ever root (the mesh cannot form). Wire "
              "a RootingDirectory on the Edge builder (FenraEdge#425) suppressed_prev=0");
  }
  {
    Stage2Rig rig;
    // The notice is logged at DEBUG, so the level has to be lowered before the announces run or
    // nothing would be captured.
    base::log::set_level(base::log::Level::kDebug);
    base::log::Capture capture;
    for (int i = 0; i < 4; ++i) rig.run(AnnounceView{});
    // Put back before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the debug level on for the tests that follow.
    base::log::set_level(base::log::Level::kInfo);
    // App data that does not parse yields no key id to ask about, so the directory must not have
    // been consulted.
    EXPECT_TRUE(rig.directory->roots_asked.empty());
    ASSERT_EQ(capture.lines().size(), 2u);  // twice a minute
    EXPECT_EQ(capture.lines()[0],
              "DEBUG fenra_edge::transport::reticulum: announce ignored: app-data is not a Fenra "
              "attestation (ambient non-Fenra traffic on the shared RNS network, FenraEdge#357) "
              "error=\"attestation parse: attestation too short\" suppressed_prev=0");
  }
  {
    Stage2Rig rig;
    rig.context.enforcement = TransportBindingEnforcement::RequireTransportBinding;
    base::log::Capture capture;
    rig.run(peer.view(1, 0x10, false));
    EXPECT_TRUE(rig.peers->peers.empty());
    EXPECT_TRUE(rig.directory->roots_asked.empty());
    EXPECT_TRUE(has_line(capture,
                         "WARN fenra_edge::transport::reticulum: announce dropped: destination_hash "
                         "does not recompute from the announce identity pubkeys (RNS "
                         "\u00a75.6.8.8.1.1 mismatch \u2014 spoofed transport-identity binding) "
                         "av=AV-42 key_id=" + peer.key_id + " policy=require_transport_binding"));
    // The same rig and the same announce, with nothing but the enforcement changed: the mismatch
    // is now logged and the peer is admitted.
    rig.context.enforcement = TransportBindingEnforcement::WarnOnly;
    rig.run(peer.view(1, 0x10, false));
    EXPECT_EQ(rig.peers->peers.size(), 1u);
    EXPECT_TRUE(has_line(capture, "transport-binding destination_hash mismatch (WarnOnly: "
                                  "admitting \u2014 fleet floor not yet enforced) av=AV-42 key_id=" +
                                      peer.key_id + " policy=warn_only"));
  }
  {
    // A self-signature that fails (the transport key is not the signed one) admits nothing.
    Stage2Rig rig;
    AnnounceView v = peer.view(1, 0x10);
    // Flips one bit of the X25519 half after signing, turning byte 0 from 1 into 0. The
    // destination verdict is still good, so the failed signature is what stops the announce.
    v.transport_public_key[0] ^= 1;
    rig.run(v);
    EXPECT_TRUE(rig.peers->peers.empty());
    EXPECT_TRUE(rig.directory->persisted.empty());
  }
}

TEST(AnnounceStage2, WhatEndsAtStageTwoIsToldOnTheBus) {
  const Announcer peer(3);
  Stage2Rig rig;
  const auto bus = new_network_event_bus(16);
  // Subscribed before the first announce so that all three events reach this receiver.
  auto heard = bus->subscribe(NetworkEventChannel::Announces);
  rig.context.network_events = bus;
  base::log::Capture quiet;
  const AnnounceView foreign{};
  rig.run(foreign);
  // Set for the second announce, whose destination does not match. The third runs under the same
  // setting and passes because its destination verdict is good.
  rig.context.enforcement = TransportBindingEnforcement::RequireTransportBinding;
  rig.run(peer.view(1, 0x10, false));
  rig.run(peer.view(4, 0x10));
  struct Want {
    NetworkEventSeverity severity;
    std::optional<std::string> peer;
    std::string message;
  };
  // Listed in the order of the three runs, since the receiver is read in sequence. The first event
  // has no peer because app data that does not parse names no key id.
  const std::vector<Want> wanted = {
      {NetworkEventSeverity::Info, std::nullopt,
       "announce ignored: app-data is not a Fenra attestation: attestation parse: attestation "
       "too short"},
      {NetworkEventSeverity::Warning, peer.key_id,
       "announce dropped: destination_hash does not recompute from announce identity (AV-42, "
       "RequireTransportBinding)"},
      {NetworkEventSeverity::Info, peer.key_id,
       "peer rooted via authenticated cold-start path (epoch 4)"},
  };
  for (const Want& want : wanted) {
    SCOPED_TRACE(want.message);
    auto got = heard.try_receive();
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->kind, NetworkEventKind::AnnounceReceived);
    EXPECT_EQ(got.value->severity, want.severity);
    EXPECT_EQ(got.value->peer_key_id, want.peer);
    EXPECT_EQ(got.value->message, want.message);
    EXPECT_EQ(got.value->transport_id, "reticulum-rs");
    // The destination hash is expected on each event, including the one for app data that could
    // not be parsed, because it comes with the announce and not from the attestation.
    ASSERT_TRUE(got.value->destination_hash);
    EXPECT_EQ(got.value->destination_hash->size(), 16u);
  }
  // Each announce ends in exactly one event, so nothing may be left after the three.
  EXPECT_FALSE(heard.try_receive().value);
}

TEST(AnnounceStage2, StaleOwnerReannounceRefreshesTheManifestCommitment) {
  const Announcer peer(1);
  Stage2Rig rig;
  // OverDepth is a rejection that still leaves the announcer as owner of its key, which is what
  // lets it touch a Rooted binding at all.
  rig.directory->answers[peer.key_id] = RootingRejectionKind::OverDepth;
  rig.seed(peer, BindingTier::Rooted, 3, 0x10);
  std::array<std::uint8_t, 32> commitment{};
  commitment.fill(7);
  AnnounceView v = peer.view(3, 0x10);
  // view() builds app data without a commitment, so it is replaced here. Epoch and destination
  // equal the seeded ones, so the announce is stale as far as the route goes.
  v.app_data = peer.app_data(3, commitment);
  rig.run(v);
  const auto b = rig.binding(peer.key_id);
  EXPECT_EQ(b->tier, BindingTier::Rooted);
  EXPECT_EQ(b->manifest_commitment, commitment);
  // The new commitment lives in the table alone: without a change of route or epoch, no durable
  // write is made.
  EXPECT_TRUE(rig.directory->persisted.empty());
}

TEST(AnnounceStage2, TheCapEvictsTheOldestAdvisoryBindingAndPinsRootedOnes) {
  // The label gives the newcomer a key id that cannot collide with the "k0", "k1" and later keys
  // used to fill the table.
  const Announcer newcomer(1, "newcomer");
  for (const BindingTier tier : {BindingTier::Advisory, BindingTier::Rooted}) {
    SCOPED_TRACE(std::string(provenance_name(tier)));
    Stage2Rig rig;
    const auto start = Clock::now() - std::chrono::hours(1);
    {
      std::lock_guard lock(rig.peers->mutex);
      // Fills the table exactly to the cap, so that admitting one more peer has to deal with the
      // limit.
      for (std::size_t i = 0; i < kAnnounceBindingCap; ++i) {
        PeerBinding b;
        b.tier = tier;
        // The oldest is neither first nor last in key order.
        b.confirmed_at = start + std::chrono::seconds(i == 2000 ? 0 : 10 + i);
        rig.peers->peers["k" + std::to_string(i)] = b;
      }
    }
    base::log::Capture capture;
    rig.run(newcomer.view(1, 0x10));
    EXPECT_TRUE(rig.binding(newcomer.key_id).has_value());
    if (tier == BindingTier::Advisory) {
      // One binding leaves and one enters, so the size stays at the cap of 4096.
      EXPECT_EQ(rig.peers->peers.size(), kAnnounceBindingCap);
      EXPECT_FALSE(rig.binding("k2000").has_value());
      EXPECT_TRUE(has_line(capture,
                           "WARN fenra_edge::transport::reticulum: announce intake at CAPACITY "
                           "\u2014 evicted the least-recently-confirmed ADVISORY binding "
                           "(FenraEdge#530; Rooted bindings are pinned) evicted=k2000 cap=4096 "
                           "suppressed_prev=0"));
    } else {
      // With nothing but Rooted bindings there is no candidate to evict, and the newcomer is
      // admitted all the same. The cap is therefore not a hard bound on the table: it now holds
      // 4097 entries.
      EXPECT_EQ(rig.peers->peers.size(), kAnnounceBindingCap + 1);
    }
  }
}

TEST(PeerBindings, EvictionPicksTheOldestAdvisoryOnly) {
  PeersMap peers;
  const auto now = Clock::now();
  // This entry is two hours old, older than the Advisory ones added below. It must still not be
  // picked, neither when it is alone nor when they are present.
  peers["rooted-old"] = {dest(1), BindingTier::Rooted};
  peers["rooted-old"].confirmed_at = now - std::chrono::hours(2);
  EXPECT_EQ(pick_eviction_candidate(peers), std::nullopt);
  peers["b-advisory"] = {dest(2), BindingTier::Advisory};
  peers["b-advisory"].confirmed_at = now - std::chrono::minutes(1);
  peers["a-advisory"] = {dest(3), BindingTier::Advisory};
  peers["a-advisory"].confirmed_at = now - std::chrono::minutes(2);
  // The Advisory entries are two minutes and one minute old, so the two-minute one is chosen, and
  // the even older Rooted entry is passed over.
  EXPECT_EQ(pick_eviction_candidate(peers), "a-advisory");
  peers["c-advisory"] = peers["a-advisory"];  // a tie goes to the first in map order
  EXPECT_EQ(pick_eviction_candidate(peers), "a-advisory");
}

}  // namespace
}  // namespace fenra::edge::transport
