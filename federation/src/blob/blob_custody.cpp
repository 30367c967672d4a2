/*
 * Answers who can open a blob and where copies of it are known to be. Both views first authorize
 * the viewer through authorized_head, then read the key grant recipients for the blob's tier and
 * fold the custody state of each recipient device and of this node. custody_view adds the delivery
 * receipts of a stream to that fold, while blob_custody_view adds the access list grouped by
 * person, the announced holders and a count of distinct copies. Nothing is written: the views are
 * computed from the stores and the directory at the instant passed in.
 */
#include "fenra/federation/blob/blob_custody.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "fenra/federation/sealed_read/viewer_cascade.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::blob {

namespace {

// The recipients of the blob's key grants in the order the store returns them: the at-rest
// grants of a self or family blob (less the self-retention row), the member grants of the
// community epoch a community blob is bound to.
std::vector<std::string> grant_recipients(const BlobStorage& blobs, const BlobHash& address,
                                          CryptoTier tier) {
  // Stays empty for plaintext, and for a community blob without a recorded epoch binding. The
  // custody fold then covers this node alone, if its key id is known. Repeated recipients are not
  // removed here; the sets in fold_devices and custody_access_by_person do that.
  std::vector<std::string> recipients;
  switch (tier) {
    case CryptoTier::Plaintext:
      break;
    case CryptoTier::CommunityDek:
      if (const std::optional<BlobEpochBinding> binding = blobs.community_dek_blob_epoch(address)) {
        recipients = blobs.community_dek_member_grant_recipients(
            binding->community_key_id, binding->minter_key_id,
            static_cast<std::int64_t>(binding->epoch));
      }
      break;
    case CryptoTier::InvisibleEncrypted:
      for (const AtRestGrant& grant : blobs.list_at_rest_grants(address)) {
        // The self-retention row carries a marker instead of a device key, so letting it through
        // would add a device that does not exist to the fold.
        if (grant.recipient_key_id != at_rest::kSelfRetentionRecipient) {
          recipients.push_back(grant.recipient_key_id);
        }
      }
      break;
  }
  return recipients;
}

// Each node once, with the size of its first claim in the index's order.
std::vector<AnnouncedHolder> announced_holders(const FederationDirectory& directory,
                                               const BlobHash& address) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  try {
    pairs = directory.list_holders_sized(address);
  } catch (const records::FederationError& error) {
    // A directory that cannot list holders gives an empty list and the view still succeeds. Any
    // other directory failure becomes a backend error, so it is not mistaken for having no
    // holders.
    if (error.kind() == records::FederationError::Kind::Unsupported) return {};
    throw BlobError::backend(std::string("list_holders_sized: ") + error.what());
  }
  // The sort must be stable, because the loop below keeps the first entry of each node. For
  // example (b,5), (a,7), (b,9) becomes (a,7), (b,5), (b,9), and the result is a with 7 and b with
  // 5.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AnnouncedHolder> holders;
  for (auto& [node, size] : pairs) {
    if (!holders.empty() && holders.back().node_key_id == node) continue;
    holders.push_back({std::move(node), size});
  }
  return holders;
}

std::optional<std::string> known_node_key_id(const FederationDirectory& directory) {
  std::optional<std::string> id = directory.node_key_id();
  // An empty id counts as unknown; otherwise it would enter the fold and the copy count as a
  // device with an empty key.
  if (id && id->empty()) return std::nullopt;
  return id;
}

// The blob's row head, with the viewer authorized as a reader of it.
BlobHead authorized_head(const sealed_read::SealedStore& store, const BlobHash& address,
                         std::string_view viewer_key_id) {
  std::optional<BlobHead> head = store.blobs.blob_head(address);
  // The verdict on a missing blob is given by the cascade for this viewer, so callers should not
  // replace it with a plain not-found error.
  if (!head) throw store.cascade.absent_blob_verdict(address, viewer_key_id);
  // Throws unless the viewer may read the blob, so both views call this helper before they collect
  // any custody data.
  store.cascade.require_blob_dek_binding(address, *head, viewer_key_id);
  return std::move(*head);
}

using ReceiptTimes = std::map<std::string, base::Instant, std::less<>>;

// Each device of the grant recipients and this node once, in key order, folded at `now`.
std::vector<DeviceCustody> fold_devices(const FederationDirectory& directory,
                                        const std::vector<std::string>& recipients,
                                        const std::optional<std::string>& self,
                                        std::string_view sha256_hex, const ReceiptTimes& received,
                                        base::Instant now) {
  // The set removes duplicate recipients, covers the case where this node is itself a recipient,
  // and gives the key order of the result.
  std::set<std::string> devices(recipients.begin(), recipients.end());
  if (self) devices.insert(*self);
  std::vector<DeviceCustody> out;
  out.reserve(devices.size());
  for (const std::string& device : devices) {
    const auto receipt = received.find(device);
    const std::optional<base::Instant> received_at =
        receipt == received.end() ? std::nullopt : std::optional<base::Instant>(receipt->second);
    try {
      out.push_back(device_custody(directory, device, sha256_hex, received_at, now));
    } catch (const base::Error& error) {
      // One device whose fold fails fails the whole view; the message names that device.
      throw BlobError::backend("custody fold for " + device + ": " + error.what());
    }
  }
  return out;
}

}  // namespace

