// ensure_epoch_dek and its parts (see minting.hpp).

#include "fenra/federation/community_dek/minting.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "community_dek/epoch_values.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/community_dek/key_states.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::community_dek {

using blob::quoted_debug;

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation::community_dek::orchestrate";

// A grant wrap needs both public keys, so a device with only one of them cannot receive. This
// tests presence only; whether the text decodes is left to the wrap.
bool usable(const std::optional<records::EncryptionPubkeys>& keys) {
  return keys && !keys->x25519_base64.empty() && !keys->ml_kem_768_base64.empty();
}

// Takes the list by value so that its strings can be moved into the set instead of copied.
std::unordered_set<std::string> as_set(std::vector<std::string> ids) {
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()),
                                         std::make_move_iterator(ids.end()));
}

// Wipes the content master when the cascade is done with it.
struct WipedMaster {
  ContentMasterKey key{};
  ~WipedMaster() { crypto::secure_wipe(key.data(), key.size()); }
};

Dek open_self_retention(const ContentMasterKey& master, std::string_view wrap) {
  try {
    return at_rest::unwrap_self_wrapped_dek(master, wrap);
  } catch (const at_rest::AtRestCryptoError& error) {
    throw community_dek_crypto_error(error);
  }
}

// Advances the counter and retires the epoch it moved past; the new epoch.
std::uint64_t rotate(const BlobStorage& store, std::string_view community_key_id,
                     std::string_view minter_key_id, std::uint64_t from) {
  // The bump must come first, because the transition refuses to disable the epoch the pointer
  // names. Starting from 4, the counter goes to 5 and then 4 is disabled. The old epoch also needs
  // a key row or the transition throws; ensure_epoch_dek rotates only after finding a mint time or
  // a grant for it.
  const std::uint64_t to = store.community_dek_bump_epoch(community_key_id, minter_key_id);
  transition_community_dek_key_state(store, community_key_id, minter_key_id, from,
                                     CommunityDekKeyState::Disabled);
  return to;
}

// Wraps the epoch's DEK to every recipient device that holds no grant on it yet; whether one
// was written.
bool wrap_missing_grants(const BlobStorage& store, std::string_view community_key_id,
                         std::string_view minter_key_id, std::uint64_t epoch, const Dek& dek,
                         const std::vector<GrantRecipient>& recipients) {
  // Existing grants are never rewritten, which makes a repeated run cheap. With holders a and b
  // and recipients a, b and c, only c is wrapped and the result is true; run again, nothing is
  // written and the result is false.
  const std::unordered_set<std::string> held = as_set(store.community_dek_member_grant_recipients(
      community_key_id, minter_key_id, signed_epoch(epoch)));
  bool changed = false;
  for (const GrantRecipient& recipient : recipients) {
    if (held.contains(recipient.occurrence_key_id)) continue;
    std::string envelope;
    try {
      envelope = at_rest::wrap_key_grant_v2(recipient.x25519_base64, recipient.ml_kem_768_base64,
                                            dek.bytes());
    } catch (const at_rest::AtRestCryptoError& error) {
      throw community_dek_crypto_error(error);
    }
    store.community_dek_put_member_grant(community_key_id, minter_key_id, signed_epoch(epoch),
                                         recipient.occurrence_key_id,
                                         at_rest::kKeyGrantWrapV2Algorithm, envelope);
    changed = true;
  }
  return changed;
}

}  // namespace

// Gives crypto failures one fixed prefix; open_community_dek_grant uses it as well when a
// self-retention wrap does not open.
BlobError community_dek_crypto_error(const at_rest::AtRestCryptoError& error) {
  return BlobError::backend(std::string("community DEK cascade crypto: ") + error.what());
}

Dek generate_dek() {
  Dek dek;
  try {
    crypto::fill_random(dek.mutable_bytes());
  } catch (const base::Error& error) {
    // A failure of the random source takes the same error type as a failed wrap, so
    // ensure_epoch_dek handles both in one catch.
    throw at_rest::AtRestCryptoError::crypto(std::string("random: ") + error.what());
  }
  return dek;
}

