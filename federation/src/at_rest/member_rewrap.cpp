// The per-device steps of the member-device re-wrap. DEKs and the content master live only in
// wiping buffers for the length of one epoch (the master for the call).

#include "fenra/federation/at_rest/member_rewrap.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "admission/principal.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::at_rest {

namespace {

// The result has the backend form whatever kind of BlobError came in; only the message text
// survives.
records::FederationError device_rewrap_failure(const BlobError& cause) {
  return records::FederationError::backend(std::string("device re-wrap (#916): ") + cause.what());
}

// Runs one store or crypto step of the re-wrap with its failure in the re-wrap's form.
template <typename F>
decltype(auto) rewrap_step(F&& step) {
  try {
    return step();
  } catch (const BlobError& error) {
    throw device_rewrap_failure(error);
  } catch (const AtRestCryptoError& error) {
    // Crypto errors are turned into a BlobError first, so both kinds reach the caller in one form.
    // Exceptions of other types pass through unchanged.
    throw device_rewrap_failure(at_rest_crypto_error(error));
  }
}

// The member's active occurrences carrying the device's key, in listed order.
std::vector<records::IdentityOccurrence> device_occurrences(const FederationDirectory& directory,
                                                            std::string_view member_key_id,
                                                            std::string_view device_key_id) {
  std::vector<records::IdentityOccurrence> found;
  for (records::IdentityOccurrence& o : directory.active_identity_occurrences_for(member_key_id)) {
    if (o.occurrence_key_id == device_key_id) found.push_back(std::move(o));
  }
  return found;
}

}  // namespace

// Two independent facts must agree: an active occurrence of the device under the member, and an
// owner lookup that names the same member. An occurrence without an owner, or with a different
// owner, answers false.
bool member_owns_device(const FederationDirectory& directory, std::string_view member_key_id,
                        std::string_view device_key_id) {
  if (device_occurrences(directory, member_key_id, device_key_id).empty()) return false;
  try {
    const std::optional<std::string> owner = admission::owner_of(directory, device_key_id);
    return owner && *owner == member_key_id;
  } catch (const records::FederationError& error) {
    // Two live owners make the device nobody's to re-wrap to; that is an answer, not a fault.
    if (error.get<records::federation_error::AmbiguousNodeOwner>() != nullptr) return false;
    // Only the ambiguous-owner answer is absorbed; a directory failure must not look like "not
    // owned".
    throw;
  }
}

// Judges the device by a single occurrence, the one asserted last, even when the member has
// several active ones for the same key. No active occurrence means no audience.
bool device_in_community_audience(const FederationDirectory& directory,
                                  std::string_view member_key_id, std::string_view device_key_id,
                                  std::string_view community_key_id) {
  const std::vector<records::IdentityOccurrence> found =
      device_occurrences(directory, member_key_id, device_key_id);
  if (found.empty()) return false;
  const records::IdentityOccurrence* latest = &found.front();
  for (const records::IdentityOccurrence& o : found) {
    // With asserted_at values 5, 9, 9 the third row is taken: the comparison also accepts
    // equality, so listed order breaks the tie.
    if (o.asserted_at >= latest->asserted_at) latest = &o;  // the last among equals
  }
  return audience::occurrence_may_receive_group(directory, member_key_id, *latest,
                                               community_key_id);
}

