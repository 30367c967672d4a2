// The proxy's call path and its forwarded operations. One call: encode the op, trace SEND,
// build the task with a fresh single-use channel as the callback context, spawn it, wait for
// the answer, trace RECV, decode, match against the variant the operation expects. The
// callback runs on an engine runtime thread: it only copies the bytes, fills the channel and
// frees its context, and nothing in it may unwind into the engine.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capsule/directory_ops_proxy_class.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/directory_op.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_log_page.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/peer_quota_observation.hpp"

namespace fenra::federation::capsule {

namespace {

namespace op = records::directory_op;
namespace R = codecs::directory_result;
using records::FederationError;

// Target of the two log lines that lookup_identity_for_occurrence writes; nothing else in this
// unit logs through it.
constexpr std::string_view kLogTarget = "fenra_persist::ffi::directory_capsule";

// The channel of one call: the callback fills it once, the caller waits on it.
struct Channel {
  // The mutex is not recursive, and both the callback and ~Sender take it, so the callback has to
  // let go of it before it deletes its Sender.
  std::mutex mutex;  // guards result and producer_gone
  // Signalled once an answer is stored and again when the Sender is destroyed; the waiter tells
  // the two cases apart by looking at the fields, not by the signal.
  std::condition_variable filled;
  // Empty means no answer yet. An engaged but empty string is an answer of zero bytes, which ends
  // the wait and goes on to the decoder.
  std::optional<std::string> result;
  // Set by ~Sender when no result is there, so a channel that has been answered does not also
  // count as abandoned.
  bool producer_gone = false;
};

// The callback's context: the sending half. Freed by the callback.
struct Sender {
  // Shared with the waiting call, because either side can finish first: the caller may wake, take
  // the answer and return while the callback is still notifying or running ~Sender, and the mutex
  // and condition variable must outlive both.
  std::shared_ptr<Channel> channel;
  ~Sender() {
    if (!channel) return;
    // Released without sending (never happens through this module's callback, which sends
    // first): the waiting call learns that the producer is gone.
    std::lock_guard lock(channel->mutex);
    // The test keeps an answered call from being marked as abandoned. It still holds after the
    // caller has taken the answer, since moving the string out of the optional leaves the optional
    // engaged.
    if (!channel->result) channel->producer_gone = true;
    channel->filled.notify_all();
  }
};

// Has C linkage because its address is handed to the engine's C function table. The context is the
// Sender that call_op allocated, and ownership passes to this function: the delete at the end
// makes one context good for exactly one invocation.
extern "C" void on_directory_op_result(void* context, const std::uint8_t* bytes,
                                       std::size_t length) {
  // Covers the allocation of the copy as well as the locking, so running out of memory while
  // copying an answer ends the process instead of failing that one call.
  try {
    auto* sender = static_cast<Sender*>(context);
    // A null pointer is read as zero bytes whatever the length says, since building a string from
    // null with a nonzero length is undefined. For example, null with length 12 gives an empty
    // string, and the waiting call then tries to decode that.
    std::string copy(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
    {
      // The inner scope matters: the lock must be released before the delete below, because
      // ~Sender locks the same mutex and would otherwise deadlock on this thread. Releasing it
      // before the notify also lets the woken caller take it at once.
      std::lock_guard lock(sender->channel->mutex);
      sender->channel->result = std::move(copy);
    }
    sender->channel->filled.notify_all();
    // Comes after the result is stored, so ~Sender finds an answer and leaves producer_gone false.
    // Deleting first would destroy the sender that the lines above still use and make the call
    // fail as abandoned.
    delete sender;
  } catch (...) {
    std::terminate();  // never unwind into the engine
  }
}

// Turns a borrowed optional text into an owned one for an op's field. Absent stays absent, and an
// empty view becomes an engaged empty string, so the two remain distinct on their way to the
// engine.
std::optional<std::string> view_copy(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The result matching rule: Err carries its text as federation_backend, the expected variant
// gives its payload, any other variant fails with the fixed text.
template <typename Expected>
Expected expect(codecs::DirectoryOpResult result) {
  // The test for Err comes first, so an engine refusal surfaces with its own text and not as a
  // variant mismatch. The result is taken by value, which lets the text and the payload be moved
  // out.
  if (auto* err = std::get_if<R::Err>(&result))
    throw FederationError::backend(std::move(err->value));
  // Lookup by type compiles only if Expected occurs exactly once among the alternatives, so each
  // payload needs its own wrapper type even where two wrap the same C++ type. An empty optional or
  // list inside the payload is an ordinary answer and passes through; it is not an error here.
  if (auto* value = std::get_if<Expected>(&result)) return std::move(*value);
  throw FederationError::backend("directory ops proxy: unexpected result variant");
}

// For operations with nothing to return: the Unit payload is dropped, but the call still has to go
// through expect, as that is where an Err or a wrong variant becomes an exception.
void expect_unit(codecs::DirectoryOpResult result) { expect<R::Unit>(std::move(result)); }

// The operations without fields, built once.
const records::DirectoryOp& announced_peers_op() {
  // A function-local static is initialised on first use, once even when several threads arrive
  // together. It is const and call_op only encodes from it, so concurrent calls can share the one
  // value. The three other field-less operations that follow work the same way.
  static const records::DirectoryOp value = op::ListAnnouncedPeers{};
  return value;
}
const records::DirectoryOp& accord_holders_op() {
  static const records::DirectoryOp value = op::ListAccordHolders{};
  return value;
}
const records::DirectoryOp& rebuild_index_op() {
  static const records::DirectoryOp value = op::RebuildSignedWireIndex{};
  return value;
}
const records::DirectoryOp& all_destinations_op() {
  static const records::DirectoryOp value = op::ListAllTransportDestinations{};
  return value;
}
const records::DirectoryOp& blackhole_list_op() {
  static const records::DirectoryOp value = op::BlackholeList{};
  return value;
}

// Builds any feed request that has since and limit members. The return converts the concrete Feed
// into the DirectoryOp variant, so the chosen alternative is fixed by the template argument alone.
template <typename Feed>
records::DirectoryOp feed(const std::optional<records::FeedPosition>& since, std::uint32_t limit) {
  Feed request;
  request.since = since;
  request.limit = limit;
  return request;
}

}  // namespace

// Checks the table's version before anything else in it is used, and builds the proxy only on an
// exact match: a newer table is refused just like an older one. On refusal neither data nor any
// function in the table is touched.
std::shared_ptr<const FederationDirectory> directory_ops_proxy_from_capsule(
    void* data, const FenraOpsTable* vtable, std::shared_ptr<const AsyncExecutorHandle> executor) {
  // A null table is given version 0 so that it can take the same path as a mismatch; the error
  // then reads capsule=0 beside the expected number.
  const std::uint32_t version = vtable == nullptr ? 0 : vtable->abi_version;
  if (version != DIRECTORY_ABI_VERSION) {
    // Gives up this function's share of the executor before the error is built, so that a refused
    // capsule does not keep it alive while the exception travels.
    executor.reset();
    throw FederationError::backend(
        "directory ops proxy: directory capsule ABI version mismatch (capsule=" +
        std::to_string(version) + ", expected=" + std::to_string(DIRECTORY_ABI_VERSION) +
        ") \u2014 pin floor too low");
  }
  // The executor is shared with the proxy, whereas data and vtable are passed on as plain pointers
  // that carry no ownership. call_op goes through both on each call, so they have to stay valid
  // for as long as the proxy is in use.
  return std::make_shared<const DirectoryOpsProxy>(std::move(executor), data, vtable);
}

// Blocks the calling thread until the engine answers, with no timeout. Each call has its own
// channel, so parallel calls cannot receive each other's answers. Calling it from a runtime thread
// that the spawned task needs would make the call wait for itself. An Err from the engine is
// returned as a value here; turning it into an exception is left to expect.
codecs::DirectoryOpResult DirectoryOpsProxy::call_op(const records::DirectoryOp& op) const {
  std::string text;
  try {
    // Encoding comes before the channel and the Sender exist, so a failure here leaves no context
    // to free and nothing has reached the engine.
    codecs::write_directory_op(op, text);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("directory ops proxy: op serialize failure: ") +
                                   e.what());
  }
  // Read once and kept, so a switch flipped in the middle of a call cannot produce a SEND without
  // its RECV or the reverse.
  const bool tracing = directory_trace_on();
  std::string trace_text;
  if (tracing) {
    // A separate copy, needed because the op text is released before the wait while the RECV line
    // still wants it. It is made only when tracing, so ordinary calls do not pay for it.
    trace_text = text;
    write_directory_trace("SEND", trace_text);
  }
  auto channel = std::make_shared<Channel>();
  // A raw allocation because the pointer crosses a C interface as an untyped context. From
  // build_op on it belongs to the engine side and is freed by the callback, so this function must
  // not delete it.
  auto* sender = new Sender{channel};
  // The op text is lent as pointer and length for the duration of build_op; the length is what
  // bounds it. The task that comes back does not run until it is spawned below.
  FenraTaskOpaque* task =
      vtable_->build_op(data_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                        &on_directory_op_result, sender);
  // Swapping with a temporary really frees the buffer, where clear() would keep its capacity. A
  // large record is thus not held in memory twice while this thread sleeps.
  std::string().swap(text);  // build_op is done with the op text
  // The task is handed over to the executor here and not used again. The callback may run on
  // another thread before spawn has even returned, which is fine because the channel stores the
  // answer until the wait looks for it.
  executor_->vtable->spawn(executor_->data, task);

  std::string result;
  {
    std::unique_lock lock(channel->mutex);
    // The predicate is tested before the first sleep and after each wake-up. That covers an answer
    // that arrived before this line, whose notification nobody heard, as well as spurious
    // wake-ups.
    channel->filled.wait(lock, [&] { return channel->result || channel->producer_gone; });
    // The wait ended without an answer, so producer_gone must be set. Because the result is tested
    // rather than the flag, a stored answer wins.
    if (!channel->result) {
      throw FederationError::backend(
          "directory ops proxy: directory op producer dropped without responding");
    }
    // Moved out under the lock, since ~Sender may be reading the same optional on the runtime
    // thread at this moment. Decoding then happens with the lock released.
    result = std::move(*channel->result);
  }
  // Writes the op's text again, not the answer, so that a RECV line can be paired with its SEND.
  // It stands before decoding and therefore appears even if the answer cannot be decoded, but a
  // dropped producer has thrown by then and leaves a SEND alone.
  if (tracing) write_directory_trace("RECV", trace_text);
  try {
    return codecs::read_directory_op_result(result);
  } catch (const std::exception& e) {
    throw FederationError::backend(
        std::string("directory ops proxy: result deserialize failure: ") + e.what());
  }
}

// ---- accessors answered without the engine ---------------------------------------------------

const FederationDirectory& DirectoryOpsProxy::as_directory() const { return *this; }
// Answers null without asking the engine, so a caller must test the pointer before using it.
std::shared_ptr<const records::AttestationRoots> DirectoryOpsProxy::attestation_roots() const {
  return nullptr;
}
std::optional<std::string> DirectoryOpsProxy::node_key_id() const { return std::nullopt; }
// A constant of the proxy, not a value read from the engine; it will not follow a different depth
// used on the other side.
std::uint32_t DirectoryOpsProxy::withdraws_walk_depth() const { return 5; }
// The proxy keeps no cache of its own, so callers have to cope with null.
records::StandingCache* DirectoryOpsProxy::standing_cache() const { return nullptr; }
std::optional<records::PeerQuotaObservation> DirectoryOpsProxy::peer_quota_observation() const {
  return std::nullopt;
}

// ---- key records and withdrawals -------------------------------------------------------------

void DirectoryOpsProxy::put_public_key(const records::SignedKeyRecord& record) const {
  // Success is silent. A refusal by the engine arrives as Err and leaves as a backend error with
  // the engine's text, as it does for every void operation here.
  expect_unit(call_op(op::PutPublicKey{record}));
}
std::optional<std::uint32_t> DirectoryOpsProxy::withdraws_admission_depth(
    std::string_view attestation_id) const {
  // The payload is itself optional: nullopt is an answer the engine gave, while a failed call
  // throws and never looks like nullopt.
  return expect<R::WithdrawsAdmissionDepth>(
             call_op(op::WithdrawsAdmissionDepth{std::string(attestation_id)}))
      .value;
}
std::vector<std::string> DirectoryOpsProxy::trust_direction_held_among(
    const std::vector<std::string>& attestation_ids) const {
  // The answer comes in WireHashes, the same string-list variant that list_wire_hashes_since uses,
  // so the variant's name does not describe what these strings are.
  return expect<R::WireHashes>(call_op(op::TrustDirectionHeldAmong{attestation_ids})).value;
}
records::ReplicatedKeyOutcome DirectoryOpsProxy::apply_replicated_key_record(
    const records::SignedKeyRecord& record) const {
  return expect<R::ReplicatedKeyOutcome>(call_op(op::ApplyReplicatedKeyRecord{record})).value;
}
std::optional<records::KeyRecord> DirectoryOpsProxy::lookup_public_key(
    std::string_view key_id) const {
  return expect<R::PublicKey>(call_op(op::LookupPublicKey{std::string(key_id)})).value;
}
std::vector<records::KeyRecord> DirectoryOpsProxy::list_keys_by_identity_type(
    std::string_view identity_type) const {
  // The capsule carries the accord-holder listing only, matched byte for byte.
  if (identity_type != "accord_holder") {
    // Refused before any call is made, and as unsupported rather than as a backend error. The op
    // sent below has no field for the type, so letting another type through would return accord
    // holders under the wrong label. "Accord_Holder" is refused too, as the comparison is exact.
    throw FederationError::unsupported("list_keys_by_identity_type(non-accord)");
  }
  return expect<R::KeyRecords>(call_op(accord_holders_op())).value;
}

// ---- attestations, consent peers, known wire hashes ------------------------------------------

records::AttestationOutcome DirectoryOpsProxy::put_attestation_with_origin(
    const records::SignedAttestation& attestation, const AttestationWriteOrigin& origin) const {
  // Maps the origin of the write to one of three ops. The lambda names its return type because the
  // branches build different types, and std::visit needs one common type.
  records::DirectoryOp request = std::visit(
      [&](const auto& o) -> records::DirectoryOp {
        using O = std::decay_t<decltype(o)>;
        // The branches must be chosen at compile time: a discarded branch is not instantiated, so
        // origins without a peer key id still compile. A new alternative added to the origin falls
        // into the last branch, and compiles only if it has authenticated_peer_key_id.
        if constexpr (std::is_same_v<O, write_origin::Direct>) {
          return op::PutAttestation{attestation};
        } else if constexpr (std::is_same_v<O, write_origin::Authored>) {
          return op::PutAttestationAuthored{attestation};
        } else {
          return op::PutAttestationSynced{attestation, o.authenticated_peer_key_id};
        }
      },
      origin);
  return expect<R::AttestationOutcome>(call_op(request)).value;
}
records::ReplicatedAttestationOutcome DirectoryOpsProxy::apply_replicated_attestation_synced(
    const records::SignedAttestation& attestation,
    std::string_view authenticated_peer_key_id) const {
  // Carries the authenticated peer's key id along with the attestation. The form without the
  // suffix sends the attestation alone, so the engine does not learn the peer from that op; the
  // two are not interchangeable.
  return expect<R::ReplicatedAttestationOutcome>(
             call_op(op::ApplyReplicatedAttestationSynced{attestation,
                                                          std::string(authenticated_peer_key_id)}))
      .value;
}
records::ReplicatedAttestationOutcome DirectoryOpsProxy::apply_replicated_attestation(
    const records::SignedAttestation& attestation) const {
  return expect<R::ReplicatedAttestationOutcome>(
             call_op(op::ApplyReplicatedAttestation{attestation}))
      .value;
}
std::vector<std::string> DirectoryOpsProxy::list_consent_peers(std::string_view node_key_id) const {
  return expect<R::ConsentPeers>(call_op(op::ListConsentPeers{std::string(node_key_id)})).value;
}
std::vector<std::string> DirectoryOpsProxy::list_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  // Makes a single call and does no paging itself: the cursor and the limit go to the engine as
  // given, and continuing from the last hash is the caller's task.
  return expect<R::WireHashes>(call_op(op::ListWireHashesSince{
                                   std::string(kind), view_copy(after_content_hash), limit}))
      .value;
}
void DirectoryOpsProxy::insert_known_wire_hash(std::string_view kind, std::string_view content_hash,
                                               std::optional<std::string_view> advertised_by,
                                               const base::Instant& advertised_at) const {
  // kind and content_hash are both plain strings in the op, so exchanging them would still
  // compile; keep the order of the op's fields.
  expect_unit(call_op(op::InsertKnownWireHash{std::string(kind), std::string(content_hash),
                                              view_copy(advertised_by), advertised_at}));
}
bool DirectoryOpsProxy::known_wire_hash_contains(std::string_view kind,
                                                 std::string_view content_hash) const {
  return expect<R::Bool>(
             call_op(op::KnownWireHashContains{std::string(kind), std::string(content_hash)}))
      .value;
}
std::vector<records::KnownWireHash> DirectoryOpsProxy::list_known_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  // Takes the same arguments as list_wire_hashes_since but returns full records instead of bare
  // strings, through its own op and its own result variant.
  return expect<R::KnownWireHashes>(call_op(op::ListKnownWireHashesSince{
                                        std::string(kind), view_copy(after_content_hash), limit}))
      .value;
}
records::KnownHashEviction DirectoryOpsProxy::evict_known_wire_hashes(const base::Instant& cutoff,
                                                                      std::uint64_t bound) const {
  // Both bounds travel in one op and are applied on the engine's side; the returned value is the
  // engine's account of the eviction.
  return expect<R::KnownHashEviction>(call_op(op::EvictKnownWireHashes{cutoff, bound})).value;
}