// Sorts at two levels: the report's own lists name devices, while its roster lists name members.
// Say A has a phone with keys and a tablet without, B has no device, and C has only a keyless
// laptop. The phone is the sole recipient, the tablet and laptop are excluded devices, and the
// roster has A granted, B absent and C excluded.
PartitionedRecipients partition_grant_recipients(const std::vector<CascadeMember>& members) {
  PartitionedRecipients out;
  for (const CascadeMember& member : members) {
    if (member.active_occurrences.empty()) {
      out.report.roster.absent.push_back(member.member_key_id);
      continue;
    }
    RosterReport::Granted granted{member.member_key_id, {}};
    for (const CascadeOccurrence& occurrence : member.active_occurrences) {
      // A keyless device does not exclude its member; the member is excluded below only if none of
      // its devices could be used.
      if (!usable(occurrence.encryption_pubkeys)) {
        out.report.excluded.push_back(occurrence.occurrence_key_id);
        continue;
      }
      // usable() has just confirmed that the optional holds a value, which the dereferences here
      // depend on.
      out.recipients.push_back(GrantRecipient{occurrence.occurrence_key_id,
                                              occurrence.encryption_pubkeys->x25519_base64,
                                              occurrence.encryption_pubkeys->ml_kem_768_base64});
      out.report.granted.push_back(occurrence.occurrence_key_id);
      granted.occurrence_key_ids.push_back(occurrence.occurrence_key_id);
    }
    if (granted.occurrence_key_ids.empty()) {
      out.report.roster.excluded.push_back(member.member_key_id);
    } else {
      out.report.roster.granted.push_back(std::move(granted));
    }
  }
  return out;
}

