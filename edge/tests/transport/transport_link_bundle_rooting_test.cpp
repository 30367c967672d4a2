// Link-borne bundle rooting: an FBND frame's drops and refusals in their order over a peer table
// and a scripted rooting directory, the one-motion upgrade to Rooted (live binding and durable
// save), the refusal throttle, and the whole path over two real mesh transports on 127.0.0.1,
// where the bundle a peer pushes on link-up roots it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/bundle_test_support.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/transport/link_bundle_rooting.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::signed_bundle;
using testing::Signer;

// Verifies every bundle (or refuses with `refusal`), answers the standing it verified, and
// records the durable saves.
class RootingRecorder final : public RootingDirectory {
 public:
  // What one durable save was asked to write. The public keys passed along with it are not kept.
  struct Save {
    std::string key_id;
    MeshDestination dest;
    bool rooted;
    std::uint64_t epoch;
  };
  // A fixed refusal: no peer can become rooted through this call, so a Rooted result in these
  // tests has to come from the bundle.
  RootingAnswer root_binding(std::string_view, std::string_view) const override {
    return RootingRejectionKind::UnknownKeyId;
  }
  std::optional<std::string> stored_federation_key(std::string_view) const override {
    return std::nullopt;
  }
  void persist_transport_binding(std::string_view key_id, const MeshDestination& dest,
                                 const std::array<std::uint8_t, 64>&, bool rooted,
                                 std::uint64_t epoch) const override {
    // The interface is const and the two-transport test reads the list from its own thread, hence
    // the mutable members and the lock.
    std::lock_guard lock(mutex);
    saves.push_back({std::string(key_id), dest, rooted, epoch});
  }
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {
  }
  bool has_verified_transport_binding(std::string_view, const MeshDestination&) const override {
    return false;
  }
  std::optional<StoredTransportBinding> stored_transport_binding(std::string_view) const override {
    return std::nullopt;
  }
  StoredSignedRoute stored_signed_route(std::string_view) const override { return {}; }
  // Records the context first, then runs the hook, then answers. A verification that throws or
  // refuses is therefore counted in contexts as well.
  std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
      std::span<const std::uint8_t>, std::string_view presenter,
      std::string_view context) const override {
    {
      // The inner scope releases the lock before the hook runs, so a hook may inspect the recorder
      // itself.
      std::lock_guard lock(mutex);
      contexts.emplace_back(context);
    }
    // An exception from the hook leaves this function as it is; the caller has to turn it into a
    // refusal.
    if (during_verify) during_verify();
    if (refusal) return *refusal;
    BundleVerification v;
    v.presenter_key_id = std::string(presenter);
    // Must equal what pipeline_standing answers below, because a cached verification is checked
    // again against the current standing before it is reused.
    v.standing = {"pipe", std::nullopt};
    v.target = "x86_64-linux";
    v.build_id = "b-42";
    v.binary_version = "40.0.1";
    v.transparency = "not_checked";
    return v;
  }
  std::variant<std::optional<PipelineStanding>, BundleVerificationError> pipeline_standing(
      std::string_view, std::string_view) const override {
    return std::optional<PipelineStanding>(PipelineStanding{"pipe", std::nullopt});
  }

  std::optional<BundleVerificationError> refusal;
  // Runs inside the verification, with no lock of the caller's held: a directory that fails,
  // or a peer table that changes while the bundle is being verified.
  std::function<void()> during_verify;
  mutable std::mutex mutex;
  mutable std::vector<Save> saves;
  mutable std::vector<std::string> contexts;
};

// The smallest bundle these checks accept. The commitment is taken over manifest_contribution, so
// changing "b-42" to "b-43" in another bundle is enough to make the two disagree.
const std::vector<std::uint8_t> kBundle =
    bytes_of(R"({"schema":"s","kind":"build_attestation_bundle","key_id":"peer","created_at":"t",)"
             R"("body":{"manifest_contribution":{"build":"b-42"}}})");
const MeshDestination kDest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 16> kIdentity = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// A peer table with one admitted peer whose destination, identity and commitment all fit kBundle.
// Run with its defaults it ends in Rooted, so a test has to spoil just the one thing it is about.
struct Fixture {
  PeerTable peers;
  PeerBundleStore bundles;
  RootingRecorder directory;
  // The limit of 100 is far above what a test logs through this throttle, so it suppresses
  // nothing; the throttling test passes its own.
  LogThrottle throttle{std::chrono::seconds(60), 100, 32};
  std::vector<std::pair<std::string, std::string>> drops;
  bool wired = true;

