// The receive side's bootstrap door and not-attributed diagnostics on their own: which key ids a
// deliver names, which held binding the link's proven identity matches, and when a live binding
// is healed from the durable store (same identity, rooted at this node's anchor) or only
// reported. The durable-store reads are checked over the real directories.

#include "fenra/edge/transport/bootstrap_door.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/driver/identity_file.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/protocol.hpp"
#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/provenance.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::edge::transport {
namespace {

namespace bd = bravindle::driver;
namespace log = base::log;
using Keys = std::array<std::uint8_t, 64>;

// Each call generates a new identity, so two results stand for two different peers. The X25519 key
// is in the first 32 bytes and the Ed25519 key in the last 32.
Keys fresh_keys() { return bd::NodeIdentity::generate().identity().public_key(); }

// 64 public-key bytes whose Ed25519 half is not a point of the curve.
Keys keys_without_ed25519_point() {
  // The X25519 half stays zero while the Ed25519 half is filled with one repeated byte, 1 to 255,
  // until identity_hash_of gives no hash. Searching saves hard-coding a bad encoding.
  Keys keys{};
  for (int fill = 1; fill < 256; ++fill) {
    std::fill(keys.begin() + 32, keys.end(), static_cast<std::uint8_t>(fill));
    if (!identity_hash_of(keys)) return keys;
  }
  ADD_FAILURE() << "no invalid Ed25519 encoding among the filled patterns";
  return keys;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Rows go in as raw text without being parsed, so a test can place broken JSON inside a frame that
// is itself well formed.
std::vector<std::uint8_t> deliver_frame(replication::EnvelopeKind kind,
                                        const std::vector<std::string>& rows) {
  replication::DeliverMessage deliver{kind, {}};
  for (const auto& row : rows) deliver.envelopes.push_back(bytes_of(row));
  return replication::encode_frame(deliver, 1);
}

TEST(BootstrapDoor, NamedKeysComeOnlyFromDeliversOfSelfAuthenticatingKinds) {
  using replication::EnvelopeKind;
  using Names = std::optional<std::vector<std::string>>;
  // `expected` keeps two outcomes apart: nullopt for a frame that cannot name keys at all, and an
  // empty list for a deliver of the right kind whose rows name nothing.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    Names expected;
  };
  // Where the key id is read depends on the kind: `record.key_id` for key rows, the top-level
  // `attesting_key_id` for occurrences and destinations. In the first case six rows b, a, b, no
  // key_id, broken JSON and a number come out as a, b; a bad row is skipped and does not spoil the
  // rest.
  const std::vector<Case> cases = {
      {"key rows: sorted, duplicates once, a record without key_id skipped",
       deliver_frame(EnvelopeKind::key,
                     {R"({"record":{"key_id":"node:b"}})", R"({"record":{"key_id":"node:a"}})",
                      R"({"record":{"key_id":"node:b"}})", R"({"record":{"algorithm":"hybrid"}})",
                      "not json", R"({"record":{"key_id":7}})"}),
       std::vector<std::string>{"node:a", "node:b"}},
      {"identity occurrences name their attesting key",
       deliver_frame(EnvelopeKind::identity_occurrence,
                     {R"({"identity_occurrence":{},"attesting_key_id":"node:c"})"}),
       std::vector<std::string>{"node:c"}},
      {"transport destinations name their attesting key",
       deliver_frame(EnvelopeKind::transport_destination,
                     {R"({"attesting_key_id":"node:d"})", R"({"record":{"key_id":"node:x"}})"}),
       std::vector<std::string>{"node:d"}},
      {"a deliver whose rows name nothing names an empty list",
       deliver_frame(EnvelopeKind::key, {R"({"other":1})"}), std::vector<std::string>{}},
      {"attestation rows name no keys",
       deliver_frame(EnvelopeKind::attestation, {R"({"attesting_key_id":"node:e"})"}),
       std::nullopt},
      {"a summary is no deliver",
       replication::encode_frame(replication::SummaryMessage{EnvelopeKind::key, {}}, 1),
       std::nullopt},
      {"an envelope is no replication frame", bytes_of("hello"), std::nullopt},
      {"a replication frame that does not decode", bytes_of("FRPL\x01{not json"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_keys_of_frame(c.frame), c.expected) << c.name;
}

TEST(BootstrapDoor, TheFirstRecordHoldingTheLinksIdentityDecides) {
  const Keys link = fresh_keys();
  const Keys other = fresh_keys();
  // Two records hold the link's keys, and the one from the peers map comes second. Finding node:b
  // shows that the order of the records decides, not their source.
  const std::vector<TransportBindingRecord> records = {
      {"node:a", other, BindingSource::PeersMap},
      {"node:b", link, BindingSource::StoredTransportDestination},
      {"node:c", link, BindingSource::PeersMap},
  };
  const DoorDecision found = bootstrap_door_decision(false, link, records);
  EXPECT_EQ(found.kind, DoorDecision::Kind::Attributed);
  EXPECT_EQ(found.key_id, "node:b");
  EXPECT_EQ(found.source, BindingSource::StoredTransportDestination);

  using Kind = DoorDecision::Kind;
  // These keys have no identity hash. In the case that uses them, link and record hold the same
  // bytes, so both hashes are absent; two empty optionals compare equal, and without a check for
  // presence the door would attribute the link to node:a.
  const Keys no_point = keys_without_ed25519_point();
  struct Case {
    const char* name;
    bool attributed;
    std::optional<Keys> link;
    std::optional<std::vector<TransportBindingRecord>> records;
    Kind expected;
  };
  // NotApplicable means that the question does not arise: the link is attributed, has no proven
  // identity, or the frame named no keys. Unbound means that it was asked and nothing matched,
  // which includes an empty list of records.
  const std::vector<Case> cases = {
      {"an attributed link", true, link, records, Kind::NotApplicable},
      {"a link that proved no identity", false, std::nullopt, records, Kind::NotApplicable},
      {"a frame that named no keys", false, link, std::nullopt, Kind::NotApplicable},
      {"no record holds the identity", false, link,
       std::vector<TransportBindingRecord>{{"node:a", other, BindingSource::PeersMap}},
       Kind::Unbound},
      {"no records at all", false, link, std::vector<TransportBindingRecord>{}, Kind::Unbound},
      {"two absent identity hashes match nothing", false, no_point,
       std::vector<TransportBindingRecord>{{"node:a", no_point, BindingSource::PeersMap}},
       Kind::Unbound},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bootstrap_door_decision(c.attributed, c.link, c.records).kind, c.expected) << c.name;
  // A key without an identity hash is shown as `-`, so the text still lists each binding that was
  // compared.
  EXPECT_EQ(compared_bindings_text({{"node:a", no_point, BindingSource::PeersMap},
                                    {"node:b", link, BindingSource::PeersMap}}),
            "node:a=-,node:b=" + base::hex_encode(*identity_hash_of(link)));
}

// A rooting directory answering from tables; every question is counted.
class ScriptedDirectory final : public RootingDirectory {
 public:
  std::map<std::string, StoredTransportBinding, std::less<>> stored;
  // Read both by stored_federation_key and by root_binding, so clearing it makes a peer unrootable
  // even when `roots` still holds a chain for it.
  std::map<std::string, std::string, std::less<>> federation_keys;
  std::map<std::string, RootingAnswer, std::less<>> roots;
  // The answer has_verified_transport_binding gives, whatever key or destination it is asked
  // about; the destination is kept in `item2_dest` for the test to check.
  bool item2 = true;
  StoredSignedRoute held;
  // The counters are mutable because the interface's methods are const.
  mutable int item2_asked = 0;
  mutable std::optional<MeshDestination> item2_dest;
  mutable int stored_asked = 0;
  mutable int held_asked = 0;
  bool admits = true;
  mutable std::vector<std::string> admitted;  // the rows handed to admission, as text

  // A scripted root counts only when the claimed key equals the stored federation key. A missing
  // entry in either table, or a different claim, gives UnknownKeyId.
  RootingAnswer root_binding(std::string_view key_id, std::string_view claimed) const override {
    const auto it = roots.find(key_id);
    const auto key = federation_keys.find(key_id);
    if (it == roots.end() || key == federation_keys.end() || key->second != claimed)
      return RootingRejectionKind::UnknownKeyId;
    return it->second;
  }
  // Being called at all fails the test, since the code under test may change the live map but not
  // the stored binding.
  void persist_transport_binding(std::string_view, const MeshDestination&, const Keys&, bool,
                                 std::uint64_t) const override {
    ADD_FAILURE() << "neither the door nor a heal writes the durable store";
  }
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {}
  bool has_verified_transport_binding(std::string_view, const MeshDestination& dest) const override {
    ++item2_asked;
    item2_dest = dest;
    return item2;
  }
  StoredSignedRoute stored_signed_route(std::string_view) const override {
    ++held_asked;
    return held;
  }
  // The row is kept before the answer is given, so `admitted` also holds the rows that were
  // refused.
  bool admit_signed_route(std::span<const std::uint8_t> row) const override {
    admitted.emplace_back(row.begin(), row.end());
    return admits;
  }
  std::optional<std::string> stored_federation_key(std::string_view key_id) const override {
    const auto it = federation_keys.find(key_id);
    if (it == federation_keys.end()) return std::nullopt;
    return it->second;
  }
  std::optional<StoredTransportBinding> stored_transport_binding(
      std::string_view key_id) const override {
    // Counted before the lookup, so asking for a peer that has no stored binding counts as well.
    ++stored_asked;
    const auto it = stored.find(key_id);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  }
};

// A chain of one link carrying the classical key. With `hybrid` it also has the ML-DSA key and the
// PQC signature; without them it is hybrid-pending, which the Strict policy does not accept.
std::shared_ptr<const records::ProvenanceChain> chain(bool hybrid) {
  auto out = std::make_shared<records::ProvenanceChain>();
  records::ProvenanceLink link;
  link.pubkey_ed25519_base64 = "fed-key";
  if (hybrid) {
    link.pubkey_ml_dsa_65_base64 = "mldsa";
    link.scrub_signature_pqc = "pqc";
  }
  out->chain.push_back(link);
  return out;
}

// The level must match exactly, while `part` may stand anywhere in the message.
bool logged(const log::Capture& capture, log::Level level, std::string_view part) {
  for (const auto& e : capture.events())
    if (e.level == level && e.message.find(part) != std::string::npos) return true;
  return false;
}

// The fields of the one event whose message holds `part`, by name; empty when none logged it.
std::map<std::string, std::string> fields_of(const log::Capture& capture, std::string_view part) {
  // If several events match, their fields are merged and the later value wins. A field without a
  // value becomes an empty string.
  std::map<std::string, std::string> out;
  for (const auto& e : capture.events())
    if (e.message.find(part) != std::string::npos)
      for (const auto& f : e.fields) out[f.name] = f.value.value_or("");
  return out;
}

// One peer "node:p", Advisory and not owning its key in the live map, on a link that proved
// `link_keys`; the durable store roots the same identity at epoch 9, reaching the anchor.
struct HealRig {
  Keys link_keys = fresh_keys();
  PeerTable peers;
  ScriptedDirectory directory;
  // Five warnings are let through per key in a 60 s window, which is why tests call allow() five
  // times to exhaust a key.
  LogThrottle throttle{std::chrono::seconds(60), 5, 16};
  MeshDestination dest{};

  // The default rig can be healed: live and stored bindings share `link_keys`, the federation key
  // is known and the chain is hybrid. Each test then breaks one of these. The epochs differ, 4
  // live against 9 stored, to show which one a heal keeps.
  HealRig() {
    dest.fill(0x44);
    PeerBinding live;
    live.destination = dest;
    live.transport_public_key = link_keys;
    live.identity_hash = identity_hash_of(link_keys);
    live.epoch = 4;
    peers.peers["node:p"] = live;
    directory.stored["node:p"] = {link_keys, 9, BindingTier::Rooted};
    directory.federation_keys["node:p"] = "fed-key";
    directory.roots["node:p"] = chain(true);
  }
  // Built over the rig's own peer table, so a heal made through the context is visible in
  // binding(). The two null pointers leave out the memo and the metrics.
  AttributionContext context(bool strict = true) {
    return AttributionContext{peers, &directory, nullptr, nullptr, throttle, strict};
  }
  bool diagnose() { return diagnose_not_attributed(context(), "link-1", "node:p", dest); }
  // Returns a copy, and at() throws when the peer is absent, so a test that cleared the map must
  // not call this.
  PeerBinding binding() { return peers.peers.at("node:p"); }
};

// Parts of the warnings, shared by the tests that expect them and the tests that expect them to be
// swallowed; a change of wording has to be made here too, or the negative checks would pass for
// nothing.
constexpr std::string_view kItem2Failed = "item 1 PASSED (owns_key) but item 2 FAILED";
constexpr std::string_view kNoDirectory = "NO ROOTING DIRECTORY wired on this transport";

// "node:p" bound in the live map to `bound`, owning its key; the link's own destination is
// another, so a gate that asked about it would be caught.
struct GateRig {
  PeerTable peers;
  ScriptedDirectory directory;
  LogThrottle throttle{std::chrono::seconds(60), 5, 16};
  MeshDestination bound{};

  // Item 1 passes by default because the binding owns its key, so the gate's result rests on item
  // 2 until a test changes the rig.
  GateRig() {
    bound.fill(0x51);
    PeerBinding live;
    live.destination = bound;
    live.owns_key = true;
    live.tier = BindingTier::Rooted;
    peers.peers["node:p"] = live;
  }
  // Without a directory the pointer is null, which the gate has to refuse. Without a memo each
  // gate call that reaches item 2 asks the directory itself.
  AttributionContext context(bool with_directory = true, TransportBindingMemo* memo = nullptr) {
    return AttributionContext{peers, with_directory ? &directory : nullptr, memo, nullptr,
                              throttle, true};
  }
  bool gate(bool with_directory = true) {
    return attribution_gate(context(with_directory), "link-1", "node:p");
  }
};

// The peer's own route, carried in a deliver on a link the peer claims, is admitted as the frame
// arrives and the memo forgets the peer's false answer, so the gate judges this very frame, and
// the next, against it. Nothing else a frame carries is admitted ahead of the replication apply.
TEST(AttributionGate, APeersOwnRouteCarriedOnItsLinkIsAdmittedBeforeTheGateJudges) {
  using replication::EnvelopeKind;
  // The peer stands on both sides of this row, as the occurrence and as the attesting key; a route
  // counts as the peer's own only when both match.
  const std::string own =
      R"({"transport_destination":{"occurrence_key_id":"node:p"},"attesting_key_id":"node:p"})";
  {
    GateRig rig;
    TransportBindingMemo memo;
    log::Capture quiet;
    rig.directory.item2 = false;
    // Puts the false answer into the memo, which would otherwise go on serving it after the route
    // has been admitted.
    EXPECT_FALSE(attribution_gate(rig.context(true, &memo), "link-1", "node:p"));
    rig.directory.item2 = true;  // what the admission below stores
    // The frame carries a third party's row ahead of the peer's own, so the admission has to pick
    // one row and not take the frame as a whole.
    EXPECT_TRUE(admit_carried_own_route(rig.context(true, &memo), "link-1", "node:p",
                                        deliver_frame(EnvelopeKind::transport_destination,
                                                      {R"({"attesting_key_id":"node:x"})", own})));
    EXPECT_EQ(rig.directory.admitted, std::vector<std::string>{own}) << "only the peer's own row";
    EXPECT_TRUE(attribution_gate(rig.context(true, &memo), "link-1", "node:p"));
    // One question before the admission and one after it. Had the memo kept the false answer, the
    // count would be 1 and the gate above would have failed.
    EXPECT_EQ(rig.directory.item2_asked, 2) << "the false answer was not served from the memo";
  }

  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::function<void(GateRig&)> change;
  };
  const auto routes = [](std::vector<std::string> rows) {
    return deliver_frame(EnvelopeKind::transport_destination, rows);
  };
  const auto none = [](GateRig&) {};
  // Each case spoils one condition: whose route it is, who attests it, the kind of row, the kind
  // of frame, the live binding or the directory's consent. The rest stays as in the accepted frame
  // above.
  const std::vector<Case> cases = {
      {"a third party's route",
       routes(
           {R"({"transport_destination":{"occurrence_key_id":"node:x"},"attesting_key_id":"node:x"})"}),
       none},
      {"a route the peer attests for another key",
       routes(
           {R"({"transport_destination":{"occurrence_key_id":"node:x"},"attesting_key_id":"node:p"})"}),
       none},
      {"the peer's own row on another plane", deliver_frame(EnvelopeKind::attestation, {own}),
       none},
      {"a summary of routes",
       replication::encode_frame(
           replication::SummaryMessage{EnvelopeKind::transport_destination, {}}, 2),
       none},
      {"an envelope", bytes_of("hello"), none},
      {"a binding that does not own its key", routes({own}),
       [](GateRig& r) { r.peers.peers.at("node:p").owns_key = false; }},
      {"no live binding", routes({own}), [](GateRig& r) { r.peers.peers.clear(); }},
      {"a route the directory refuses", routes({own}),
       [](GateRig& r) { r.directory.admits = false; }},
  };
  for (const auto& c : cases) {
    GateRig rig;
    c.change(rig);
    TransportBindingMemo memo;
    rig.directory.item2 = false;
    log::Capture quiet;
    (void)attribution_gate(rig.context(true, &memo), "link-1", "node:p");
    // This is 1 when item 1 passed and the directory's answer went into the memo, and 0 in the two
    // cases where item 1 fails and item 2 is not reached.
    const int asked = rig.directory.item2_asked;
    EXPECT_FALSE(admit_carried_own_route(rig.context(true, &memo), "link-1", "node:p", c.frame))
        << c.name;
    // The directory would now answer yes. The count staying the same shows that a rejected frame
    // did not make the memo forget, so a peer cannot force fresh directory reads by sending such
    // frames.
    rig.directory.item2 = true;
    (void)attribution_gate(rig.context(true, &memo), "link-1", "node:p");
    EXPECT_EQ(rig.directory.item2_asked, asked) << c.name << ": the memo still answers";
  }
  GateRig bare;
  EXPECT_FALSE(admit_carried_own_route(bare.context(false), "link-1", "node:p",
                                       deliver_frame(EnvelopeKind::transport_destination, {own})))
      << "no directory admits nothing";
}

TEST(AttributionGate, ItemTwoIsAskedForTheBindingsOwnDestinationOnceItemOnePasses) {
  GateRig rig;
  log::Capture capture;
  EXPECT_TRUE(rig.gate());
  // The question is about the destination in the live binding, here sixteen bytes of 0x51.
  EXPECT_EQ(rig.directory.item2_dest, std::optional(rig.bound));
  EXPECT_EQ(rig.directory.held_asked, 0) << "a passing gate reads no held route";
  EXPECT_TRUE(capture.events().empty());

  // Item 1 failing: silent, and item 2 is never asked.
  struct Case {
    const char* name;
    std::function<void(GateRig&)> change;
  };
  // The two ways item 1 fails. Both are expected often enough to stay silent at the gate, even
  // when the directory is missing, so item 1 must be checked before the directory.
  const std::vector<Case> silent = {
      {"no live binding", [](GateRig& r) { r.peers.peers.clear(); }},
      {"a binding that does not own its key",
       [](GateRig& r) { r.peers.peers.at("node:p").owns_key = false; }},
  };
  for (const auto& c : silent) {
    GateRig failing;
    c.change(failing);
    log::Capture quiet;
    EXPECT_FALSE(failing.gate()) << c.name;
    EXPECT_FALSE(failing.gate(false)) << c.name << ": not even the missing directory is warned";
    EXPECT_EQ(failing.directory.item2_asked, 0) << c.name;
    EXPECT_TRUE(quiet.events().empty()) << c.name;
  }

  // Through the memo the directory answers once for the pair within the window.
  GateRig memoized;
  TransportBindingMemo memo;
  EXPECT_TRUE(attribution_gate(memoized.context(true, &memo), "link-1", "node:p"));
  // Another link with the same peer is served from the memo, so the remembered answer does not
  // depend on the link.
  EXPECT_TRUE(attribution_gate(memoized.context(true, &memo), "link-2", "node:p"));
  EXPECT_EQ(memoized.directory.item2_asked, 1);
}

TEST(AttributionGate, AFailedItemTwoWarnsWhatRouteTheDirectoryHolds) {
  // Builds a held route from the values the warning prints. A route counts as hybrid when its
  // ML-DSA signature is present; the second member of the result, empty here, carries the error
  // text of a failed read.
  auto held_row = [](std::string dest, bool hybrid, std::uint64_t epoch,
                     records::BindingProvenance provenance) {
    auto row = std::make_shared<records::SignedTransportDestination>();
    row->transport_destination.transport_kind = "reticulum";
    row->transport_destination.destination = std::move(dest);
    row->transport_destination.epoch = epoch;
    row->transport_destination.binding_provenance = provenance;
    if (hybrid) row->signature.mldsa65_signature_base64 = "pqc";
    return StoredSignedRoute{std::move(row), std::nullopt};
  };
  struct Case {
    const char* name;
    StoredSignedRoute held;
    std::string text;
  };
  // The text takes three forms: `none` when there is neither row nor error, `read-error:` followed
  // by the error, or the row's own fields. An operator can thus tell a missing route from one that
  // was never read.
  const std::vector<Case> cases = {
      {"no route held", {}, "none"},
      {"the read failed", {nullptr, "list_signed_transport_destinations_for: disk gone"},
       "read-error: list_signed_transport_destinations_for: disk gone"},
      {"a route naming another destination",
       held_row(std::string(32, 'a'), true, 7, records::BindingProvenance::rooted),
       "dest=" + std::string(32, 'a') + " hybrid=true epoch=7 provenance=rooted"},
      {"a classical-only advisory route",
       held_row(std::string(32, '5'), false, 0, records::BindingProvenance::advisory),
       "dest=" + std::string(32, '5') + " hybrid=false epoch=0 provenance=advisory"},
  };
  for (const auto& c : cases) {
    GateRig rig;
    rig.directory.item2 = false;
    rig.directory.held = c.held;
    log::Capture capture;
    EXPECT_FALSE(rig.gate()) << c.name;
    // An ASSERT, because the at() calls below would throw if the warning had not been logged.
    ASSERT_TRUE(logged(capture, log::Level::kWarn, kItem2Failed)) << c.name;
    const auto fields = fields_of(capture, kItem2Failed);
    EXPECT_EQ(fields.at("held_signed_route"), c.text) << c.name;
    EXPECT_EQ(fields.at("dest"), base::hex_encode(rig.bound)) << c.name;
    EXPECT_EQ(fields.at("peer"), "node:p") << c.name;
    EXPECT_EQ(fields.at("link"), "link-1") << c.name;
    // The throttle is new in each case, so no earlier warning was swallowed.
    EXPECT_EQ(fields.at("suppressed_prev"), "0") << c.name;
  }
}

TEST(AttributionGate, EachWarningIsThrottledUnderItsOwnKey) {
  // Item 2 failing: per peer; a swallowed warning reads no held route.
  GateRig rig;
  rig.directory.item2 = false;
  // Uses up the five warnings of the peer's key, so the gate's own warning would be the sixth.
  for (int i = 0; i < 5; ++i) (void)rig.throttle.allow("node:p");
  log::Capture capture;
  EXPECT_FALSE(rig.gate());
  // The held route is read only to fill in the warning, so a swallowed warning must not cost a
  // directory read. The gate still refuses.
  EXPECT_EQ(rig.directory.held_asked, 0);
  EXPECT_FALSE(logged(capture, log::Level::kWarn, kItem2Failed));

  // No directory: fail-closed, under the one fixed key whatever the peer.
  GateRig bare;
  log::Capture first;
  EXPECT_FALSE(bare.gate(false));
  EXPECT_EQ(fields_of(first, kNoDirectory).at("peer"), "node:p");
  // The gate call above took one of the five and these take the other four, so the next warning is
  // swallowed. The key must be the fixed text and not the peer's id for this to work.
  for (int i = 0; i < 4; ++i) (void)bare.throttle.allow("no-rooting-directory");
  log::Capture swallowed;
  EXPECT_FALSE(bare.gate(false));
  EXPECT_FALSE(logged(swallowed, log::Level::kWarn, kNoDirectory));
  EXPECT_FALSE(bare.throttle.allow("node:p").suppress) << "the peer's own key is untouched";
}

TEST(NotAttributedDiagnostics, TheSameRootedIdentityHealsInPlaceAndAttributesThisFrame) {
  HealRig rig;
  log::Capture capture;
  // True means that this frame may be attributed: the heal was made and item 2 then passed as
  // well.
  EXPECT_TRUE(rig.diagnose());
  EXPECT_EQ(rig.binding().tier, BindingTier::Rooted);
  EXPECT_TRUE(rig.binding().owns_key);
  EXPECT_EQ(rig.binding().epoch, 9u) << "the larger of the live and the stored epoch";
  EXPECT_TRUE(logged(capture, log::Level::kWarn, "HEALED in place"));
  // Item 2 is asked once, after the heal.
  EXPECT_EQ(rig.directory.item2_asked, 1);

  // Item 2 still failing: the heal stands, this frame stays unattributed.
  HealRig failing;
  failing.directory.item2 = false;
  // The live epoch is now above the stored 9, and the heal must not lower it: the larger of 12 and
  // 9 is kept.
  failing.peers.peers.at("node:p").epoch = 12;
  // The capture is shared by both halves, so the events of the first heal are dropped before the
  // second.
  capture.clear();
  EXPECT_FALSE(failing.diagnose());
  EXPECT_EQ(failing.binding().tier, BindingTier::Rooted);
  EXPECT_EQ(failing.binding().epoch, 12u);
  EXPECT_TRUE(logged(capture, log::Level::kWarn, "but item 2 still FAILS"));
}

TEST(NotAttributedDiagnostics, WhatDoesNotRootHereOrIsAnotherIdentityIsOnlyReported) {
  // `warning` names the branch that was taken, so a case that is refused for the wrong reason
  // fails too.
  struct Case {
    const char* name;
    std::function<void(HealRig&)> change;
    bool strict;
    std::string_view warning;
  };
  // The cases follow the conditions for a heal: the same identity hash on both sides, a chain that
  // roots here under the policy, a Rooted stored binding and a live binding to upgrade. An absent
  // hash counts as a different identity. With an Advisory store the rooting is not what gets
  // reported.
  const std::vector<Case> cases = {
      {"the store roots a different identity",
       [](HealRig& r) { r.directory.stored["node:p"].transport_public_key = fresh_keys(); }, true,
       "divergence detected but NOT healed"},
      {"the live binding has no identity hash",
       [](HealRig& r) { r.peers.peers.at("node:p").identity_hash.reset(); }, true,
       "divergence detected but NOT healed"},
      {"the chain does not reach the anchor",
       [](HealRig& r) { r.directory.roots["node:p"] = RootingRejectionKind::TerminusNotInAnchor; },
       true, "does NOT root against this node's anchor"},
      {"a hybrid-pending chain under Strict",
       [](HealRig& r) { r.directory.roots["node:p"] = chain(false); }, true,
       "does NOT root against this node's anchor"},
      {"no federation key stored", [](HealRig& r) { r.directory.federation_keys.clear(); }, true,
       "does NOT root against this node's anchor"},
      {"the stored binding is Advisory",
       [](HealRig& r) { r.directory.stored["node:p"].provenance = BindingTier::Advisory; }, true,
       "an owns_key failure"},
      {"no stored binding", [](HealRig& r) { r.directory.stored.clear(); }, true,
       "an owns_key failure"},
      {"no live binding", [](HealRig& r) { r.peers.peers.clear(); }, true,
       "item 1 has NO binding in the peers map"},
      {"owns_key passing, the store Advisory under another identity",
       [](HealRig& r) {
         // Item 1 passes here, so the diagnosis would not normally be reached. The store is
         // Advisory and names another identity, yet neither fact may change the live binding.
         r.peers.peers.at("node:p").owns_key = true;
         r.directory.stored["node:p"].transport_public_key = fresh_keys();
         r.directory.stored["node:p"].provenance = BindingTier::Advisory;
       },
       true, "unreachable for item 1"},
  };
  for (const auto& c : cases) {
    HealRig rig;
    c.change(rig);
    log::Capture capture;
    EXPECT_FALSE(diagnose_not_attributed(rig.context(c.strict), "link-1", "node:p", rig.dest))
        << c.name;
    EXPECT_TRUE(logged(capture, log::Level::kWarn, c.warning)) << c.name;
    // The case without a live binding has emptied the map, and binding() would throw there.
    if (!rig.peers.peers.empty()) {
      EXPECT_EQ(rig.binding().tier, BindingTier::Advisory) << c.name << ": nothing upgraded";
    }
    // Item 2 matters only once a heal has made item 1 pass, so none of these cases may ask it.
    EXPECT_EQ(rig.directory.item2_asked, 0) << c.name;
  }
  // A hybrid-pending chain heals when the policy is not Strict.
  HealRig relaxed;
  // The same chain is refused under Strict in the table above, so the policy flag alone makes the
  // difference.
  relaxed.directory.roots["node:p"] = chain(false);
  log::Capture quiet;
  EXPECT_TRUE(diagnose_not_attributed(relaxed.context(false), "link-1", "node:p", relaxed.dest));
}

TEST(NotAttributedDiagnostics, AnExhaustedThrottleRunsNothingUntilTheWindowReopens) {
  HealRig rig;
  // Exhausts the peer's key before the diagnosis runs.
  for (int i = 0; i < 5; ++i) (void)rig.throttle.allow("node:p");
  log::Capture capture;
  EXPECT_FALSE(rig.diagnose());
  // The throttle guards the heal as well as the log: this rig would be healed otherwise.
  EXPECT_EQ(rig.binding().tier, BindingTier::Advisory);
  EXPECT_EQ(rig.directory.stored_asked, 0) << "not even the store is asked";
  // Events below warning level are allowed; only a warning would break the throttle.
  for (const auto& e : capture.events()) EXPECT_NE(e.level, log::Level::kWarn) << e.message;
}

TEST(BootstrapDoor, BindingsComeFromTheLiveMapElseTheDurableStoreAndTheOutcomeIsCounted) {
  const Keys b_keys = fresh_keys();
  const Keys c_keys = fresh_keys();
  PeerTable peers;
  peers.peers["node:a"] = PeerBinding{};  // bound without a transport key
  peers.peers["node:b"].transport_public_key = b_keys;
  ScriptedDirectory directory;
  directory.stored["node:a"] = {c_keys, 1, BindingTier::Advisory};
  // Differs from the live key of node:b, so the records show which source was used: the live map
  // wins whenever it holds a transport key.
  directory.stored["node:b"] = {c_keys, 1, BindingTier::Rooted};
  LogThrottle throttle{std::chrono::seconds(60), 5, 16};
  EdgeMetrics metrics;
  const AttributionContext context{peers, &directory, nullptr, &metrics, throttle, true};

  // node:a has no live transport key and falls back to the store, node:b comes from the live map,
  // and node:z is in neither and gives no record, so three names yield two records in the order
  // named.
  const auto records = collect_door_bindings(context, {"node:a", "node:b", "node:z"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, BindingSource::StoredTransportDestination);
  EXPECT_EQ(records[0].transport_public_key, c_keys);
  EXPECT_EQ(records[1].source, BindingSource::PeersMap);
  EXPECT_EQ(records[1].transport_public_key, b_keys);

  // The outcome for a link that is already attributed is logged at debug.
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  const std::vector<std::string> named{"node:a", "node:b"};
  // The link proves `c_keys`. The store holds them for node:b as well, but the live key of node:b
  // hides that row, so node:a is the only match.
  const auto bound = run_bootstrap_door(context, "link-1", std::nullopt, c_keys, named);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->key_id, "node:a");
  EXPECT_EQ(bound->source, BindingSource::StoredTransportDestination);
  // An identity that no named key holds: the door reports Unbound and attributes nothing.
  const auto unbound = run_bootstrap_door(context, "link-1", std::nullopt, fresh_keys(), named);
  EXPECT_EQ(unbound->kind, DoorDecision::Kind::Unbound);
  const auto attributed = run_bootstrap_door(context, "link-1", "node:b", c_keys, named);
  EXPECT_EQ(attributed->kind, DoorDecision::Kind::NotApplicable);
  EXPECT_FALSE(run_bootstrap_door(context, "link-1", std::nullopt, c_keys, std::nullopt))
      << "a frame that names no keys has no door";
  // Gives a decision, unlike the frame without names just above, which gives none.
  const auto unproven = run_bootstrap_door(context, "link-1", std::nullopt, std::nullopt, named);
  EXPECT_EQ(unproven->kind, DoorDecision::Kind::NotApplicable);

  // Of the five runs three are counted, one for each outcome. The frame without names and the link
  // without an identity leave the metrics alone.
  EXPECT_EQ(metrics.bootstrap_door_outcomes.get("attributed"), 1u);
  EXPECT_EQ(metrics.bootstrap_door_outcomes.get("unbound"), 1u);
  EXPECT_EQ(metrics.bootstrap_door_outcomes.get("not_applicable"), 1u)
      << "a link that proved no identity is neither counted nor logged";
  EXPECT_TRUE(logged(capture, log::Level::kDebug, "link already attributed"));
  EXPECT_TRUE(logged(capture, log::Level::kInfo, "bootstrap door (FenraEdge#636)"));
  log::set_level(log::Level::kInfo);
}

// The durable-store reads over the node's real directory.
class StoredBindingReads : public ::testing::TestWithParam<testing::Backend> {};

TEST_P(StoredBindingReads, TheLiveReticulumRowAndTheKeyRecordsFederationKey) {
  auto store = testing::open_store(GetParam());
  const testing::Node node = testing::make_node(7, *store->directory);
  const auto rooting = rooting_directory_over(store->directory);
  EXPECT_EQ(rooting->stored_federation_key(node.key_id),
            node.record.record.pubkey_ed25519_base64);
  EXPECT_FALSE(rooting->stored_federation_key("node:unknown"));
  // Registering the node stores its key record but no transport binding, so the binding read back
  // below comes from persist_transport_binding.
  EXPECT_FALSE(rooting->stored_transport_binding(node.key_id));

  const Keys keys = fresh_keys();
  MeshDestination dest{};
  dest.fill(0x05);
  log::Capture quiet;
  // The `true` comes back as the Rooted tier and the 6 as the epoch.
  rooting->persist_transport_binding(node.key_id, dest, keys, true, 6);
  const auto held = rooting->stored_transport_binding(node.key_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->transport_public_key, keys);
  EXPECT_EQ(held->epoch, 6u);
  EXPECT_EQ(held->provenance, BindingTier::Rooted);

  // A row of another transport kind binds no mesh identity; a retired row binds nothing.
  records::TransportDestination row;
  row.occurrence_key_id = "node:other";
  row.transport_kind = "https";
  row.destination = "https://example.invalid";
  row.asserted_at = base::Instant::now();
  // The 64 bytes are split into the two columns, X25519 first and Ed25519 second. Both are filled
  // in, so the row is turned down for its kind and not for missing keys.
  row.transport_x25519_pubkey_base64 = base::base64_encode(std::span(keys.data(), 32));
  row.transport_ed25519_pubkey_base64 = base::base64_encode(std::span(keys.data() + 32, 32));
  store->directory->put_transport_destination(row);
  EXPECT_FALSE(rooting->stored_transport_binding("node:other"));
  row.transport_kind = "reticulum";
  row.destination = base::hex_encode(dest);
  row.epoch = 1;
  // Kind, destination and keys now fit a mesh binding, which leaves the retirement as the reason
  // why nothing is returned.
  row.retired_at = base::Instant::now();
  store->directory->put_transport_destination(row);
  EXPECT_FALSE(rooting->stored_transport_binding("node:other"));
}

// Runs the reads on the memory and the SQLite directory, so both backends have to agree; the last
// argument puts the backend's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, StoredBindingReads,
                         ::testing::Values(testing::Backend::Memory, testing::Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge::transport
