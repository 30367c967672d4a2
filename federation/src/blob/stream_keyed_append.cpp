/*
 * Appends a chunk to a stream whose chunks share one key per epoch, each sealed at its own counter
 * position. A pass of the loop picks or mints the epoch, ends it if its counter is full or a
 * member has left, grants its key to devices that lack it, then seals and stores the chunk at the
 * next counter. The store arbitrates between concurrent writers by refusing a slot that is already
 * gone, and the pass is then repeated on freshly read state. Passes are capped, so a writer that
 * keeps losing gets an error.
 */
#include "fenra/federation/blob/stream_keyed_append.hpp"

#include <array>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/epoch_terminators.hpp"

namespace fenra::federation::blob {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation::chunk_dag_cascade::orchestrate";

// The two cases are told apart from other invalid arguments only by the start of the detail text,
// so rewording it in the store would turn a retry into a failure.
bool slot_lost(const BlobError& error) {
  return error.kind() == BlobError::Kind::InvalidArgument &&
         (error.detail().starts_with("stream_counter_moved") ||
          error.detail().starts_with("stream_epoch_closed"));
}

// The epoch the chunk goes to: a label below the stored epoch never reopens an older one.
std::uint64_t target_epoch(const std::optional<StreamKeyRow>& latest, std::uint64_t label) {
  if (!latest) return label;
  // While the epoch is open a label can only raise it: stored 4 with label 2 stays 4, with label 7
  // goes to 7.
  if (!latest->closed && !latest->terminated) return std::max(latest->epoch, label);
  // Past an ended epoch the next number is the floor: stored 4 with label 2 gives 5, with label 9
  // gives 9. At the largest value it stays put instead of wrapping to 0.
  const std::uint64_t next = latest->epoch == std::numeric_limits<std::uint64_t>::max()
                                 ? latest->epoch
                                 : latest->epoch + 1;
  return std::max(next, label);
}

void terminate(const BlobStorage& store, const StreamKeyRow& row,
               const StreamKeyedAppend& request) {
  append_epoch_terminator(store, TerminatorRequest{row, request.cohort_scope,
                                                   request.owner_key_id, request.stream_id,
                                                   request.community_key_id, request.aad});
}

// A fresh key for `epoch`, kept under this node's content master; answers the row stored for
// (stream, epoch), which is another writer's when it inserted first.
StreamKeyRow mint_epoch(const BlobStorage& store, const StreamKeyedAppend& request,
                        std::uint64_t epoch) {
  std::array<std::uint8_t, 32> key{};
  try {
    crypto::fill_random(key);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("random: ") + error.what());
  }
  StreamKeyRow row;
  row.stream_id = request.stream_id;
  row.epoch = epoch;
  row.owner_key_id = request.owner_key_id;
  row.cohort_scope = request.cohort_scope;
  row.group_key_id = request.group_key_id;
  try {
    // Wrapping may throw, and both handlers wipe the plain key before passing the failure on, so
    // the buffer is cleared on every way out from here.
    const ContentMasterKey master = store.resolve_content_master_key();
    row.self_retention_wrap = at_rest::wrap_dek_for_persist(master, key);
  } catch (const at_rest::AtRestCryptoError& error) {
    crypto::secure_wipe(key.data(), key.size());
    throw BlobError::backend(error.what());
  } catch (...) {
    crypto::secure_wipe(key.data(), key.size());
    throw;
  }
  crypto::secure_wipe(key.data(), key.size());
  // Callers must go on with the returned row, not the one built here: after a lost race the stored
  // wrap belongs to a different key.
  return store.stream_dek_insert(row);
}

}  // namespace

void refuse_terminator_seq(std::uint64_t seq) {
  if (seq >= TERMINATOR_SEQ_BASE) {
    throw BlobError::invalid_argument(
        "put_blob_chunk_scoped: seq " + std::to_string(seq) +
        " is in the range persist reserves for epoch terminators (≥ " +
        std::to_string(TERMINATOR_SEQ_BASE) +
        "); a producer's seq stays below it (FenraPersist#969)");
  }
}