// Receipts are used only when both a stream id and a receipt store are given; without them a
// device can be shown as here, none or unknown, but not as received.
CustodyView custody_view(const sealed_read::SealedStore& store,
                         const StreamReceiptStore* receipts, const BlobHash& address,
                         std::string_view viewer_key_id,
                         const std::optional<std::string>& stream_id, base::Instant now) {
  const BlobHead head = authorized_head(store, address, viewer_key_id);
  const std::vector<std::string> recipients =
      grant_recipients(store.blobs, address, head.crypto_tier);
  const std::optional<std::string> self = known_node_key_id(store.directory);
  ReceiptTimes received;
  if (stream_id && receipts) {
    for (const StoredDeliveryReceipt& stored :
         receipts->list_stored_delivery_receipts_for(*stream_id, kCustodyReceiptLimit)) {
      const auto [at, fresh] =
          received.emplace(stored.receipt.subscriber_key_id, stored.received_at);
      // Keeps the latest receipt time per subscriber, whatever order the store lists them in. This
      // matters because the fold compares that time with the device's newest report.
      if (!fresh && at->second < stored.received_at) at->second = stored.received_at;
    }
  }
  CustodyView view;
  view.devices =
      fold_devices(store.directory, recipients, self, base::hex_encode(address), received, now);
  for (const DeviceCustody& device : view.devices) {
    if (device.state == DeviceCustodyState::Here) ++view.copies_here;
  }
  view.receipts_consulted = stream_id.has_value();
  return view;
}

// Groups keys under the principal they resolve to, so two devices of one person give one entry
// with two keys. Persons and their keys both come out sorted and without duplicates, and `via` is
// copied to each entry.
std::vector<CustodyAccess> custody_access_by_person(
    const FederationDirectory& directory, const std::vector<std::string>& recipient_key_ids,
    std::string_view via) {
  std::map<std::string, std::set<std::string>> by_person;
  for (const std::string& key : recipient_key_ids) {
    std::string person;
    try {
      person = admission::resolve_principal(directory, key);
    } catch (const base::Error&) {
      // An unresolvable key stands for itself; the view never fails on a principal.
      person = key;
    }
    by_person[std::move(person)].insert(key);
  }
  std::vector<CustodyAccess> access;
  for (auto& [person, keys] : by_person) {
    access.push_back({person, {keys.begin(), keys.end()}, std::string(via)});
  }
  return access;
}

BlobCustodyView blob_custody_view(const sealed_read::SealedStore& store, const BlobHash& address,
                                  std::string_view viewer_key_id, base::Instant now) {
  const BlobHead head = authorized_head(store, address, viewer_key_id);

  BlobCustodyView view;
  view.sha256_hex = base::hex_encode(address);
  view.tier = head.crypto_tier;
  view.cohort_scope = head.cohort_scope;
  view.size_bytes = head.size_bytes;
  view.held_here = store.blobs.has_blob(address);
  const std::optional<std::string> self = known_node_key_id(store.directory);

  // Read once and used twice: for the access list by person and for the device fold below.
  const std::vector<std::string> recipients =
      grant_recipients(store.blobs, address, head.crypto_tier);
  switch (head.crypto_tier) {
    case CryptoTier::Plaintext:
      view.why = std::string(kCommonsWhy);
      break;
    case CryptoTier::CommunityDek:
      view.access = custody_access_by_person(store.directory, recipients, "community_epoch_grant");
      break;
    case CryptoTier::InvisibleEncrypted:
      view.access = custody_access_by_person(store.directory, recipients, "at_rest_grant");
      view.why = std::string(kSelfFamilyWhy);
      break;
  }
  // For a self or family blob the holder index is not asked, so its copies are counted from this
  // node and the device reports alone.
  if (head.crypto_tier != CryptoTier::InvisibleEncrypted) {
    view.announced_holders = announced_holders(store.directory, address);
  }

  // The devices of the custody fold, without a stream: the grant recipients already read, and
  // this node.
  view.device_custody = fold_devices(store.directory, recipients, self, view.sha256_hex, {}, now);

  // Distinct copies by key id; a held copy without a known node key id is one more.
  std::set<std::string> copies;
  // The set keeps one node from counting twice when it holds the blob, is announced and has
  // reported. With self n1 holding, n1 and n2 announced and n2 reporting here, the count is 2. If
  // self is unknown and only n2 is announced, the set has one entry and the held copy makes it 2.
  if (view.held_here && self) copies.insert(*self);
  for (const AnnouncedHolder& holder : view.announced_holders) copies.insert(holder.node_key_id);
  for (const DeviceCustody& device : view.device_custody) {
    if (device.state == DeviceCustodyState::Here) copies.insert(device.device_key_id);
  }
  view.copies_known = static_cast<std::uint32_t>(copies.size() + (view.held_here && !self ? 1 : 0));
  return view;
}

}  // namespace fenra::federation::blob