  Fixture() {
    PeerBinding binding;
    binding.destination = kDest;
    binding.identity_hash = kIdentity;
    binding.epoch = 7;
    binding.manifest_commitment = bundle_manifest_commitment(kBundle);
    // The tier and the ownership flag are left at their defaults, which are Advisory and false. A
    // refusal has to leave them that way.
    peers.peers["peer"] = binding;
  }
  // The link facts are the identity and the destination the link is known by, in that order;
  // either may be absent.
  LinkBundleResult run(std::span<const std::uint8_t> frame,
                       std::optional<std::string> claimed = "peer",
                       LinkFacts facts = {kIdentity, kDest}, LogThrottle* with = nullptr) {
    // The drop callback appends to this fixture, so a test reads the reasons from drops once run
    // has returned.
    const LinkBundleContext context{
        peers,
        wired ? &directory : nullptr,
        bundles,
        "node-key",
        BundleSaveGate::Off,
        [this](std::string_view reason, std::string_view detail) {
          drops.emplace_back(reason, detail);
        },
        with ? with : &throttle,
    };
    return root_from_link_bundle(context, "0a0b", frame, claimed, facts);
  }
  // Copies the entry under the lock. It throws if the peer is gone, so the eviction case below
  // looks the entry up itself.
  PeerBinding binding() {
    std::lock_guard lock(peers.mutex);
    return peers.peers.at("peer");
  }
};

FrameBytes frame_of(std::span<const std::uint8_t> bundle) { return encode_fbnd_frame(bundle); }

// Each refusal reads as its reader sees it: the sizes in decimal, size first; the detail
// texts unquoted; the four that carry nothing always the same.
TEST(LinkBundleRooting, EachRefusalHasItsText) {
  // Texts are compared in full, since a reader of the log has little else to go on. Where a detail
  // or a size is supplied but has no place in the sentence, as with "ignored" or the pair 9 and 9,
  // it must not show up in the output.
  struct Case {
    BundleRefusal refusal;
    std::string detail;
    std::uint64_t size, limit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BundleRefusal::Malformed, "not a FBND v1 frame", 0, 0,
       "malformed bundle frame: not a FBND v1 frame"},
      {BundleRefusal::Oversized, "ignored", 1234567, 65536,
       "bundle too large: 1234567 > 65536 bytes"},
      {BundleRefusal::PeerNotInMap, "ignored", 0, 0, "peer has no live peers-map entry"},
      {BundleRefusal::NoAnnouncedCommitment, "", 0, 0,
       "peer's announce carried no manifest commitment"},
      {BundleRefusal::CommitmentMismatch, "", 0, 0,
       "package manifest hash != announced commitment"},
      {BundleRefusal::LinkBindingMismatch, "x", 9, 9,
       "link identity/destination does not match the live entry"},
      {BundleRefusal::RegisterRefused, "bundle store full (64 peers)", 0, 0,
       "store registration refused: bundle store full (64 peers)"},
      {BundleRefusal::VerifyRefused, "presenter \"p\" not in federation directory", 0, 0,
       "bundle verification refused: presenter \"p\" not in federation directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bundle_refusal_text(c.refusal, c.detail, c.size, c.limit), c.text);
  }
  EXPECT_EQ(refusal_text(LinkBundleResult{}), "") << "a drop is no refusal";
}