// ---- revocations and identity occurrences ----------------------------------------------------

void DirectoryOpsProxy::put_revocation(const records::SignedRevocation& revocation) const {
  expect_unit(call_op(op::PutRevocation{revocation}));
}
std::vector<records::Revocation> DirectoryOpsProxy::revocations_for(
    std::string_view revoked_key_id) const {
  return expect<R::Revocations>(call_op(op::RevocationsFor{std::string(revoked_key_id)})).value;
}
std::vector<records::Revocation> DirectoryOpsProxy::revocations_for_subject(
    std::string_view revoked_key_sha256_ed25519_raw) const {
  // Shares the Revocations variant with revocations_for but selects by a hash instead of a key id.
  // The text is passed on without a check of its length or form.
  return expect<R::Revocations>(
             call_op(op::RevocationsForSubject{std::string(revoked_key_sha256_ed25519_raw)}))
      .value;
}
std::optional<records::Family> DirectoryOpsProxy::lookup_family(
    std::string_view family_key_id) const {
  // An unknown family comes back as whatever the optional payload holds; this side does not turn
  // an empty one into an error.
  return expect<R::Family>(call_op(op::LookupFamily{std::string(family_key_id)})).value;
}
std::optional<records::Community> DirectoryOpsProxy::lookup_community(
    std::string_view community_key_id) const {
  return expect<R::Community>(call_op(op::LookupCommunity{std::string(community_key_id)})).value;
}
void DirectoryOpsProxy::put_identity_occurrence(
    const records::SignedIdentityOccurrence& occurrence) const {
  expect_unit(call_op(op::PutIdentityOccurrence{occurrence}));
}
std::vector<records::SignedIdentityOccurrence>
DirectoryOpsProxy::list_signed_identity_occurrences_for(std::string_view identity_key_id) const {
  return expect<R::SignedIdentityOccurrences>(
             call_op(op::ListSignedIdentityOccurrencesFor{std::string(identity_key_id)}))
      .value;
}
std::optional<records::IdentityOccurrence> DirectoryOpsProxy::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  // Held in a local so that the outcome can be logged before it is returned. A failed call throws
  // on this statement, so neither log line below is written for it.
  std::optional<records::IdentityOccurrence> found =
      expect<R::IdentityOccurrence>(
          call_op(op::LookupIdentityForOccurrence{std::string(occurrence_key_id)}))
          .value;
  if (found) {
    // Checking the level first avoids building the field list when the line would be discarded. An
    // unbound occurrence is only a warning: the caller still receives an empty optional and
    // decides for itself.
    if (base::log::enabled(base::log::Level::kInfo)) {
      base::log::info(kLogTarget, "directory: identity resolved for occurrence",
                      {{"occurrence_key_id", occurrence_key_id}});
    }
  } else if (base::log::enabled(base::log::Level::kWarn)) {
    base::log::warn(kLogTarget,
                    "directory: no identity bound for occurrence \u2014 peer cannot be rooted "
                    "from this key (occurrence not registered)",
                    {{"occurrence_key_id", occurrence_key_id}});
  }
  return found;
}
std::optional<records::EncryptionPubkeys> DirectoryOpsProxy::resolve_encryption_keys(
    std::string_view occurrence_key_id) const {
  return expect<R::EncryptionKeys>(
             call_op(op::ResolveEncryptionKeys{std::string(occurrence_key_id)}))
      .value;
}

