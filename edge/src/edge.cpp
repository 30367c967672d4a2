/*
 * Assembles a node from its parts and guards the state its threads share. EdgeBuilder gathers the
 * parts, build() checks them and moves them into one EdgeShared, and the returned Edge reaches
 * that state through a pointer, which lets its const methods change it. Waiters, handlers,
 * subscribers and overrides each sit behind a mutex; parts such as the transports and the queue
 * are filled in by build() and read without one. A waiter is registered under a key and taken out
 * when its answer arrives, and streams and waiters are ended after the lock is released.
 */
#include "fenra/edge/edge.hpp"

#include <limits>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/scoped_destinations.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge {

namespace log = base::log;

constexpr std::string_view kTarget = "fenra_edge::edge";

namespace detail {
// Reports a second install into a cell. Installing the same object again changes nothing and is
// logged at debug level; a different object takes over, so that is logged at info level.
void log_reinstall(std::string_view what, bool same_object) {
  if (same_object) {
    log::debug(kTarget, "re-install of the same object — idempotent (FenraEdge#391)",
               {{"what", what}});
  } else {
    log::info(kTarget,
              "registration REPLACED by re-install — the fold clean-restart idiom "
              "(FenraEdge#391): inbound dispatch reads this cell per frame, so the new object is "
              "live from the next frame",
              {{"what", what}});
  }
}
}  // namespace detail

namespace {

// Whole milliseconds of a duration, saturating at the largest 64-bit value.
std::uint64_t saturating_ms(std::chrono::nanoseconds duration) {
  // Zero and negative durations become 0, which also keeps the cast to unsigned from turning a
  // negative count into a huge one. The division drops any fraction: 1,999,999 ns gives 1 ms.
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(duration.count() / 1'000'000);
}

// Rounds up by doubling from 1: 0 and 1 give 1, 5 gives 8, and 8 stays 8. The verified feed gets
// its capacity this way, so it can hold more items than the configured event_capacity.
std::size_t power_of_two_at_least(std::size_t n) {
  std::size_t out = 1;
  while (out < n) out <<= 1;
  return out;
}

}  // namespace

// Each call draws a new random label, so two configs made here do not share an instance_label.
EdgeConfig EdgeConfig::defaults() {
  EdgeConfig config;
  config.instance_label = "edge-" + crypto::random_uuid_v4();
  return config;
}