TEST(LinkBundleRooting, DropsAndRefusalsLeaveThePeerAsAdmitted) {
  FrameBytes v2 = frame_of(kBundle);
  // Bytes 0 to 3 are the letters FBND and byte 4 is the version, so this turns a good frame into
  // one of version 2.
  v2[4] = 2;
  // A header with no bundle behind it. Five bytes is the longest frame that can still be empty,
  // which makes it the boundary for the length check.
  const FrameBytes bare = {'F', 'B', 'N', 'D', 1};
  // One byte over the cap, 65537 against 65536. The content is nothing but spaces, so getting
  // "oversized" and not "malformed" shows that the size is judged before the content is parsed.
  const FrameBytes oversized = frame_of(std::vector<std::uint8_t>(MAX_BUNDLE_BYTES + 1, ' '));
  const auto other_bundle = bytes_of(
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"peer","created_at":"t",)"
      R"("body":{"manifest_contribution":{"build":"b-43"}}})");
  // Well-formed JSON without the part the commitment is taken over, so there is nothing to hash
  // and the frame counts as malformed.
  const auto no_contribution = bytes_of(
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"peer","created_at":"t",)"
      R"("body":{}})");
  // Defaults describe the good link, and a case that expects a refusal leaves drop empty. A detail
  // left out is expected to be empty in the result as well.
  struct Case {
    const char* name;
    FrameBytes frame;
    std::function<void(Fixture&)> arrange;
    std::optional<std::string> claimed = "peer";
    LinkFacts facts = {kIdentity, kDest};
    std::string drop;  // empty: a refusal
    std::string refusal;
    std::string detail;
  };
  const auto none = [](Fixture&) {};
  // Drops come first: without a claimed key or a directory there is nobody to judge. For the link
  // itself, a known identity decides, so a zero identity is refused even with the right
  // destination; without an identity the destination decides; with neither the bundle is refused,
  // since nothing ties it to the peer.
  const std::vector<Case> cases = {
      {"no claimed key",
       frame_of(kBundle),
       none,
       std::nullopt,
       {kIdentity, kDest},
       "bundle-unattributed-link"},
      {"no rooting directory",
       frame_of(kBundle),
       [](Fixture& f) { f.wired = false; },
       "peer",
       {kIdentity, kDest},
       "bundle-no-rooting-directory"},
      {"version 2", v2, none, "peer", {kIdentity, kDest}, "", "malformed", "not a FBND v1 frame"},
      {"exactly 5 bytes",
       bare,
       none,
       "peer",
       {kIdentity, kDest},
       "",
       "malformed",
       "not a FBND v1 frame"},
      {"65537-byte bundle",
       oversized,
       none,
       "peer",
       {kIdentity, kDest},
       "",
       "oversized"},
      {"unknown peer",
       frame_of(kBundle),
       none,
       "stranger",
       {kIdentity, kDest},
       "",
       "peer-not-in-map"},
      {"no announced commitment",
       frame_of(kBundle),
       [](Fixture& f) { f.peers.peers["peer"].manifest_commitment.reset(); },
       "peer",
       {kIdentity, kDest},
       "",
       "no-announced-commitment"},
      {"relayed over another identity's link",
       frame_of(kBundle),
       none,
       "peer",
       {std::array<std::uint8_t, 16>{}, kDest},
       "",
       "link-binding-mismatch"},
      {"another destination, no identity",
       frame_of(kBundle),
       none,
       "peer",
       {std::nullopt, MeshDestination{}},
       "",
       "link-binding-mismatch"},
      {"nothing known of the link",
       frame_of(kBundle),
       none,
       "peer",
       {std::nullopt, std::nullopt},
       "",
       "link-binding-mismatch"},
      {"no manifest contribution",
       frame_of(no_contribution),
       none,
       "peer",
       {kIdentity, kDest},
       "",
       "malformed",
       "no canonicalizable manifest_contribution in the carried bundle"},
      {"another build than announced",
       frame_of(other_bundle),
       none,
       "peer",
       {kIdentity, kDest},
       "",
       "commitment-mismatch"},
      {"the directory refuses",
       frame_of(kBundle),
       [](Fixture& f) { f.directory.refusal = BundleVerificationError::unknown_presenter("peer"); },
       "peer",
       {kIdentity, kDest},
       "",
       "verify-refused",
       "presenter peer not in federation directory"},
      {"the directory fails",
       frame_of(kBundle),
       [](Fixture& f) {
         // Stands for a directory that breaks instead of answering. The exception must not escape
         // the link handler: it becomes "verify-refused" with the exception's text as the detail.
         f.directory.during_verify = [] { throw std::runtime_error("directory went away"); };
       },
       "peer",
       {kIdentity, kDest},
       "",
       "verify-refused",
       "directory went away"},
      {"the bundle store is full",
       frame_of(kBundle),
       [](Fixture& f) {
         // Fills the store with other peers so that none of its slots is left for "peer".
         // Registration returns an error when it fails, so a false result here means that the
         // bundle was taken.
         for (std::size_t i = 0; i < MAX_BUNDLE_PEERS; ++i)
           ASSERT_FALSE(f.bundles.register_bundle("other-" + std::to_string(i), kBundle));
       },
       "peer",
       {kIdentity, kDest},
       "",
       "register-refused",
       BundleRegistrationError::store_full(MAX_BUNDLE_PEERS).what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, because a run can leave a registered bundle or a drop behind
    // that would blur the next one.
    Fixture f;
    c.arrange(f);
    base::log::Capture capture;
    const auto result = f.run(c.frame, c.claimed, c.facts);
    if (!c.drop.empty()) {
      EXPECT_EQ(result.kind, LinkBundleResult::Kind::Dropped);
      // Fatal, because the next line reads the first element.
      ASSERT_EQ(f.drops.size(), 1u);
      EXPECT_EQ(f.drops[0].first, c.drop);
    } else {
      ASSERT_EQ(result.kind, LinkBundleResult::Kind::Refused);
      EXPECT_EQ(bundle_refusal_word(result.refusal), c.refusal);
      EXPECT_EQ(result.detail, c.detail);
      if (result.refusal == BundleRefusal::Oversized)
        EXPECT_EQ(refusal_text(result), "bundle too large: 65537 > 65536 bytes");
      // A refusal is to be logged exactly once, and its fields must agree with the result that was
      // returned, so the log and the caller cannot tell different stories.
      std::size_t warned = 0;
      for (const auto& e : capture.events())
        if (e.message.rfind("link-borne build-attestation bundle REFUSED", 0) == 0) {
          ++warned;
          for (const auto& field : e.fields)
            if (field.name == "refusal") {
              EXPECT_EQ(field.value, c.refusal);
            } else if (field.name == "reason") {
              EXPECT_EQ(field.value, refusal_text(result));
            }
        }
      EXPECT_EQ(warned, 1u);
    }
    const PeerBinding after = f.binding();
    EXPECT_EQ(after.tier, BindingTier::Advisory);
    EXPECT_FALSE(after.owns_key);
    EXPECT_TRUE(f.directory.saves.empty()) << "no durable write";
    // Registration comes after the shape, link and commitment checks but before verification. A
    // bundle the directory refuses has therefore already taken its slot, while the earlier
    // refusals, the drops and the full store leave "peer" without one.
    const bool registered = std::string(c.refusal) == "verify-refused";
    EXPECT_EQ(f.bundles.registered_bundle("peer").has_value(), registered)
        << "a slot is taken only from the shape registration on";
  }
}