ScopedChunkOutcome stream_keyed_append(const BlobStorage& store,
                                       const FederationDirectory& directory,
                                       const StreamKeyedAppend& request) {
  refuse_terminator_seq(request.seq);
  const std::optional<at_rest::ByteView> caller =
      request.aad ? std::optional<at_rest::ByteView>(*request.aad) : std::nullopt;
  const BlobBytes aad = at_rest::chunk_aad(caller, request.stream_id, request.seq);

  StreamKeyState state = request.prefetched;
  for (int pass = 0;; ++pass) {
    if (pass >= kStreamSlotAttempts) {
      throw BlobError::backend("put_blob_chunk_scoped: stream " + request.stream_id +
                               " could not settle a STREAM-nonce slot in " +
                               std::to_string(kStreamSlotAttempts) + " attempts");
    }
    // A repeat follows a lost slot or a terminator, both of which mean the stored state has moved,
    // so the old copy would lead to the same choice again.
    if (pass > 0) state = store.stream_key_state(request.stream_id);
    const std::optional<StreamKeyRow>& latest = state.latest_epoch;

    const std::uint64_t target = target_epoch(latest, request.epoch_label);
    StreamKeyRow current;
    if (latest && latest->epoch == target) {
      current = *latest;
    } else {
      // Moving to a higher epoch first ends the one being left, so it does not stay open behind
      // the new one. A latest epoch that already has its terminator is not given a second.
      if (latest && !latest->terminated) terminate(store, *latest, request);
      current = mint_epoch(store, request, target);
    }

    // The last slot of an epoch's counter space is its terminator's.
    if (current.chunk_count >= kNonceCapRollPoint) {
      terminate(store, current, request);
      continue;
    }

    const at_rest::WrapRecipientPartition roster =
        at_rest::encrypt_and_cascade(directory, request.cohort_scope, request.group_key_id);
    std::set<std::string> in_roster;
    for (const at_rest::WrapTarget& target_device : roster.wrap_targets) {
      in_roster.insert(target_device.occurrence_key_id);
    }
    std::set<std::string> granted;
    bool member_left = false;
    for (const StreamDekGrant& grant :
         store.stream_dek_grants(request.stream_id, static_cast<std::int64_t>(current.epoch),
                                 current.owner_key_id)) {
      // One grant holder who is no longer in the roster is enough to retire the epoch. That device
      // already has the key, so only a new key shuts it out of later chunks.
      if (!in_roster.contains(grant.recipient_key_id)) member_left = true;
      granted.insert(grant.recipient_key_id);
    }
    if (member_left) {
      // A removed member holds this epoch's key: nothing more goes under it.
      terminate(store, current, request);
      continue;
    }

    const at_rest::Dek key = resolve_epoch_key(store, current);
    std::vector<StreamKeyRecipient> recipients;
    recipients.reserve(roster.wrap_targets.size());
    for (const at_rest::WrapTarget& device : roster.wrap_targets) {
      recipients.push_back(
          {device.occurrence_key_id, device.x25519_base64, device.ml_kem_768_base64});
    }
    // Devices in granted already hold the key; a newly joined device gets it here, before the
    // chunk is stored. A count above zero means grants were handed out in this pass.
    const bool handed_grants = grant_epoch_key(store, current, key.bytes(), recipients, granted) > 0;

    // Checked before the cast to 32 bits, so that a count past the limit is refused instead of
    // being cut down to a counter already used.
    if (current.chunk_count > kStreamCounterLimit) {
      throw BlobError::backend("stream " + request.stream_id + " epoch " +
                               std::to_string(current.epoch) + " counts " +
                               std::to_string(current.chunk_count) +
                               " chunks, past the STREAM counter");
    }
    const auto counter = static_cast<std::uint32_t>(current.chunk_count);
    // The counter and flag given to the seal are the ones claimed in StreamNonceSlot below. If
    // they differed, the store would guard one slot while the key was used at another, and a nonce
    // could repeat.
    const SealedStreamChunk sealed = seal_stream_chunk(
        key.bytes(), request.stream_id, current.epoch, counter, false, request.plaintext, aad);
    BlobBytes body = at_rest::encode_at_rest_envelope({sealed.nonce, sealed.ciphertext});
    try {
      const BlobHash stored = store.put_blob_chunk(
          request.stream_id, request.seq, blob_body::Inline{std::move(body)},
          request.plaintext.size(), current.epoch, request.cohort_scope,
          CryptoTier::InvisibleEncrypted, request.community_key_id, request.owner_key_id,
          std::nullopt, StreamNonceSlot{counter, false});
      ScopedChunkOutcome outcome;
      outcome.chunk_sha256 = stored;
      outcome.tier = CryptoTier::InvisibleEncrypted;
      outcome.report = roster.report;
      if (handed_grants) {
        outcome.axis = key_grants::key_grant_axis::Stream{request.stream_id, current.epoch,
                                                          request.cohort_scope,
                                                          request.group_key_id};
      }
      return outcome;
    } catch (const BlobError& error) {
      if (!slot_lost(error)) throw;
    }
    base::log::debug(kLogTarget, "stream-keyed append lost its slot; nothing stored, re-sealing",
                     {{"stream", request.stream_id},
                      {"epoch", current.epoch},
                      {"seq", request.seq}});
  }
}

}  // namespace fenra::federation::blob
