#pragma once

// The custody of one blob as one viewer may see it on this node: who can read it, who announced
// holding it, how many distinct copies can be named, whether this node holds the bytes, and what
// every entitled device last reported about its own copy.
//
// The viewer passes the same tier check as a whole-blob read, so a stranger is refused
// blob_not_granted and never sees the view; a blob without a row here has no view (the
// absent-blob verdict). Self and family bytes are never announced, so their holders are counted
// from custody reports alone; plaintext bytes are commons, so they list no access.
//
// Written once over BlobStorage and FederationDirectory (every store backend); a read, apart from
// the access the holding check records. Steps run one after another on the caller's thread; no
// lock is held across them, so two views of one blob may see different custody states.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation {
class FederationDirectory;
class StreamReceiptStore;
}
namespace fenra::federation::sealed_read {
struct SealedStore;
}

namespace fenra::federation::blob {

inline constexpr std::string_view kCommonsWhy =
    "plaintext (commons): anyone who holds the bytes can read them";
inline constexpr std::string_view kSelfFamilyWhy =
    "self/family bytes are never announced (VR 5.2 structural invisibility): copies on other "
    "devices are counted from their custody reports (VR 3.1.3.3); a device with no live report is "
    "unknown, not none";

// Who may read the blob through a key grant, one entry per person. The node's self-retention
// recipient is no device and is never listed.
struct CustodyAccess {
  std::string person_key_id;
  std::vector<std::string> devices;  // the person's grant recipients, ascending, each once
  std::string via;                   // "at_rest_grant" or "community_epoch_grant"
  bool operator==(const CustodyAccess&) const = default;
};

// A node that announced holding the bytes, with the length it signed.
struct AnnouncedHolder {
  std::string node_key_id;
  std::uint64_t size_bytes = 0;
  bool operator==(const AnnouncedHolder&) const = default;
};

struct BlobCustodyView {
  std::string sha256_hex;
  CryptoTier tier = CryptoTier::Plaintext;
  std::string cohort_scope;
  std::uint64_t size_bytes = 0;
  bool held_here = false;
  std::vector<CustodyAccess> access;               // empty for plaintext
  std::vector<AnnouncedHolder> announced_holders;  // ascending node key id; empty for self/family
  std::uint32_t copies_known = 0;
  bool copies_observable = true;   // copies of self and family bytes are counted from reports
  std::optional<std::string> why;  // absent for community_dek
  std::vector<DeviceCustody> device_custody;  // ascending device key id
  bool operator==(const BlobCustodyView&) const = default;
};

// Every device that may hold a blob, folded from its own custody reports: the blob's key-grant
// recipients (at-rest grants of self and family bytes less the node's self-retention recipient,
// the member grants of a community blob's epoch; nobody for plaintext) and this node, each once
// in ascending key order.
struct CustodyView {
  std::vector<DeviceCustody> devices;
  std::uint64_t copies_here = 0;    // devices in state Here
  bool receipts_consulted = false;  // a stream was named, whether or not it had receipts
  bool operator==(const CustodyView&) const = default;
};

// The receipts a stream's devices have stored: at most this many are listed.
inline constexpr std::int64_t kCustodyReceiptLimit = 1'000'000;

// The custody of `address` for `viewer_key_id`, every device judged at `now`; with `stream_id`,
// each subscriber's latest delivery receipt of that stream from `receipts` (null: a store that
// keeps none, so the stream has none here) feeds its Received state. Authorized like a read of
// the blob: the absent-blob verdict, then the tier check's refusals. Store errors pass
// unchanged; a device whose reports cannot be read fails the view with backend "custody fold
// for {device}: {}".
CustodyView custody_view(const sealed_read::SealedStore& store,
                         const StreamReceiptStore* receipts, const BlobHash& address,
                         std::string_view viewer_key_id,
                         const std::optional<std::string>& stream_id, base::Instant now);

// Groups `recipient_key_ids` by the person each resolves to (a key whose principal cannot be
// resolved stands for itself), persons ascending. Never fails.
std::vector<CustodyAccess> custody_access_by_person(
    const FederationDirectory& directory, const std::vector<std::string>& recipient_key_ids,
    std::string_view via);

// The view of `address` for `viewer_key_id`, every device judged at `now`. Throws the absent-blob
// verdict, the read refusals of the tier check, store errors unchanged, BlobError backend
// "list_holders_sized: {}" for a holder index failure other than Unsupported (which lists no
// holders), and "custody fold for {device}: {}" for a device whose reports cannot be read.
BlobCustodyView blob_custody_view(const sealed_read::SealedStore& store, const BlobHash& address,
                                  std::string_view viewer_key_id, base::Instant now);

}  // namespace fenra::federation::blob