// Follows one good bundle through its effects: the live binding, the durable save, the cached
// verification and the log line must all be there after a single call.
TEST(LinkBundleRooting, AVerifiedBundleRootsThePeerInOneMotion) {
  base::log::Capture capture;
  Fixture f;
  const auto result = f.run(frame_of(kBundle));
  ASSERT_EQ(result.kind, LinkBundleResult::Kind::Rooted);
  EXPECT_FALSE(result.already_passed);
  const PeerBinding after = f.binding();
  EXPECT_EQ(after.tier, BindingTier::Rooted);
  EXPECT_TRUE(after.owns_key);
  ASSERT_EQ(f.directory.saves.size(), 1u);
  EXPECT_EQ(f.directory.saves[0].key_id, "peer");
  EXPECT_EQ(f.directory.saves[0].dest, kDest);
  EXPECT_TRUE(f.directory.saves[0].rooted);
  // The epoch comes from the live entry, where the fixture put 7; the save must carry it on and
  // not start a new one.
  EXPECT_EQ(f.directory.saves[0].epoch, 7u);
  EXPECT_EQ(f.directory.contexts, std::vector<std::string>{"node-key"});
  // The cached verification is found by peer, bundle hash and context together, so a different
  // bundle from the same peer would not be covered by it.
  EXPECT_EQ(f.bundles.cached_verification("peer", crypto::sha256(kBundle), "node-key"),
            (PipelineStanding{"pipe", std::nullopt}));
  bool announced = false;
  for (const auto& e : capture.events())
    if (e.message.rfind("first-contact rooting: link-borne build-attestation bundle VERIFIED", 0) ==
        0) {
      announced = true;
      EXPECT_EQ(e.level, base::log::Level::kInfo);
      // Reads the field by position: already_passed has to stay the last one logged, or this check
      // fails.
      EXPECT_EQ(e.fields.back().name, "already_passed");
      EXPECT_EQ(e.fields.back().value, "false");
    }
  EXPECT_TRUE(announced);

  // The same bundle for a peer already Rooted and owning its key.
  const auto again = f.run(frame_of(kBundle));
  // A repeat is not an error. It ends in Rooted again, and already_passed tells it apart from the
  // first contact.
  ASSERT_EQ(again.kind, LinkBundleResult::Kind::Rooted);
  EXPECT_TRUE(again.already_passed);

  // With no identity proved, the link's destination binds it.
  Fixture by_dest;
  EXPECT_EQ(by_dest.run(frame_of(kBundle), "peer", {std::nullopt, kDest}).kind,
            LinkBundleResult::Kind::Rooted);

  // A bundle of exactly the cap passes the size check (trailing white space keeps it one object
  // with the same contribution).
  auto at_cap = kBundle;
  // Pads with spaces up to exactly 65536 bytes. JSON allows white space after the object, so the
  // contribution and its commitment are unchanged and the length is the one thing tested.
  at_cap.resize(MAX_BUNDLE_BYTES, ' ');
  Fixture full;
  EXPECT_EQ(full.run(frame_of(at_cap)).kind, LinkBundleResult::Kind::Rooted);
}