// Later initializers read the members config and directory, not the parameters, which have been
// moved from by then. Members are initialized in the order they are declared, so those two must
// stay declared before verifier, reachability and feed. A null directory gives the verifier a null
// directory verifier instead of one wrapped around nothing.
EdgeShared::EdgeShared(EdgeConfig config_in, std::string local_key_id,
                       std::shared_ptr<const federation::FederationDirectory> directory_in)
    : config(std::move(config_in)),
      directory(std::move(directory_in)),
      verifier{
          std::move(local_key_id), directory,
          directory ? std::make_shared<const StoreDirectoryVerifier>(directory) : nullptr,
          config.hybrid_policy, config.max_body_bytes,
          ReplayCache(std::chrono::seconds(config.replay_window_secs), config.replay_capacity)},
      first_contact{{},
                    KeyedBudget({3, 600, 12, 86'400, 4096}),
                    KeyedBudget({6, 600, std::nullopt, 0, 4096}),
                    KeyedBudget({32, 3600, std::nullopt, 0, 1})},
      reachability(
          std::make_shared<outbound::ReachabilityTracker>(config.reachability_window_secs)),
      feed(std::make_shared<VerifiedFeed>(power_of_two_at_least(config.event_capacity))) {}

// ---- VerifiedFeed ----

VerifiedFeed::Receiver VerifiedFeed::subscribe(const std::shared_ptr<VerifiedFeed>& feed) {
  return Receiver(feed->listen());
}

std::optional<VerifiedFeedItem> VerifiedFeed::Receiver::next(std::chrono::nanoseconds timeout) {
  using Status = BroadcastReceiver<VerifiedFeedItem>::Status;
  // The deadline is fixed once, so repeated lags cannot stretch the wait: after a lag 30 ms into a
  // 100 ms timeout, the next receive gets the remaining 70 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto received = receiver_.receive_for(deadline - std::chrono::steady_clock::now());
    // A lag moved the position to the oldest item held: take that one.
    if (received.status == Status::Lagged) continue;
    if (received.status == Status::Value) return std::move(received.value);
    // Every status other than a value or a lag ends here, so an empty result does not tell the
    // caller which one it was.
    return std::nullopt;
  }
}

// ---- Edge ----

const EdgeConfig& Edge::config() const { return shared_->config; }

bool Edge::is_canonical_bootstrap_peer(std::string_view key_id) const {
  std::shared_lock lock(shared_->canonical_mutex);
  return shared_->canonical_bootstrap_peers.contains(key_id);
}
const std::string& Edge::local_key_id() const { return shared_->verifier.local_key_id; }
const std::vector<std::shared_ptr<EdgeTransport>>& Edge::transports() const {
  return shared_->transports;
}
EdgeMetrics& Edge::metrics() const { return *shared_->metrics; }
const std::shared_ptr<EdgeMetrics>& Edge::metrics_handle() const { return shared_->metrics; }
const std::shared_ptr<outbound::ReachabilityTracker>& Edge::reachability() const {
  return shared_->reachability;
}
const std::shared_ptr<const federation::FederationDirectory>& Edge::directory() const {
  return shared_->directory;
}
const std::shared_ptr<federation::OutboundQueue>& Edge::outbound_queue() const {
  return shared_->queue;
}
EnvelopeSigners Edge::signers() const { return {shared_->signer, shared_->second_signer}; }

ReinstallCell<IntroductionBridge>& Edge::introduction_bridge() const {
  return shared_->introduction_bridge;
}
ReinstallCell<ReplicationRegistry>& Edge::replication_registry() const {
  return shared_->replication_registry;
}
ReinstallCell<SwarmRuntime>& Edge::swarm_runtime_cell() const { return shared_->swarm_runtime; }

void Edge::install_replication_registry(const ReplicationRuntime& runtime) const {
  shared_->replication_registry.install(runtime.registry());
}

// Copies the runtime's timings into atomics before installing it, so swarm_second_ms() and
// swarm_double_cadence_ms() can answer without going through the runtime cell. Both atomics are
// overwritten on each install.
void Edge::install_swarm_runtime(const std::shared_ptr<SwarmRuntime>& runtime) const {
  const SwarmRuntime::Timings timings = runtime->timings();
  shared_->swarm_second_ms.store(saturating_ms(timings.second), std::memory_order_relaxed);
  // Doubled exactly: twice any non-negative 64-bit count of nanoseconds fits an unsigned one.
  const std::int64_t cadence = timings.publisher_cadence.count();
  // Doubling comes before the division so that half milliseconds count: a cadence of 1,500,000 ns
  // gives 3 ms, where dividing first would give 2. The cast comes first because the doubled value
  // may not fit a signed 64-bit integer.
  const std::uint64_t doubled =
      cadence <= 0 ? 0 : static_cast<std::uint64_t>(cadence) * 2 / 1'000'000;
  shared_->swarm_double_cadence_ms.store(doubled, std::memory_order_relaxed);
  shared_->swarm_runtime.install(runtime);
}

std::uint64_t Edge::swarm_second_ms() const {
  return shared_->swarm_second_ms.load(std::memory_order_relaxed);
}
std::uint64_t Edge::swarm_double_cadence_ms() const {
  return shared_->swarm_double_cadence_ms.load(std::memory_order_relaxed);
}

// Only the first call sets the time; later calls leave it alone, so serving_since() keeps
// reporting the original start.
void Edge::mark_serving_started() const {
  std::lock_guard lock(shared_->serve_mutex);
  if (!shared_->serving_since) shared_->serving_since = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Edge::serving_since() const {
  std::lock_guard lock(shared_->serve_mutex);
  return shared_->serving_since;
}

void Edge::set_trust_threshold_override(std::optional<double> threshold) const {
  std::unique_lock lock(shared_->threshold_mutex);
  shared_->threshold_override = threshold;
}

void Edge::set_trust_scoring_override(
    std::shared_ptr<const federation::TrustScoring> scoring) const {
  // Declared outside the locked block so that the old scoring object, if this was its last owner,
  // is destroyed after the mutex is released. Its destructor then cannot hold up readers or
  // deadlock by calling back into the edge.
  std::shared_ptr<const federation::TrustScoring> previous;
  {
    std::unique_lock lock(shared_->scoring_mutex);
    previous = std::exchange(shared_->scoring_override, std::move(scoring));
  }
}

// Empty means that no override is set, which is different from an override of 0.0.
std::optional<double> Edge::trust_threshold_override() const {
  std::shared_lock lock(shared_->threshold_mutex);
  return shared_->threshold_override;
}

// Returns a shared pointer by value, so a caller keeps its scoring object alive even if another
// thread replaces the override straight afterwards.
std::shared_ptr<const federation::TrustScoring> Edge::trust_scoring_override() const {
  std::shared_lock lock(shared_->scoring_mutex);
  return shared_->scoring_override;
}

// The scoring given to the builder, regardless of any override. It takes no lock because build()
// sets it before an Edge exists, and the override has its own field.
std::shared_ptr<const federation::TrustScoring> Edge::trust_scoring() const {
  return shared_->trust_scoring;
}

void Edge::register_ephemeral_waiter(const BodyDigest& key,
                                     OneShot<std::vector<std::uint8_t>> waiter) const {
  std::lock_guard lock(shared_->ephemeral_mutex);
  shared_->ephemeral_waiters.insert_or_assign(key, std::move(waiter));
}

// Finding and erasing happen under one lock, so when two threads race for the same key only one
// gets the waiter and the other gets nothing.
std::optional<OneShot<std::vector<std::uint8_t>>> Edge::take_ephemeral_waiter(
    const BodyDigest& key) const {
  std::lock_guard lock(shared_->ephemeral_mutex);
  const auto found = shared_->ephemeral_waiters.find(key);
  if (found == shared_->ephemeral_waiters.end()) return std::nullopt;
  OneShot<std::vector<std::uint8_t>> waiter = std::move(found->second);
  shared_->ephemeral_waiters.erase(found);
  return waiter;
}

// Does nothing if the key is empty or an answer has already taken the waiter, so it can be called
// after a request whatever its outcome.
void Edge::cancel_ephemeral_waiter(const std::optional<BodyDigest>& key) const {
  if (!key) return;
  std::optional<OneShot<std::vector<std::uint8_t>>> waiter = take_ephemeral_waiter(*key);
  // Closed after the mutex is released.
  if (waiter) waiter->close();
}

namespace {

// Together with the OpaqueWaiter overload below, this lets register_replacing close either kind of
// waiter without knowing which it holds. Both must be declared before that template.
template <typename T>
void close_waiter(OneShot<T>& waiter) {
  waiter.close();
}
void close_waiter(OpaqueWaiter& waiter) { waiter.answer.close(); }

// Puts `waiter` under `key`; a waiter it replaces is closed after the lock is released, so its
// caller fails at once instead of waiting out its deadline.
template <typename Map, typename Key, typename Waiter>
void register_replacing(std::mutex& mutex, Map& map, const Key& key, Waiter waiter) {
  std::optional<Waiter> replaced;
  {
    std::lock_guard lock(mutex);
    auto found = map.find(key);
    if (found != map.end()) {
      // The old waiter is moved out before its slot is overwritten. Assigning straight over it
      // would lose the handle needed to close it after the lock.
      replaced = std::move(found->second);
      found->second = std::move(waiter);
    } else {
      map.emplace(key, std::move(waiter));
    }
  }
  if (replaced) close_waiter(*replaced);
}

// Removes and returns the entry in one locked step. The value is moved out before the erase, which
// would otherwise destroy it, and a missing key gives an empty result.
template <typename Map, typename Key>
auto take_entry(std::mutex& mutex, Map& map, const Key& key)
    -> std::optional<typename Map::mapped_type> {
  std::lock_guard lock(mutex);
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  typename Map::mapped_type entry = std::move(found->second);
  map.erase(found);
  return entry;
}

}  // namespace

// Only one opaque waiter can exist per digest: a second request with the same digest takes the
// place of the first, whose waiter is closed.
void Edge::register_opaque_waiter(const BodyDigest& digest, OpaqueWaiter waiter) const {
  register_replacing(shared_->opaque_mutex, shared_->opaque_waiters, digest, std::move(waiter));
}

void Edge::register_content_waiter(const records::Digest32& digest,
                                   OneShot<ContentOutcome> waiter) const {
  register_replacing(shared_->content_mutex, shared_->content_waiters, digest, std::move(waiter));
}

std::optional<OneShot<ContentOutcome>> Edge::take_content_waiter(
    const records::Digest32& digest) const {
  return take_entry(shared_->content_mutex, shared_->content_waiters, digest);
}

void Edge::register_chunk_waiter(const ChunkKey& key, OneShot<ChunkOutcome> waiter) const {
  register_replacing(shared_->chunk_mutex, shared_->chunk_waiters, key, std::move(waiter));
}

std::optional<OneShot<ChunkOutcome>> Edge::take_chunk_waiter(const ChunkKey& key) const {
  return take_entry(shared_->chunk_mutex, shared_->chunk_waiters, key);
}

const std::shared_ptr<const BlobChunkSource>& Edge::blob_chunk_source() const {
  return shared_->chunk_source;
}

const std::shared_ptr<const ScopeAddressing>& Edge::scope_addressing() const {
  return shared_->scope_addressing;
}
const std::shared_ptr<ScopeAddressTable>& Edge::scope_address_table() const {
  return shared_->scope_table;
}
const std::shared_ptr<ScopeLifecycle>& Edge::scope_lifecycle() const {
  return shared_->scope_lifecycle;
}

// Takes the waiter by digest alone, with no check on who is answering. Where the answer comes from
// a peer, take_opaque_waiter_answered_by makes that check.
std::optional<OpaqueWaiter> Edge::take_opaque_waiter(const BodyDigest& digest) const {
  std::lock_guard lock(shared_->opaque_mutex);
  const auto found = shared_->opaque_waiters.find(digest);
  if (found == shared_->opaque_waiters.end()) return std::nullopt;
  OpaqueWaiter waiter = std::move(found->second);
  shared_->opaque_waiters.erase(found);
  return waiter;
}

// Matches an answer to a pending request by digest, signer and transport. There are three results:
// the waiter with false when all agree, nothing with true when the digest is pending but the
// signer or transport differs, and the default match when no such request is pending.
Edge::OpaqueAnswerMatch Edge::take_opaque_waiter_answered_by(const BodyDigest& digest,
                                                             std::string_view signer,
                                                             std::string_view transport_id) const {
  std::lock_guard lock(shared_->opaque_mutex);
  const auto found = shared_->opaque_waiters.find(digest);
  if (found == shared_->opaque_waiters.end()) return {};
  // A mismatch leaves the waiter in the map, so an answer from the wrong peer cannot use up the
  // request and the expected peer can still complete it.
  if (found->second.recipient_key_id != signer || found->second.transport_id != transport_id)
    return {std::nullopt, true};
  OpaqueAnswerMatch match{std::move(found->second), false};
  shared_->opaque_waiters.erase(found);
  return match;
}

// Makes the same comparison as take_opaque_waiter_answered_by but removes nothing. The lock is
// gone once this returns, so true is only a snapshot: the waiter may be taken or cancelled before
// the caller acts, and the take has to match again.
bool Edge::answers_pending_request(const std::optional<BodyDigest>& in_reply_to,
                                   std::string_view signer, std::string_view transport_id) const {
  if (!in_reply_to) return false;
  std::lock_guard lock(shared_->opaque_mutex);
  const auto found = shared_->opaque_waiters.find(*in_reply_to);
  return found != shared_->opaque_waiters.end() && found->second.recipient_key_id == signer &&
         found->second.transport_id == transport_id;
}

// One handler is kept per kind, and a later registration replaces the earlier one.
void Edge::register_opaque_handler(std::uint32_t kind, OpaqueRequestHandler handler) const {
  std::unique_lock lock(shared_->handlers_mutex);
  shared_->opaque_handlers.insert_or_assign(kind, std::move(handler));
}

// Returns a copy, so the handler can run after the lock is released. A slow handler then does not
// block registration, and one that registers another handler does not deadlock on handlers_mutex.
std::optional<OpaqueRequestHandler> Edge::opaque_handler(std::uint32_t kind) const {
  std::shared_lock lock(shared_->handlers_mutex);
  const auto found = shared_->opaque_handlers.find(kind);
  if (found == shared_->opaque_handlers.end()) return std::nullopt;
  return found->second;
}

// The reply flag is stored with the handler as one registration, so replacing a handler replaces
// its flag too and a reader never sees a mixed pair.
void Edge::register_typed_handler(records::MessageType type, std::shared_ptr<TypedHandler> handler,
                                  bool reply) const {
  std::unique_lock lock(shared_->handlers_mutex);
  shared_->typed_handlers.insert_or_assign(type, TypedRegistration{std::move(handler), reply});
}

std::optional<Edge::TypedRegistration> Edge::typed_handler(records::MessageType type) const {
  std::shared_lock lock(shared_->handlers_mutex);
  const auto found = shared_->typed_handlers.find(type);
  if (found == shared_->typed_handlers.end()) return std::nullopt;
  // The copy shares ownership of the handler, so a dispatch already under way keeps its object
  // alive if another thread replaces the registration.
  return found->second;
}

// The sender is counted before the stream enters the map. Once it is there, another thread's
// fan-out may find its receiver gone and release a sender, which must already have been added.
std::uint64_t Edge::add_opaque_subscriber(
    std::uint32_t kind, std::shared_ptr<EventStream<OpaqueEventItem>> stream) const {
  stream->add_sender();
  std::lock_guard lock(shared_->subscribers_mutex);
  // Ids only count upward and are not handed out again on removal, so an old id cannot remove
  // somebody else's subscription.
  const std::uint64_t id = shared_->next_subscriber++;
  shared_->subscribers.emplace(id, EdgeShared::Subscriber{kind, std::move(stream)});
  return id;
}

// Returns false for an id that is unknown or already removed, including one dropped by
// fan_out_opaque_event. Whichever of the two erases the entry also releases the sender, so that
// happens once per subscription.
bool Edge::remove_opaque_subscriber(std::uint64_t id) const {
  std::shared_ptr<EventStream<OpaqueEventItem>> stream;
  {
    std::lock_guard lock(shared_->subscribers_mutex);
    const auto found = shared_->subscribers.find(id);
    if (found == shared_->subscribers.end()) return false;
    stream = std::move(found->second.stream);
    shared_->subscribers.erase(found);
  }
  // Released after the mutex: the last sender ends the stream and wakes its reader.
  stream->release_sender();
  return true;
}

// May include subscriptions whose receiver has gone, since those are dropped only when an event of
// their kind is next fanned out.
std::size_t Edge::opaque_subscriber_count() const {
  std::lock_guard lock(shared_->subscribers_mutex);
  return shared_->subscribers.size();
}

void Edge::fan_out_opaque_event(const OpaqueEventItem& item) const {
  // One pass under the lock: every matching subscription gets the event, and one whose
  // receiver has gone is removed (its sending half released after the lock).
  std::vector<std::shared_ptr<EventStream<OpaqueEventItem>>> gone;
  {
    std::lock_guard lock(shared_->subscribers_mutex);
    for (auto entry = shared_->subscribers.begin(); entry != shared_->subscribers.end();) {
      // The kind is tested first, so streams of other kinds are not pushed to. A push that returns
      // false marks the receiver as gone.
      if (entry->second.kind == item.kind && !entry->second.stream->push(item)) {
        gone.push_back(std::move(entry->second.stream));
        // Erasing invalidates the current iterator, so the loop continues from the one erase
        // returns; that is why the for statement has no increment.
        entry = shared_->subscribers.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (const auto& stream : gone) stream->release_sender();
}

VerifiedFeed::Receiver Edge::subscribe_verified_feed() const {
  return VerifiedFeed::subscribe(shared_->feed);
}
const std::shared_ptr<VerifiedFeed>& Edge::verified_feed() const { return shared_->feed; }
const std::shared_ptr<NetworkEventBus>& Edge::event_bus() const { return shared_->event_bus; }
const std::shared_ptr<ProbePatternObserver>& Edge::probe_pattern_observer() const {
  return shared_->probe_observer;
}

// ---- EdgeBuilder ----

EdgeBuilder::EdgeBuilder() : config_(EdgeConfig::defaults()) {}

// Adds to the list, so repeated calls configure several transports, and their order is kept. Like
// the other setters it can be called only on an rvalue and hands the builder on by move, so a
// builder held in a variable needs std::move and must take the returned value.
EdgeBuilder EdgeBuilder::transport(std::shared_ptr<EdgeTransport> transport) && {
  transports_.push_back(std::move(transport));
  return std::move(*this);
}
// Replaces the whole config, including the random instance_label made by the constructor. To
// change single settings, start from EdgeConfig::defaults().
EdgeBuilder EdgeBuilder::config(EdgeConfig config) && {
  config_ = std::move(config);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::directory(
    std::shared_ptr<const federation::FederationDirectory> directory) && {
  directory_ = std::move(directory);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::outbound_queue(std::shared_ptr<federation::OutboundQueue> queue) && {
  queue_ = std::move(queue);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::local_signer(std::shared_ptr<const records::LocalSigner> signer) && {
  signer_ = std::move(signer);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::second_signer(std::shared_ptr<const records::LocalSigner> signer) && {
  second_signer_ = std::move(signer);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::trust_scoring(std::shared_ptr<const federation::TrustScoring> scoring) && {
  scoring_ = std::move(scoring);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::own_key_record(records::SignedKeyRecord record) && {
  own_key_record_ = std::move(record);
  return std::move(*this);
}

EdgeBuilder EdgeBuilder::blob_chunk_source(std::shared_ptr<const BlobChunkSource> source) && {
  chunk_source_ = std::move(source);
  return std::move(*this);
}

// If scope_native_addressing is also set, build() overwrites this object with the table it
// creates.
EdgeBuilder EdgeBuilder::scope_addressing(std::shared_ptr<const ScopeAddressing> addressing) && {
  scope_addressing_ = std::move(addressing);
  return std::move(*this);
}

// Calling this at all arms scope-native addressing, even with a convergence of zero, because
// build() tests only whether a value is present.
EdgeBuilder EdgeBuilder::scope_native_addressing(std::chrono::seconds convergence) && {
  scope_convergence_ = convergence;
  return std::move(*this);
}

EdgeBuilder EdgeBuilder::event_bus(std::shared_ptr<NetworkEventBus> bus) && {
  event_bus_ = std::move(bus);
  return std::move(*this);
}

// Replaces any list given earlier, unlike transport(), which appends.
EdgeBuilder EdgeBuilder::canonical_bootstrap_peers(std::vector<std::string> key_ids) && {
  canonical_bootstrap_peers_ = std::move(key_ids);
  return std::move(*this);
}

namespace {

// The table and its lifecycle of an armed build, the table handed to the mesh transport.
void arm_scope_native_addressing(EdgeShared& shared, std::chrono::seconds convergence) {
  std::shared_ptr<transport::MeshTransport> mesh;
  // The first mesh transport in configured order gets the table; any later one is left without it.
  for (const auto& candidate : shared.transports) {
    if (auto found = std::dynamic_pointer_cast<transport::MeshTransport>(candidate)) {
      mesh = std::move(found);
      break;
    }
  }
  if (!mesh) {
    throw EdgeError::config(
        "scope_native_addressing requires a Reticulum transport \u2014 the address table has "
        "nowhere to register scoped destinations without one");
  }
  // The chunk source is judged before the table goes to the transport, which takes one table
  // for its lifetime: a build refused here leaves the transport free for a corrected one.
  if (!shared.chunk_source) {
    throw EdgeError::config(
        "scope_native_addressing is armed but no BlobChunkSource is wired \u2014 every "
        "BlobChunkFetch this node received would be dropped unanswered. Wire "
        "EdgeBuilder::blob_chunk_source with a source whose chunk_scope answers (answers_scope() "
        "-> true) (FenraEdge#640)");
  }
  if (!shared.chunk_source->answers_scope()) {
    throw EdgeError::config(
        "scope_native_addressing is armed but the wired BlobChunkSource does not answer "
        "chunk_scope (answers_scope() is false) \u2014 every scoped BlobChunkFetch this node "
        "received would be withheld (blob_serve_scope_undeterminable) and every scoped blob it "
        "authored would be unservable. Override chunk_scope with a real projection "
        "(BlobMeaning::project over a row that references the blob) and answers_scope() -> true "
        "(FenraEdge#640)");
  }
  // One table is shared by the mesh transport, the lifecycle and the edge's accessors, so a change
  // made through one of them is seen by the others.
  auto table = std::make_shared<ScopeAddressTable>(scope_privacy_deriver());
  try {
    transport::install_scope_address_table(*mesh, table);
  } catch (const TransportError& e) {
    // The one refusal: the transport already holds a table, which it keeps.
    throw EdgeError::config("scope address table: " + std::string(e.what()));
  }
  // Built only after the table is installed: the mesh pointer is moved into the registry here,
  // while the install above still needs it, and a failed install then leaves no lifecycle behind.
  shared.scope_lifecycle = std::make_shared<ScopeLifecycle>(
      shared.signer->key_id(), convergence, table,
      std::make_shared<transport::MeshScopedRegistry>(std::move(mesh)));
  // Copied first and moved second, so both fields point to the same table: scope_addressing()
  // offers it as a lookup interface and scope_address_table() as the concrete table.
  shared.scope_addressing = table;
  shared.scope_table = std::move(table);
  base::log::info("fenra_edge::edge",
                  "FenraEdge#499 \u2014 scope-native addressing ARMED. Scoped destinations are "
                  "one-hop by VR 5.4.6 (FenraConstitution#91): they never announce, so scoped "
                  "content reaches directly-attached peers only.",
                  {{"convergence_secs", static_cast<std::uint64_t>(convergence.count())}});
}

}  // namespace

// Checks the required parts, then moves everything into the shared state. Directory, queue, signer
// and at least one transport are mandatory; the second signer, trust scoring, own key record and
// chunk source may be left unset. These first checks run before any member is moved, whereas
// arming scope-native addressing can still throw near the end.
Edge EdgeBuilder::build() && {
  if (!directory_) throw EdgeError::config("directory not set");
  if (!queue_) throw EdgeError::config("outbound queue not set");
  if (!signer_) throw EdgeError::config("local signer not set");
  if (transports_.empty()) throw EdgeError::config("no transport configured");
  // The bus's channels cannot hold nothing; a supplied bus has its own capacity.
  if (!event_bus_ && config_.event_capacity == 0) {
    throw EdgeError::config("event capacity must be at least 1");
  }
  // The window limit is enforced only when the observer is enabled; otherwise the value goes
  // unused here and may be anything.
  if (config_.probe_pattern_observer_enabled &&
      config_.probe_pattern.window_secs > kProbeWindowSecsMax) {
    throw EdgeError::config("probe-pattern window_secs " +
                            std::to_string(config_.probe_pattern.window_secs) + " exceeds " +
                            std::to_string(kProbeWindowSecsMax));
  }
  // Must come before the shared state is made, because it reads event_capacity from config_, which
  // the next statement moves away.
  std::shared_ptr<NetworkEventBus> bus =
      event_bus_ ? std::move(event_bus_) : new_network_event_bus(config_.event_capacity);
  // The key id is read from signer_ here, so signer_ can be moved only afterwards. The directory
  // is copied as a shared pointer.
  auto shared = std::make_shared<EdgeShared>(std::move(config_), signer_->key_id(), directory_);
  shared->event_bus = std::move(bus);
  shared->transports = std::move(transports_);
  // The mesh transport counts its link-up pushes into the edge's metrics and publishes its
  // network events on the edge's bus.
  for (const auto& transport : shared->transports)
    if (auto* mesh = dynamic_cast<transport::MeshTransport*>(transport.get())) {
      // Runs after event_bus is set above; attaching earlier would hand the transport an empty bus
      // pointer.
      mesh->attach_metrics(shared->metrics);
      mesh->attach_event_bus(shared->event_bus);
    }
  shared->queue = std::move(queue_);
  shared->signer = std::move(signer_);
  shared->second_signer = std::move(second_signer_);
  shared->trust_scoring = std::move(scoring_);
  shared->own_key_record = std::move(own_key_record_);
  shared->chunk_source = std::move(chunk_source_);
  shared->scope_addressing = std::move(scope_addressing_);
  // Reads the config from the shared state because config_ has been moved from. When the observer
  // is disabled the pointer stays null, so users of probe_pattern_observer() must check it.
  if (shared->config.probe_pattern_observer_enabled) {
    shared->probe_observer = std::make_shared<ProbePatternObserver>(shared->config.probe_pattern,
                                                                    shared->verifier.keys);
  }
  // No lock is taken, since no Edge refers to this state yet and other threads cannot reach it.
  shared->canonical_bootstrap_peers.insert(
      std::make_move_iterator(canonical_bootstrap_peers_.begin()),
      std::make_move_iterator(canonical_bootstrap_peers_.end()));
  // Arming comes last because it reads the transports, signer and chunk source from the shared
  // state and must overwrite the scope_addressing assigned above.
  if (scope_convergence_) arm_scope_native_addressing(*shared, *scope_convergence_);
  return Edge(std::move(shared));
}

}  // namespace fenra::edge
