#pragma once

// The two stages every received announce (a network announce, or an own-announce frame a peer
// pushed on a link) passes through.
//
// Stage 1 runs inline on the transport's event path and reads no directory: a valid self-signed
// attestation from a key id the transport has never bound becomes an Advisory binding at once,
// and the links its transport identity already proved are attributed to it. Every announce,
// whatever Stage 1 decided, is then queued for Stage 2 on one of two bounded lanes: first-seen
// peers on the priority lane (64), everything else on the queue (256). A full lane sheds; the
// event path never waits.
//
// Stage 2 runs on the cold-start worker, one job at a time: it asks the rooting directory
// whether the claimed key is the key id's own with a chain to a root (Rooted) or not (Advisory,
// on the self-signature alone), admits the candidate under the supersession rules (an advisory
// announce never overrides a rooted route, epochs order re-announces, the map is capped at 4096
// with Advisory bindings evicted oldest-confirmed first), and records the admission durably
// through the directory, never holding the peer table's lock across a directory call.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bravindle/std/channel.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/transport/bundle_verification.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::edge::transport {

using LinkBytes = std::array<std::uint8_t, 16>;

struct AnnounceView {
  std::vector<std::uint8_t> app_data;
  MeshDestination dest_hash{};
  std::array<std::uint8_t, 64> transport_public_key{};  // X25519 then Ed25519
  // Whether dest_hash recomputes from the transport key and the announced name.
  bool dest_hash_ok = false;
};

enum class CarrierKind : std::uint8_t { Rns, OnLink };
struct Carrier {
  CarrierKind kind = CarrierKind::Rns;
  std::optional<LinkBytes> link;  // OnLink: the link that carried the own-announce frame
};

struct ColdStartJob {
  AnnounceView view;
  CarrierKind carrier = CarrierKind::Rns;
};

using ColdStartSender = bravindle::interfaces::Sender<ColdStartJob>;
using ColdStartReceiver = bravindle::interfaces::Receiver<ColdStartJob>;
inline constexpr std::size_t kColdStartPriorityCapacity = 64;
inline constexpr std::size_t kColdStartQueueCapacity = 256;

struct Stage1Outcome {
  enum class Kind : std::uint8_t { InstalledNew, Refreshed, Skipped };
  Kind kind = Kind::Skipped;
  std::string reason;  // Skipped only
  bool operator==(const Stage1Outcome&) const = default;
};
// "InstalledNew", "Refreshed", "Skipped(<reason>)".
std::string stage1_outcome_text(const Stage1Outcome& outcome);

// The link tables Stage 1 binds a first-seen peer's proven links in; each call takes the table's
// own lock briefly.
struct Stage1Links {
  std::function<std::vector<LinkBytes>()> live_links;
  // The 16-byte identity hash the remote end of a link proved, or none.
  std::function<std::optional<std::array<std::uint8_t, 16>>(const LinkBytes&)> remote_identity;
  std::function<void(const LinkBytes&, const std::string&)> bind_link;
};

struct Stage1Context {
  std::shared_ptr<PeerTable> peers;
  TransportBindingEnforcement enforcement = TransportBindingEnforcement::Advisory;
  Stage1Links links;
  // (key id, false) after a binding was installed or refreshed; null: nobody listens.
  std::function<void(const std::string&, bool)> peer_bound;
  ColdStartSender* priority_lane = nullptr;
  ColdStartSender* queue = nullptr;
};

Stage1Outcome announce_stage1(const AnnounceView& announce, const Carrier& carrier,
                              const Stage1Context& context);

// The keyed limits of Stage 2's repeated log lines. One set serves every transport of a process
// (process_announce_throttles); tests make their own.
struct AnnounceThrottles {
  LogThrottle directory_and_advisory{std::chrono::seconds(60), 5, 1024};
  LogThrottle foreign_app_data{std::chrono::seconds(60), 2, 4};
  LogThrottle route_changes{std::chrono::seconds(60), 8, 4};
  LogThrottle admissions{std::chrono::seconds(60), 8, 8};
  LogThrottle capacity{std::chrono::seconds(60), 5, 1};
};
AnnounceThrottles& process_announce_throttles();

struct Stage2Context {
  std::shared_ptr<const RootingDirectory> rooting_directory;  // null: nothing can root
  TransportBindingEnforcement enforcement = TransportBindingEnforcement::Advisory;
  // Only Strict matters here: a rooted chain with a hybrid-pending link is refused.
  records::HybridPolicy hybrid_policy = records::HybridPolicy::strict();
  std::shared_ptr<PeerTable> peers;
  AnnounceThrottles* throttles = nullptr;  // null: the process's
  // What the bundle gate reads before a rooted durable save: the transport's peer bundles, the
  // edge's setting and this node's key id, whose trust roots judge a pipeline's standing.
  std::shared_ptr<PeerBundleStore> bundle_store;
  BundleSaveGate bundle_save_gate = BundleSaveGate::Off;
  std::string viewing_key_id;
  // Where announces that end at Stage 2 are told; null: nowhere.
  std::shared_ptr<const NetworkEventBus> network_events;
};

void announce_stage2(const ColdStartJob& job, const Stage2Context& context);

// The cold-start worker: serves the priority lane first, then the queue, one Stage 2 at a time,
// and ends once the priority lane reports closed (jobs still queued are dropped then). Join it
// after dropping both senders.
std::jthread spawn_cold_start_worker(ColdStartReceiver priority, ColdStartReceiver queue,
                                     Stage2Context context);

}  // namespace fenra::edge::transport