// Verification runs without the peer table locked, so the entry that was checked before it may be
// gone or different afterwards. The upgrade has to look again under the lock, or it would root a
// binding that the bundle was not matched against.
TEST(LinkBundleRooting, TheSecondLookRefusesABindingThatChangedDuringVerification) {
  struct Case {
    const char* name;
    std::function<void(PeersMap&)> change;
  };
  const std::vector<Case> cases = {
      {"the binding was evicted", [](PeersMap& peers) { peers.erase("peer"); }},
      {"the binding moved to another identity",
       [](PeersMap& peers) { peers.at("peer").identity_hash = std::array<std::uint8_t, 16>{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Changes the table from inside the verification, after the first check has passed. Taking the
    // table's mutex here works because the caller has let go of it.
    f.directory.during_verify = [&f, &c] {
      std::lock_guard lock(f.peers.mutex);
      c.change(f.peers.peers);
    };
    const auto result = f.run(frame_of(kBundle));
    ASSERT_EQ(result.kind, LinkBundleResult::Kind::Refused);
    // An evicted peer gives this refusal too, and not "peer-not-in-map", which belongs to the
    // first look.
    EXPECT_EQ(result.refusal, BundleRefusal::LinkBindingMismatch);
    EXPECT_TRUE(f.directory.saves.empty()) << "no durable write";
    std::lock_guard lock(f.peers.mutex);
    // In the eviction case there is no entry left to inspect, and the upgrade must not have put
    // one back. In the other case the entry is still there and has to be as it was admitted.
    if (const auto it = f.peers.peers.find("peer"); it != f.peers.peers.end()) {
      EXPECT_EQ(it->second.tier, BindingTier::Advisory);
      EXPECT_FALSE(it->second.owns_key);
    }
  }
}

TEST(LinkBundleRooting, ARootedSaveStillPassesTheBundleGate) {
  Fixture f;
  // Built by hand because Fixture::run switches the gate off. The drop callback is null, as a good
  // frame with a claimed key and a directory is not dropped.
  LinkBundleContext context{
      f.peers, &f.directory, f.bundles, "node-key", BundleSaveGate::RequireBundleForRootedSave,
      nullptr, &f.throttle};
  ASSERT_EQ(
      root_from_link_bundle(context, "0a0b", frame_of(kBundle), "peer", {kIdentity, kDest}).kind,
      LinkBundleResult::Kind::Rooted);
  // The gate demands a verified bundle before a rooted save, so the verification has to be
  // recorded first; in the reverse order the save would lose its rooted flag.
  ASSERT_EQ(f.directory.saves.size(), 1u);
  EXPECT_TRUE(f.directory.saves[0].rooted) << "the verification just recorded passes the gate";
  EXPECT_EQ(f.directory.contexts.size(), 1u) << "the gate reused it after a standing re-check";
}

TEST(LinkBundleRooting, RefusalsOfOneKindBeyondTheThrottleAreSilent) {
  base::log::Capture capture;
  Fixture f;
  // Allows three log lines of a kind within the minute, so the five refusals below must leave
  // three.
  LogThrottle throttle(std::chrono::seconds(60), 3, 32);
  for (int i = 0; i < 5; ++i) f.run(frame_of(kBundle), "stranger", {kIdentity, kDest}, &throttle);
  // Sent after the limit for the other kind is used up. That it is still logged shows that kinds
  // are counted apart, so a flood of one cannot hide another.
  f.run(FrameBytes{'F', 'B', 'N', 'D', 1}, "peer", {kIdentity, kDest}, &throttle);
  std::vector<std::string> refusals;
  for (const auto& e : capture.events())
    if (e.message.rfind("link-borne build-attestation bundle REFUSED", 0) == 0)
      for (const auto& field : e.fields)
        if (field.name == "refusal") refusals.push_back(field.value.value_or(""));
  EXPECT_EQ(refusals,
            (std::vector<std::string>{"peer-not-in-map", "peer-not-in-map", "peer-not-in-map",
                                      "malformed"}));
}

using fenra::test_support::eventually;

// A listens and holds the bundle, B connects and holds the rooting directory. B's send opens the
// link, A answers it by pushing the bundle, and B verifies it and upgrades its binding for A.
TEST(LinkBundleRooting, ABundlePushedOnLinkUpRootsThePeer) {
  // The name must equal A's federation key id, since B looks up the peer by the key claimed on the
  // link and the bundle names its presenter.
  const Signer presenter("key-a", 31);
  const Signer pipeline("pipeline-key", 32);
  const auto bundle = signed_bundle(presenter, pipeline);

  MeshTransportConfig a_config;
  a_config.interfaces.push_back(edge::testing::tcp_server());
  a_config.federation_key_id = "key-a";
  a_config.announce_app_data = {0x01, 0x02, 0x03};
  a_config.own_build_bundle = bundle;
  a_config.path_timeout = 30s;
  edge::testing::ListeningMesh a(std::move(a_config));
  // B needs the port A is really listening on, so A has to be up before B's configuration can be
  // written.
  const auto port = a.transport->tcp_server_port(0);
  ASSERT_TRUE(port.has_value());

  auto directory = std::make_shared<RootingRecorder>();
  MeshTransportConfig b_config;
  b_config.interfaces.push_back(edge::testing::tcp_client(*port));
  b_config.federation_key_id = "key-b";
  b_config.announce_app_data = {0x01, 0x02, 0x03};
  b_config.rooting_directory = directory;
  b_config.path_timeout = 30s;
  edge::testing::ListeningMesh b(std::move(b_config));

  // B knows A at Advisory from an announce that committed to A's bundle.
  PeerBinding advisory;
  advisory.destination = a.transport->destination();
  // Without this commitment B would refuse the bundle, as it would have nothing to compare it
  // with.
  advisory.manifest_commitment = bundle_manifest_commitment(bundle);
  advisory.epoch = 3;
  b.transport->bind_peer("key-a", advisory);
  a.transport->bind_peer("key-b", {b.transport->destination(), BindingTier::Rooted});
  // Both sides need a path first; a send before that would have no route over which to open the
  // link.
  ASSERT_TRUE(edge::testing::announce_until_paths(*a.transport, *b.transport))
      << "no path between A and B";
  // The payload does not matter. A delivered send proves that the link is up, and the link is what
  // sets off A's push.
  ASSERT_EQ(b.transport->send("key-a", bytes_of("probe")).kind, SendOutcome::Kind::Delivered);

  // A pushes its bundle on the link B opened; B roots A over it.
  ASSERT_TRUE(eventually(
      [&] {
        const auto binding = b.transport->peer_binding("key-a");
        return binding && binding->tier == BindingTier::Rooted;
      },
      30s))
      << "A's bundle roots A at B";
  // B's transport is still running and may call the directory from its own threads, so the lists
  // are read under the lock.
  std::lock_guard lock(directory->mutex);
  ASSERT_FALSE(directory->saves.empty());
  EXPECT_EQ(directory->saves.back().key_id, "key-a");
  EXPECT_TRUE(directory->saves.back().rooted);
  // A single context, B's own key id, shows that the bundle was verified once and on behalf of the
  // receiving node, not of A.
  EXPECT_EQ(directory->contexts, std::vector<std::string>{"key-b"});
  EXPECT_TRUE(b.transport->peer_bundles()->registered_bundle("key-a"));
}

}  // namespace
}  // namespace fenra::edge::transport
