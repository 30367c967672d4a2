// The re-key for newcomers. One run is sequential; the DEK of the blob or stream epoch being
// served lives in a wiping buffer until its grants are written, and a blob's wrap cache (one
// hybrid encapsulation per distinct key pair among its missing recipients) is dropped with it.

#include "fenra/federation/at_rest/rekey.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

// A recipient whose two public keys are both non-empty; recipients failing that go to the
// outcome's excluded list instead.
struct Keyed {
  std::string key_id;
  std::string x25519_base64;
  std::string ml_kem_768_base64;
};

template <typename F>
decltype(auto) crypto_step(F&& step) {
  try {
    return step();
  } catch (const AtRestCryptoError& error) {
    throw at_rest_crypto_error(error);
  }
}

// The pointers lead into keyed, so that vector must neither grow nor be destroyed while the result
// is in use.
std::vector<const Keyed*> missing_among(const std::vector<Keyed>& keyed,
                                        const std::vector<std::string>& existing) {
  std::vector<const Keyed*> missing;
  for (const Keyed& k : keyed) {
    if (std::find(existing.begin(), existing.end(), k.key_id) == existing.end()) {
      missing.push_back(&k);
    }
  }
  return missing;
}

// Adds to an entry that must already exist: an id without one is passed over silently, which is
// why granted is seeded before any wrapping.
void count_grant(RekeyOutcome& outcome, std::string_view key_id) {
  for (auto& [id, count] : outcome.granted) {
    if (id == key_id) {
      ++count;
      return;
    }
  }
}

}  // namespace