// Gives the device a grant for the community epochs its member's other holder keys already have.
// Each epoch's DEK is recovered from this store's self-retention wrap with the content master,
// then wrapped to the device's key pair. Unless a step throws, each scanned pair lands in exactly
// one of already_held, content_miss, granted or local_only. Grants written before a throw are not
// undone here, and a later run finds them as already held.
DeviceRewrapReport rewrap_member_epochs_to_device(const BlobStorage& store,
                                                  std::string_view community_key_id,
                                                  const std::vector<std::string>& holder_key_ids,
                                                  std::string_view device_key_id,
                                                  std::string_view node_key_id,
                                                  bool own_epochs_only,
                                                  const records::EncryptionPubkeys& device_keys) {
  // A device is never credited with grants held under its own key.
  std::vector<std::string> holders;
  for (const std::string& holder : holder_key_ids) {
    if (holder != device_key_id) holders.push_back(holder);
  }
  // With no holder left there is nothing to derive epochs from, so the store is not asked with an
  // empty key list.
  std::vector<MinterEpoch> pairs =
      holders.empty() ? std::vector<MinterEpoch>{} : rewrap_step([&] {
        return store.community_dek_member_grant_epochs(community_key_id, holders);
      });
  if (own_epochs_only) {
    // Filtering comes before the count: if the holders have grants on five epochs and this node
    // minted two of them, epochs_scanned is 2.
    std::erase_if(pairs, [&](const MinterEpoch& p) { return p.minter_key_id != node_key_id; });
  }
  DeviceRewrapReport report;
  report.epochs_scanned = pairs.size();
  // Leaving here keeps the content master from being resolved when there is nothing to wrap.
  if (pairs.empty()) return report;

  crypto::SecretBytes<32> master;
  {
    // The resolved key is a plain array, so it is copied into the wiping buffer and erased at once
    // rather than staying readable through the loop.
    ContentMasterKey key = rewrap_step([&] { return store.resolve_content_master_key(); });
    std::copy(key.begin(), key.end(), master.data());
    crypto::secure_wipe(key.data(), key.size());
  }

  for (const MinterEpoch& pair : pairs) {
    // Asked before any unwrapping, so a repeated run costs no crypto for epochs the device already
    // has.
    if (rewrap_step([&] {
          return store.community_dek_has_member_grant(community_key_id, pair.minter_key_id,
                                                      pair.epoch, device_key_id);
        })) {
      report.already_held.push_back(pair);
      continue;
    }
    const std::optional<std::string> wrap = rewrap_step([&] {
      return store.community_dek_get_self_retention(community_key_id, pair.minter_key_id,
                                                    pair.epoch);
    });
    // Without the self-retention wrap the DEK cannot be recovered here; the pair is reported with
    // a reason and the remaining epochs still go ahead.
    if (!wrap) {
      const std::optional<CommunityDekKeyState> state = rewrap_step([&] {
        return store.community_dek_key_state(community_key_id, pair.minter_key_id,
                                             static_cast<std::uint64_t>(pair.epoch));
      });
      // The presence of a state row alone decides "destroyed"; its content is not read. With no
      // row, an epoch minted by this node is "lost_locally" and one minted by another node is
      // "minted_elsewhere".
      std::string reason = state                              ? "destroyed"
                           : pair.minter_key_id == node_key_id ? "lost_locally"
                                                               : "minted_elsewhere";
      report.content_miss.push_back({pair.minter_key_id, pair.epoch, std::move(reason)});
      continue;
    }
    // The DEK exists in the clear only inside this step; what leaves it is the wrapped text.
    const std::string wrapped = rewrap_step([&] {
      const auto dek = unwrap_self_wrapped_dek(master.bytes(), *wrap);
      return wrap_key_grant_v2(device_keys.x25519_base64, device_keys.ml_kem_768_base64,
                               dek.bytes());
    });
    const bool inserted = rewrap_step([&] {
      return store.community_dek_put_member_grant(community_key_id, pair.minter_key_id,
                                                  pair.epoch, device_key_id, kKeyGrantWrapV2Algorithm,
                                                  wrapped);
    });
    // A grant may have appeared between the check above and this write; the pair then counts as
    // held, not as new.
    if (!inserted) {
      report.already_held.push_back(pair);
    } else if (pair.minter_key_id == node_key_id) {
      // The split is by minter: a grant on this node's own epoch is reported as granted, one on
      // another minter's epoch as local_only. The minter sweep builds its list of changes from
      // granted alone.
      report.granted.push_back(pair);
    } else {
      report.local_only.push_back(pair);
    }
  }
  return report;
}

}  // namespace fenra::federation::at_rest