// ---- scores, the attestation log and announced peers -----------------------------------------

records::ScoresPage DirectoryOpsProxy::list_scores(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id) const {
  // The caller's occurrence key id is the last parameter but the first field of the op, so the
  // arguments are deliberately reordered here.
  return expect<R::Scores>(
             call_op(op::ListScores{std::string(caller_occurrence_key_id), filter, cursor, limit}))
      .value;
}
records::ComposedVerdict DirectoryOpsProxy::resolve_scores(
    const records::AttestationFilter& filter, std::string_view policy, bool trace,
    std::string_view caller_occurrence_key_id) const {
  // Here the reordering needs care: the caller's key id and the policy are both strings, and
  // swapping them would compile and send each in the other's place.
  return expect<R::ComposedVerdict>(call_op(op::ResolveScores{std::string(caller_occurrence_key_id),
                                                              filter, std::string(policy), trace}))
      .value;
}
records::AttestationLogPage DirectoryOpsProxy::list_attestation_log(
    std::optional<std::string_view> subject_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit) const {
  // The log page arrives in the same Scores variant as list_scores, then its items and next cursor
  // are moved into the log's own page type. Passing next_cursor on is what lets a caller ask for
  // the following page.
  records::ScoresPage page =
      expect<R::Scores>(call_op(op::ListAttestationLog{view_copy(subject_key_id), cursor, limit}))
          .value;
  return records::AttestationLogPage{std::move(page.items), std::move(page.next_cursor)};
}
void DirectoryOpsProxy::record_announced_peer(
    std::string_view key_id, std::string_view pubkey_ed25519_base64,
    std::optional<std::string_view> pubkey_ml_dsa_65_base64,
    std::optional<std::string_view> claimed_identity_type, const base::Instant& last_seen) const {
  // The two optional texts have the same type and stand side by side, first the ML-DSA-65 key and
  // then the claimed identity type; a swap would not be caught by the compiler.
  expect_unit(call_op(op::RecordAnnouncedPeer{
      std::string(key_id), std::string(pubkey_ed25519_base64), view_copy(pubkey_ml_dsa_65_base64),
      view_copy(claimed_identity_type), last_seen}));
}
std::vector<records::AnnouncedPeer> DirectoryOpsProxy::list_announced_peers() const {
  return expect<R::AnnouncedPeers>(call_op(announced_peers_op())).value;
}