// Brings recipients up to the grants a cohort already has on its blobs and stream epochs. For each
// item it finds who lacks a grant, recovers the DEK from the self-retention wrap and wraps it to
// them. Content is not re-encrypted and existing grants stay as they are. Failures throw and lose
// the outcome, but grants already written remain, and a second run fills in only what is still
// missing.
RekeyOutcome rekey_for_newcomers(const BlobStorage& store, std::string_view cohort_scope,
                                 const std::vector<std::string>& cohort_visibility,
                                 const std::vector<RekeyRecipient>& recipients) {
  if (cohort_scope != "self" && cohort_scope != "family") {
    throw BlobError::invalid_argument(
        "rekey_for_newcomers is only for self/family, got cohort_scope " +
        blob::quoted_debug(cohort_scope));
  }
  RekeyOutcome outcome;
  std::vector<Keyed> keyed;
  for (const RekeyRecipient& r : recipients) {
    if (r.encryption_pubkeys && !r.encryption_pubkeys->x25519_base64.empty() &&
        !r.encryption_pubkeys->ml_kem_768_base64.empty()) {
      keyed.push_back({r.occurrence_key_id, r.encryption_pubkeys->x25519_base64,
                       r.encryption_pubkeys->ml_kem_768_base64});
    } else {
      outcome.excluded.push_back(r.occurrence_key_id);
    }
  }

  std::vector<BlobHash> blobs;
  std::vector<StreamDekEpoch> streams;
  // An empty visibility list selects nothing, and the store is not queried with it; blobs_scanned
  // is then 0.
  if (!cohort_visibility.empty()) {
    blobs = store.list_at_rest_blobs_for_recipients(cohort_scope, cohort_visibility);
    streams = store.stream_dek_list_for_recipients(cohort_scope, cohort_visibility);
  }
  outcome.blobs_scanned = blobs.size();
  // Seeded with zero before the early return, so a recipient with keys but nothing to receive is
  // still told apart from an excluded one.
  for (const Keyed& k : keyed) outcome.granted.emplace_back(k.key_id, 0);
  if (keyed.empty() || (blobs.empty() && streams.empty())) return outcome;

  crypto::SecretBytes<32> master;
  {
    // Resolved only once there is possible work, then moved to the wiping buffer with the plain
    // copy erased straight away.
    ContentMasterKey key = store.resolve_content_master_key();
    std::copy(key.begin(), key.end(), master.data());
    crypto::secure_wipe(key.data(), key.size());
  }

  for (const BlobHash& blob : blobs) {
    const std::vector<const Keyed*> missing =
        missing_among(keyed, store.list_at_rest_grant_recipients(blob));
    // Skipping here avoids unwrapping the DEK of a blob everybody can already open.
    if (missing.empty()) continue;
    // This row is the only source of the blob's DEK in this run, so its absence stops the run
    // instead of being counted as a skip.
    const std::optional<WrappedDek> self_row = store.get_at_rest_grant(blob, kSelfRetentionRecipient);
    if (!self_row) {
      throw BlobError::backend("rekey: at-rest blob " + base::hex_encode(blob) +
                               " in the cohort-visibility set has no persist self-retention row "
                               "(corrupt cascade state)");
    }
    const auto dek =
        crypto_step([&] { return unwrap_self_wrapped_dek(master.bytes(), self_row->wrapped_dek); });
    // The cache key is the whole pair. If A and B share both keys and C shares only the X25519
    // one, two wraps are made and three grant rows written.
    std::map<std::pair<std::string, std::string>, std::string> wraps;
    bool changed = false;
    for (const Keyed* recipient : missing) {
      const std::pair<std::string, std::string> pair{recipient->x25519_base64,
                                                     recipient->ml_kem_768_base64};
      auto cached = wraps.find(pair);
      if (cached == wraps.end()) {
        std::string wrapped = crypto_step([&] {
          return wrap_key_grant_v2(recipient->x25519_base64, recipient->ml_kem_768_base64,
                                   dek.bytes());
        });
        cached = wraps.emplace(pair, std::move(wrapped)).first;
      }
      // Written one recipient at a time: if a later recipient fails, the earlier rows stand and
      // the next run leaves them out of missing.
      store.put_at_rest_grants(
          blob, {AtRestGrant{recipient->key_id, std::string(kKeyGrantWrapV2Algorithm), cached->second}},
          cohort_scope);
      count_grant(outcome, recipient->key_id);
      changed = true;
    }
    if (changed) outcome.changed_blobs.push_back(blob);
  }

  for (const StreamDekEpoch& row : streams) {
    std::vector<std::string> existing;
    // Stream, epoch and owner together address a grant set; the same three must be used for the
    // write below, or the missing list would belong to another set.
    for (StreamDekGrant& g :
         store.stream_dek_grants(row.stream_id, static_cast<std::int64_t>(row.epoch),
                                 row.owner_key_id)) {
      existing.push_back(std::move(g.recipient_key_id));
    }
    const std::vector<const Keyed*> missing = missing_among(keyed, existing);
    if (missing.empty()) continue;
    // The stream row carries its own self-retention wrap, so no separate lookup is needed as for
    // blobs.
    const auto dek = crypto_step(
        [&] { return unwrap_self_wrapped_dek(master.bytes(), row.self_retention_wrap); });
    // Each recipient of a stream epoch gets a wrap of its own, shared key pair or not.
    std::vector<StreamDekGrant> grants;
    for (const Keyed* recipient : missing) {
      grants.push_back({recipient->key_id, std::string(kKeyGrantWrapV2Algorithm), crypto_step([&] {
                          return wrap_key_grant_v2(recipient->x25519_base64,
                                                   recipient->ml_kem_768_base64, dek.bytes());
                        })});
      // Counted ahead of the write; should that write throw, the whole outcome is lost with it, so
      // no false count gets out.
      count_grant(outcome, recipient->key_id);
    }
    // All missing recipients of the epoch go in one call, unlike the blob grants above.
    store.stream_dek_put_grants(row.stream_id, static_cast<std::int64_t>(row.epoch),
                                row.owner_key_id, cohort_scope, grants);
    outcome.changed_streams.push_back({row.stream_id, row.epoch, row.group_key_id});
  }
  return outcome;
}

}  // namespace fenra::federation::at_rest