// Works in two halves: steps 1 to 7 settle which epoch may take new content, and steps 8 to 12
// open or mint its DEK and hand it to the devices that lack it. Rotation can move past the epoch
// passed in, so a caller must seal under the epoch in the outcome. The cascade is read once and
// serves all steps, so they agree on who is a recipient.
EpochDekOutcome ensure_epoch_dek(const BlobStorage& store, const FederationDirectory& directory,
                                 std::string_view community_key_id, std::string_view minter_key_id,
                                 std::uint64_t epoch) {
  const std::string community_text = quoted_debug(community_key_id);

  // 1-2: the community, and the plaintext opt-out of authorized infrastructure.
  std::optional<records::Community> community;
  // Kept outside the try so that both directory reads share one error conversion, while the two
  // refusals are thrown after it. Both come before anything is written to the store.
  bool infrastructure = false;
  try {
    community = directory.lookup_community(community_key_id);
    if (community) {
      infrastructure = at_rest::is_substrate_infrastructure_community(directory, *community);
    }
  } catch (const records::FederationError& error) {
    throw community_dek_directory_error(error);
  }
  if (!community) {
    throw BlobError::invalid_argument("community DEK cascade names unknown community_key_id " +
                                      community_text);
  }
  if (infrastructure) {
    throw BlobError::invalid_argument(
        "community " + community_text +
        " is an authorized cohort_subkind:infrastructure \u2014 Commons-tier plaintext (VR "
        "4.4.3.2.1 opt-out); the DEK cascade must not run for it");
  }

  // 3: who can receive the key now, and the latest removal in effect.
  const CascadeDirectory cascade = community_cascade_directory(directory, *community);
  std::uint64_t current = epoch;

  // 4: a removal admitted after this epoch was minted rotates before anything is sealed.
  const std::optional<base::Instant> minted_at =
      store.community_dek_minted_at(community_key_id, minter_key_id, current);
  // An epoch not minted yet has no mint time and needs no rotation, and a removal at exactly the
  // mint instant does not rotate either. An epoch minted at 10:00 with a removal in effect since
  // 10:30 is rotated; one minted at 11:00 is kept.
  if (cascade.latest_removal_at && minted_at && *cascade.latest_removal_at > *minted_at) {
    const std::uint64_t from = current;
    current = rotate(store, community_key_id, minter_key_id, from);
    base::log::info(kLogTarget,
                    "community DEK: a removal admitted after this epoch was minted; rotated the "
                    "minter's own counter before sealing (BLOB_REPLICATION.md \u00a715)",
                    {{"community", community_key_id},
                     {"minter", minter_key_id},
                     {"from", from},
                     {"to", current}});
  }

  // 5: older epochs still enabled but minted before the removal stop taking seals.
  if (cascade.latest_removal_at) {
    // Step 4 looks only at the epoch passed in, so this sweep covers the earlier ones.
    for (const auto& [older, state] : store.community_dek_epochs(community_key_id, minter_key_id)) {
      // The current epoch must be left out, since the transition would refuse to disable it and
      // abort the whole call. An epoch retired by step 4 is already disabled and is passed over
      // here.
      if (state != CommunityDekKeyState::Enabled || older >= current) continue;
      const std::optional<base::Instant> older_minted =
          store.community_dek_minted_at(community_key_id, minter_key_id, older);
      if (older_minted && *older_minted < *cascade.latest_removal_at) {
        transition_community_dek_key_state(store, community_key_id, minter_key_id, older,
                                           CommunityDekKeyState::Disabled);
      }
    }
  }

  // 6: a device holding a grant on this epoch that is no longer a recipient rotates too.
  const std::vector<std::string> holders = store.community_dek_member_grant_recipients(
      community_key_id, minter_key_id, signed_epoch(current));
  // With no grants on the epoch nobody can have departed, so the partition is skipped. That is the
  // usual case for an epoch that has just been started by step 4, which is why one removal does
  // not normally rotate twice.
  if (!holders.empty()) {
    std::unordered_set<std::string> recipients;
    for (GrantRecipient& recipient :
         partition_grant_recipients(cascade.cascade_members).recipients) {
      recipients.insert(std::move(recipient.occurrence_key_id));
    }
    // A holder has departed if its member left, its device is no longer active or permitted, or
    // its keys are no longer usable, since the partition drops it in each case. Holders a and b
    // with recipients a and c rotate because of b; c being new would only earn it a wrap in step
    // 10.
    const bool departed = std::any_of(holders.begin(), holders.end(), [&](const std::string& h) {
      return !recipients.contains(h);
    });
    if (departed) current = rotate(store, community_key_id, minter_key_id, current);
  }

  // 7: only an enabled (or not yet minted) epoch takes new content.
  if (const std::optional<CommunityDekKeyState> state =
          store.community_dek_key_state(community_key_id, minter_key_id, current);
      state && *state != CommunityDekKeyState::Enabled) {
    // Tested after both possible rotations, so it judges the epoch that will really be used. A
    // newly bumped epoch without a key row passes and is minted below, while a disabled epoch that
    // nothing rotated is refused.
    throw BlobError::invalid_argument(
        "community " + community_text + " epoch " + std::to_string(current) + " (minter " +
        quoted_debug(minter_key_id) + ") is " + std::string(key_state_word(*state)) +
        " \u2014 refusing to seal new content under it. A rotated epoch still DECRYPTS what it "
        "sealed; it does not accept more (BLOB_ENCRYPTION_AT_REST.md \u00a710.5)");
  }

  // 8-9: the epoch's DEK, minted once; the stored row always wins over a racing mint.
  const WipedMaster master{store.resolve_content_master_key()};
  // Records whether this run stored a DEK or a grant, which decides at the end whether an emission
  // is due.
  bool changed = false;
  std::optional<std::string> wrap = store.community_dek_get_self_retention(
      community_key_id, minter_key_id, signed_epoch(current));
  if (!wrap) {
    std::string fresh_wrap;
    try {
      const Dek fresh = generate_dek();
      fresh_wrap = at_rest::wrap_dek_for_persist(master.key, fresh.bytes());
    } catch (const at_rest::AtRestCryptoError& error) {
      throw community_dek_crypto_error(error);
    }
    store.community_dek_put_self_retention(community_key_id, minter_key_id, current, fresh_wrap,
                                           base::Instant::now());
    // The wrap is read back instead of using the fresh DEK directly. If another mint got there
    // first, the fresh DEK is stored nowhere, and grants made from it would hand out a key that
    // does not match the self-retention wrap.
    wrap = store.community_dek_get_self_retention(community_key_id, minter_key_id,
                                                  signed_epoch(current));
    if (!wrap) {
      throw BlobError::backend("community DEK self-retention vanished after put for " +
                               community_text + " minter " + quoted_debug(minter_key_id) +
                               " epoch " + std::to_string(current) + " (corrupt cascade state)");
    }
    // Set even if a racing mint's row won, since this run cannot tell the two apart.
    changed = true;
  }
  Dek dek = open_self_retention(master.key, *wrap);

  // 10: one wrap per recipient device that holds none on this epoch yet.
  PartitionedRecipients split = partition_grant_recipients(cascade.cascade_members);
  // Only devices without a grant get a wrap, but the report returned below lists as granted each
  // device that can receive, including those wrapped in earlier runs.
  if (wrap_missing_grants(store, community_key_id, minter_key_id, current, dek, split.recipients)) {
    changed = true;
  }

  // 11-12.
  const bool emission_due =
      changed || store.community_dek_key_grant_dirty(community_key_id, minter_key_id, current);
  // The emission is also due when nothing changed now but the store still marks the epoch's grants
  // dirty, so one left pending is asked for again. The DEK is moved out last, after the wraps have
  // used it.
  return EpochDekOutcome{std::move(split.report), current, std::move(dek), emission_due};
}