// ---- families, communities, lineage cosigns, occurrence revocations, location proofs ---------

void DirectoryOpsProxy::put_family(const records::SignedFamily& family) const {
  expect_unit(call_op(op::PutFamily{family}));
}
void DirectoryOpsProxy::put_community(const records::SignedCommunity& community) const {
  expect_unit(call_op(op::PutCommunity{community}));
}
records::ReplicatedCommunityOutcome DirectoryOpsProxy::apply_replicated_community(
    const records::SignedCommunity& community) const {
  // Unlike put_community, which answers Unit, the replicated path returns an outcome value, so the
  // caller has to look at the result and not just at the absence of an exception.
  return expect<R::ReplicatedCommunityOutcome>(call_op(op::ApplyReplicatedCommunity{community}))
      .value;
}
records::LineageCosignOutcome DirectoryOpsProxy::put_lineage_head_cosign(
    const records::LineageHeadCosign& cosign) const {
  return expect<R::LineageCosignOutcome>(call_op(op::PutLineageHeadCosign{cosign})).value;
}
void DirectoryOpsProxy::put_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& revocation) const {
  expect_unit(call_op(op::PutIdentityOccurrenceRevocation{revocation}));
}
std::vector<records::IdentityOccurrenceRevocation>
DirectoryOpsProxy::list_identity_occurrence_revocations_for(
    std::string_view identity_key_id) const {
  // The result variant here is the unsigned listing for one identity. The feed of signed
  // revocations uses another variant, and expecting the wrong one compiles up to the payload type
  // but fails at run time.
  return expect<R::IdentityOccurrenceRevocations>(
             call_op(op::ListIdentityOccurrenceRevocationsFor{std::string(identity_key_id)}))
      .value;
}
void DirectoryOpsProxy::put_location_proof(const records::SignedLocationProof& proof) const {
  expect_unit(call_op(op::PutLocationProof{proof}));
}

