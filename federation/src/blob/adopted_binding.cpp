// resolve_adopted_binding (see adopted_binding.hpp).

#include "fenra/federation/blob/adopted_binding.hpp"

#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::blob {

namespace {

// Unicode White_Space, as UTF-8: the characters a blank minter may consist of.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool blank(std::string_view text) {
  while (!text.empty()) {
    bool stripped = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        stripped = true;
        break;
      }
    }
    if (!stripped) return false;
  }
  return true;
}

}  // namespace

std::optional<BlobEpochBinding> resolve_adopted_binding(
    const BlobStorage& store, std::string_view member_key_id, const AdoptProvenance& provenance,
    const audience::AudienceResolver* audience) {
  if (provenance.tier == CryptoTier::Plaintext) {
    throw BlobError::invalid_argument(
        "adopt: provenance at " + quoted_debug(provenance.cohort_scope) +
        " declares plaintext; plaintext is put_blob's door (BLOB_REPLICATION.md \u00a76.1)");
  }
  std::optional<BlobEpochBinding> binding;
  if (provenance.tier == CryptoTier::CommunityDek) {
    if (!provenance.community_key_id || !provenance.epoch) {
      throw BlobError::invalid_argument(
          "adopt: a community_dek provenance must name its community and epoch \u2014 the "
          "binding is the author's fact and is recorded as declared (\u00a73)");
    }
    std::string minter;
    if (provenance.minter_key_id) {
      // A named minter is used exactly as named; only an all-blank one is refused.
      if (blank(*provenance.minter_key_id)) {
        throw BlobError::invalid_argument(
            "minter_key_id: named but empty \u2014 an epoch belongs to its minter "
            "(RUZ/EPOCH_MINTER.md \u00a72); pass None to have it derived");
      }
      minter = *provenance.minter_key_id;
    } else {
      const std::vector<std::string> granting = store.community_dek_minters_granting(
          *provenance.community_key_id, *provenance.epoch, member_key_id);
      // Every member node of a room may mint its own key for one epoch and grant it to this
      // member, so the minter that sealed the body is the one speaking for its author.
      std::vector<std::string> speaking;
      if (audience) {
        for (const std::string& candidate : granting) {
          if (audience::in_self_collective(*audience, candidate, provenance.author_key_id)) {
            speaking.push_back(candidate);
          }
        }
      }
      const std::vector<std::string>& chosen = speaking.empty() ? granting : speaking;
      // One candidate names it; none or several leave the author, who is its minter.
      minter = chosen.size() == 1 ? chosen.front() : provenance.author_key_id;
    }
    binding = BlobEpochBinding{*provenance.community_key_id, std::move(minter), *provenance.epoch};
  }
  check_storage_floor(provenance.cohort_scope, provenance.tier);
  return binding;
}

}  // namespace fenra::federation::blob