// Brings new devices onto epochs that already exist, without minting or rotating; those are left
// to ensure_epoch_dek. The result pairs each community that gained at least one grant with its
// current epoch. A directory or crypto error ends the whole pass, not just the community at hand.
std::vector<std::pair<std::string, std::uint64_t>> grant_current_epochs_to_unkeyed_members(
    const BlobStorage& store, const FederationDirectory& directory,
    std::string_view minter_key_id) {
  std::vector<std::pair<std::string, std::uint64_t>> changed;
  std::optional<WipedMaster> master;  // loaded once, and only when an epoch has a DEK to hand out
  for (const std::string& community_key_id : store.community_dek_communities()) {
    // This minter has no epoch in the community, so there is no key of its own to hand out.
    if (store.community_dek_epochs(community_key_id, minter_key_id).empty()) continue;
    const std::uint64_t current = store.community_dek_current_epoch(community_key_id, minter_key_id);
    const std::optional<CommunityDekKeyState> state =
        store.community_dek_key_state(community_key_id, minter_key_id, current);
    if (!state || *state != CommunityDekKeyState::Enabled) continue;  // the next seal decides
    const std::optional<std::string> wrap = store.community_dek_get_self_retention(
        community_key_id, minter_key_id, signed_epoch(current));
    if (!wrap) continue;  // not minted yet: the first seal mints and grants it
    std::optional<records::Community> community;
    try {
      community = directory.lookup_community(community_key_id);
    } catch (const records::FederationError& error) {
      throw community_dek_directory_error(error);
    }
    // A community the directory does not know is skipped so the others still get their grants,
    // whereas ensure_epoch_dek throws for it.
    if (!community) continue;
    const CascadeDirectory cascade = community_cascade_directory(directory, *community);
    const std::vector<GrantRecipient> recipients =
        partition_grant_recipients(cascade.cascade_members).recipients;
    // Checked before the master is loaded, so a community with no usable device does not bring the
    // secret into memory.
    if (recipients.empty()) continue;
    // The first community that needs the master loads it and later ones reuse it. The optional
    // destroys its WipedMaster when the function returns or throws, which wipes the key.
    if (!master) {
      master.emplace();
      master->key = store.resolve_content_master_key();
    }
    const Dek dek = open_self_retention(master->key, *wrap);
    // Communities whose devices all hold a grant already are left out of the result, so a second
    // pass with no new devices returns an empty list.
    if (wrap_missing_grants(store, community_key_id, minter_key_id, current, dek, recipients)) {
      changed.emplace_back(community_key_id, current);
    }
  }
  return changed;
}

}  // namespace fenra::federation::community_dek