// ---- the signed feeds ------------------------------------------------------------------------

#define FENRA_PROXY_FEED(Name, Op, Result, Row)                                       \
  std::vector<records::Row> DirectoryOpsProxy::Name(                                  \
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const { \
    return expect<R::Result>(call_op(feed<op::Op>(since, limit))).value;              \
  }

// Arguments are the method, the op, the result variant and the row type. This first line defines
// list_organizations_since, which sends ListOrganizationsSince and returns a vector of
// ServedOrganization. A row that does not fit the result fails to compile, but a wrong op compiles
// and fails at run time as an unexpected variant. Identity occurrences and transport destinations
// use variants ending in Since because the names without it belong to the per-occurrence or
// per-identity listings. In the last entry, Result and Row share a name but live in different
// namespaces.
FENRA_PROXY_FEED(list_organizations_since, ListOrganizationsSince, Organizations,
                 ServedOrganization)
FENRA_PROXY_FEED(list_org_memberships_since, ListOrgMembershipsSince, OrgMemberships,
                 ServedOrgMembership)
FENRA_PROXY_FEED(list_signed_families_since, ListSignedFamiliesSince, SignedFamilies, ServedFamily)
FENRA_PROXY_FEED(list_signed_communities_since, ListSignedCommunitiesSince, SignedCommunities,
                 ServedCommunity)
FENRA_PROXY_FEED(list_signed_location_proofs_since, ListSignedLocationProofsSince,
                 SignedLocationProofs, ServedLocationProof)
FENRA_PROXY_FEED(list_signed_family_membership_revocations_since,
                 ListSignedFamilyMembershipRevocationsSince, SignedFamilyMembershipRevocations,
                 ServedFamilyMembershipRevocation)
FENRA_PROXY_FEED(list_signed_family_membership_widenings_since,
                 ListSignedFamilyMembershipWideningsSince, SignedFamilyMembershipWidenings,
                 ServedFamilyMembershipWidening)
FENRA_PROXY_FEED(list_signed_community_membership_revocations_since,
                 ListSignedCommunityMembershipRevocationsSince,
                 SignedCommunityMembershipRevocations, ServedCommunityMembershipRevocation)
FENRA_PROXY_FEED(list_signed_community_membership_widenings_since,
                 ListSignedCommunityMembershipWideningsSince, SignedCommunityMembershipWidenings,
                 ServedCommunityMembershipWidening)
FENRA_PROXY_FEED(list_signed_community_membership_listings_since,
                 ListSignedCommunityMembershipListingsSince, SignedCommunityMembershipListings,
                 ServedCommunityMembershipListing)
FENRA_PROXY_FEED(list_signed_key_records_since, ListSignedKeyRecordsSince, SignedKeyRecords,
                 ServedKeyRecord)
FENRA_PROXY_FEED(list_signed_identity_occurrences_since, ListSignedIdentityOccurrencesSince,
                 SignedIdentityOccurrencesSince, ServedIdentityOccurrence)
FENRA_PROXY_FEED(list_signed_transport_destinations_since, ListSignedTransportDestinationsSince,
                 SignedTransportDestinationsSince, ServedTransportDestination)
FENRA_PROXY_FEED(list_attestations_since, ListAttestationsSince, Attestations, ServedAttestation)
FENRA_PROXY_FEED(list_signed_identity_occurrence_revocations_since,
                 ListSignedIdentityOccurrenceRevocationsSince,
                 SignedIdentityOccurrenceRevocationsSince, ServedIdentityOccurrenceRevocation)
FENRA_PROXY_FEED(list_signed_revocations_since, ListSignedRevocationsSince, SignedRevocations,
                 ServedRevocation)
FENRA_PROXY_FEED(list_signed_accord_quorum_evidence_since, ListSignedAccordQuorumEvidenceSince,
                 AccordQuorumEvidence, AccordQuorumEvidence)

#undef FENRA_PROXY_FEED

// ---- accord evidence and the signed wire index -----------------------------------------------

// The engine side keeps the proposals with their evidence: one listing of every bundle it holds
// (evidence_at, then proposal digest, ascending), kept where the payload digest matches byte for
// byte. Only the proposal travels back; the bundle's other members are dropped.
std::vector<records::StoredAccordProposal> DirectoryOpsProxy::list_accord_proposals_by_payload(
    std::string_view payload_sha256) const {
  // Stays empty when nothing matches, which is a normal answer and not an error.
  std::vector<records::StoredAccordProposal> kept;
  // No start position and the largest 32-bit limit, 4294967295, ask for the whole listing in one
  // call. Filtering happens on this side, so the cost follows the number of bundles held, not the
  // number of matches. The reference is non-const so that proposals can be moved out of the
  // temporary list.
  for (records::AccordQuorumEvidence& bundle : list_signed_accord_quorum_evidence_since(
           std::nullopt, std::numeric_limits<std::uint32_t>::max())) {
    // Compared before anything is moved. With payload digests a1, b2, a1 and a request for a1, the
    // first and third proposals are kept in that order; repeated digests are not merged.
    if (bundle.proposal.payload_sha256 != payload_sha256) continue;
    // Only the proposal is filled in; any other member of the stored form keeps its default.
    records::StoredAccordProposal stored;
    stored.proposal = std::move(bundle.proposal);
    kept.push_back(std::move(stored));
  }
  return kept;
}

records::AccordEvidenceAdmission DirectoryOpsProxy::apply_replicated_accord_evidence(
    const records::AccordQuorumEvidence& evidence) const {
  // Kept in a local because three variants are meaningful here. Going straight to expect would
  // reduce both refusals to the fixed mismatch text and lose the digest and the reason.
  codecs::DirectoryOpResult result = call_op(op::ApplyReplicatedAccordEvidence{evidence});
  // The engine's two refusals come back as values and leave here as the errors they were.
  if (auto* refused = std::get_if<R::AccordEvidenceRefused>(&result)) {
    throw FederationError(records::federation_error::AccordEvidenceUnverified{
        std::move(refused->proposal_digest), std::move(refused->reason)});
  }
  // This refusal also carries the participation and roster seat counts, which the other does not,
  // hence a separate error type.
  if (auto* malformed = std::get_if<R::AccordEvidenceCarrierRefused>(&result)) {
    throw FederationError(records::federation_error::AccordEvidenceCarrierMalformed{
        std::move(malformed->proposal_digest), malformed->participations, malformed->roster_seats,
        std::move(malformed->reason)});
  }
  // Reached with an admission, an Err or a stray variant. The two checks above move only from
  // their own alternative, so the result is still intact here.
  return expect<R::AccordEvidenceAdmitted>(std::move(result)).value;
}
std::optional<std::vector<std::uint8_t>> DirectoryOpsProxy::lookup_signed_record_by_content_hash(
    std::string_view kind, std::string_view content_hash) const {
  // An absent value and an engaged empty byte vector are different answers, and both are passed on
  // unchanged.
  return expect<R::OptionalBytes>(call_op(op::LookupSignedRecordByContentHash{
                                      std::string(kind), std::string(content_hash)}))
      .value;
}
std::uint64_t DirectoryOpsProxy::rebuild_signed_wire_index() const {
  return expect<R::U64>(call_op(rebuild_index_op())).value;
}
std::vector<records::SignedReplicatedRecord> DirectoryOpsProxy::list_signed_records(
    records::ReplicatedRecordKind kind, std::string_view subject_key_id) const {
  // Covers one kind and one subject per call; a caller that wants several kinds has to call once
  // for each.
  return expect<R::SignedReplicatedRecords>(
             call_op(op::ListSignedRecords{kind, std::string(subject_key_id)}))
      .value;
}

// ---- peer records ----------------------------------------------------------------------------

void DirectoryOpsProxy::add_peer_record(std::string_view key_id,
                                        std::string_view pubkey_ed25519_base64,
                                        std::string_view identity_type,
                                        std::optional<std::string_view> transport_identity) const {
  // Three required strings in a row, so the order of key id, public key and identity type is not
  // protected by the compiler.
  expect_unit(
      call_op(op::AddPeerRecord{std::string(key_id), std::string(pubkey_ed25519_base64),
                                std::string(identity_type), view_copy(transport_identity)}));
}
void DirectoryOpsProxy::remove_peer_record(
    std::string_view key_id, bool hard, std::string_view reason,
    std::optional<std::string_view> acting_under_delegation_id) const {
  // Hard and soft removal use the same op and differ only in the flag, so the flag must be passed
  // through untouched. An absent delegation id is sent as absent, not as an empty text.
  expect_unit(call_op(op::RemovePeerRecord{std::string(key_id), hard, std::string(reason),
                                           view_copy(acting_under_delegation_id)}));
}
void DirectoryOpsProxy::update_peer_alias(std::string_view key_id,
                                          std::optional<std::string_view> alias) const {
  // An absent alias and an empty alias reach the engine as different values; what each does to the
  // stored alias is decided there.
  expect_unit(call_op(op::UpdatePeerAlias{std::string(key_id), view_copy(alias)}));
}
void DirectoryOpsProxy::update_peer_trust(std::string_view key_id, records::PeerTrust trust) const {
  expect_unit(call_op(op::UpdatePeerTrust{std::string(key_id), trust}));
}
void DirectoryOpsProxy::update_peer_notes(std::string_view key_id,
                                          std::optional<std::string_view> notes) const {
  expect_unit(call_op(op::UpdatePeerNotes{std::string(key_id), view_copy(notes)}));
}
void DirectoryOpsProxy::update_peer_policy(std::string_view key_id,
                                           const base::json::Value& policy) const {
  // The policy goes into the op as a JSON value and is encoded together with it, so the caller
  // must not turn it into text first.
  expect_unit(call_op(op::UpdatePeerPolicy{std::string(key_id), policy}));
}
std::optional<records::PeerMetadataRow> DirectoryOpsProxy::peer_metadata_for(
    std::string_view key_id) const {
  return expect<R::PeerMetadata>(call_op(op::PeerMetadataFor{std::string(key_id)})).value;
}

// ---- the shared-instance lease ---------------------------------------------------------------

std::optional<records::SharedInstanceLease> DirectoryOpsProxy::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    const std::optional<records::Duration>& stale_after) const {
  // An empty payload is returned as an empty optional, not thrown, so the caller must test it
  // before acting as the holder of the lease. Both texts are copied into the op, with the process
  // id between them.
  return expect<R::SharedLease>(
             call_op(op::AcquireSharedInstanceLease{std::string(instance_name), owner_pid,
                                                    std::string(owner_hostname), stale_after}))
      .value;
}
std::optional<records::SharedInstanceLease> DirectoryOpsProxy::heartbeat_shared_instance(
    const records::SharedInstanceLease& lease) const {
  // Sends the whole lease, not just its name, and can also answer with an empty optional; a call
  // that returns normally is therefore not by itself proof of a lease.
  return expect<R::SharedLease>(call_op(op::HeartbeatSharedInstance{lease})).value;
}
std::optional<records::SharedInstanceLease> DirectoryOpsProxy::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  return expect<R::SharedLease>(call_op(op::LookupSharedInstanceLease{std::string(instance_name)}))
      .value;
}
bool DirectoryOpsProxy::release_shared_instance_lease(
    const records::SharedInstanceLease& lease) const {
  // The capsule answers Unit: a release that did not fail is a release made.
  expect_unit(call_op(op::ReleaseSharedInstanceLease{lease}));
  // False is never returned: a refusal or a failed call has already thrown above, so callers must
  // handle the exception rather than the value.
  return true;
}

// ---- transport destinations and fountain content ---------------------------------------------

void DirectoryOpsProxy::put_transport_destination(
    const records::TransportDestination& destination) const {
  expect_unit(call_op(op::PutTransportDestination{destination}));
}
records::TransportDestinationApplyOutcome DirectoryOpsProxy::put_signed_transport_destination(
    const records::SignedTransportDestination& signed_destination) const {
  // Answers with an outcome, whereas the unsigned put answers Unit and reports trouble by
  // exception alone.
  return expect<R::TransportDestinationApplyOutcome>(
             call_op(op::PutSignedTransportDestination{signed_destination}))
      .value;
}
std::vector<records::SignedTransportDestination>
DirectoryOpsProxy::list_signed_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  // Returns the signed form. The three unsigned listings that follow share the
  // TransportDestinations variant and differ in how they select: by occurrence, without a filter,
  // and by destination.
  return expect<R::SignedTransportDestinations>(
             call_op(op::ListSignedTransportDestinationsFor{std::string(occurrence_key_id)}))
      .value;
}
std::vector<records::TransportDestination> DirectoryOpsProxy::list_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  return expect<R::TransportDestinations>(
             call_op(op::ListTransportDestinationsFor{std::string(occurrence_key_id)}))
      .value;
}
std::vector<records::TransportDestination> DirectoryOpsProxy::list_all_transport_destinations()
    const {
  return expect<R::TransportDestinations>(call_op(all_destinations_op())).value;
}
std::vector<records::TransportDestination>
DirectoryOpsProxy::list_transport_destinations_by_destination(std::string_view destination) const {
  return expect<R::TransportDestinations>(
             call_op(op::ListTransportDestinationsByDestination{std::string(destination)}))
      .value;
}
std::vector<records::FountainHeldMeta> DirectoryOpsProxy::list_held_fountain_content(
    std::string_view publisher_key_id) const {
  return expect<R::FountainHeld>(
             call_op(op::ListHeldFountainContent{std::string(publisher_key_id)}))
      .value;
}
std::uint64_t DirectoryOpsProxy::evict_fountain_content_to_tier(std::string_view content_id,
                                                                std::string_view corpus_kind,
                                                                records::FountainTier tier) const {
  // The count comes back in U64, a variant shared by several unrelated operations, so a mismatch
  // between op and meaning would not be noticed by expect.
  return expect<R::U64>(call_op(op::EvictFountainContentToTier{std::string(content_id),
                                                               std::string(corpus_kind), tier}))
      .value;
}
std::uint64_t DirectoryOpsProxy::evict_fountain_content_hard_delete(
    std::string_view content_id, std::string_view corpus_kind) const {
  // Has its own op instead of a special tier, so a tier value passed to the method above cannot
  // turn into a hard delete on this side.
  return expect<R::U64>(call_op(op::EvictFountainContentHardDelete{std::string(content_id),
                                                                   std::string(corpus_kind)}))
      .value;
}

// ---- blackhole rules -------------------------------------------------------------------------
//
// The identity hash goes as given: the engine's directory refuses a wrong length, and its
// refusal comes back, like every Err, as a backend error with the refusal's text.

std::vector<records::BlackholeRecord> DirectoryOpsProxy::blackhole_list() const {
  return expect<R::BlackholeRules>(call_op(blackhole_list_op())).value;
}
void DirectoryOpsProxy::blackhole_upsert(const std::vector<std::uint8_t>& identity_hash,
                                         const std::optional<base::Instant>& until,
                                         std::optional<std::string_view> reason) const {
  // An absent until or reason is sent as absent; no default is put in its place here.
  expect_unit(call_op(op::BlackholeUpsert{identity_hash, until, view_copy(reason)}));
}
void DirectoryOpsProxy::blackhole_remove(const std::vector<std::uint8_t>& identity_hash) const {
  expect_unit(call_op(op::BlackholeRemove{identity_hash}));
}
void DirectoryOpsProxy::blackhole_record_hit(const std::vector<std::uint8_t>& identity_hash) const {
  expect_unit(call_op(op::BlackholeRecordHit{identity_hash}));
}
std::uint64_t DirectoryOpsProxy::blackhole_prune_expired(const base::Instant& now) const {
  // The moment to compare against is supplied by the caller and not read from a clock here, so the
  // result depends on the instant passed in.
  return expect<R::U64>(call_op(op::BlackholePruneExpired{now})).value;
}

}  // namespace fenra::federation::capsule
