#pragma once

// The reads of one listing page, each made once. A page opens every file's sealed descriptor,
// re-derives its withdrawal and reads its stored row and receipts: one after another, the same
// few reads a file (its blob head, this node's key grant, the rows that bind or withdraw it)
// and the same reads for every file (the content master key). The page's stores answer each
// read once and keep the answer for the rest of the page; once the page's rows are known they
// read what every row will need in one statement per kind (`prime`), so the page costs the same
// statements whatever its length. A body read ahead records its access only when the page
// uses it, and the page's accesses are written together, once per blob.
//
// A page's stores live for one request on one thread; they never serve another request, so
// what they keep is as fresh as the page's own reads. Each wraps the engine's store, which
// outlives it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/generated/forwarding_blob_storage.hpp"
#include "fenra/federation/generated/forwarding_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::store {
class PageReads;
}
namespace fenra::edge::files {
struct FileRow;
}

namespace fenra::server::routes::drive {

class PageDirectory final : public fenra::federation::ForwardingFederationDirectory {
 public:
  PageDirectory(const fenra::federation::FederationDirectory& inner, const store::PageReads* batch)
      : ForwardingFederationDirectory(inner), batch_(batch) {}

  // The rows of a room listing, the store resolving the caller through this page; the rows are
  // kept as the page's stored rows, and the rows that reference them are read in one read.
  records::ScoresPage list_scores(const records::AttestationFilter& filter,
                                  const std::optional<records::AttestationCursor>& cursor,
                                  std::int64_t limit,
                                  std::string_view caller_occurrence_key_id) const override;
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view attestation_id) const override;
  std::vector<records::Attestation> attestations_binding_content(
      std::string_view content_hash) const override;
  std::optional<records::Attestation> get_attestation(
      std::string_view attestation_id) const override;
  // What a key signed: read by every check of whether that key still stands for what it
  // stewards, which a page makes for its owner again and again.
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override;
  // The reads every check of who the owner is, which keys are the owner's and which devices it
  // holds makes again for the same few keys: the key rows, the occurrences of an identity and
  // their revocations, and the steward edges about a key.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override;
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity_key_id) const override;
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const override;
  std::vector<records::Attestation> list_attestations_for_of_types(
      std::string_view key_id, const std::vector<std::string>& attestation_types) const override;

  // Reads, for every row of `ids` not yet read, what referencing and get_attestation answer,
  // and for every content hash what attestations_binding_content answers, one read per kind.
  void prime(const std::vector<std::string>& ids, const std::vector<std::string>& content_hashes) const;

 private:
  const store::PageReads* batch_;  // none: each read goes to the store as it comes
  mutable std::mutex mutex_;       // guards the maps below
  mutable std::map<std::string, std::vector<records::Attestation>, std::less<>> referencing_;
  mutable std::map<std::string, std::vector<records::Attestation>, std::less<>> binding_;
  mutable std::map<std::string, std::optional<records::Attestation>, std::less<>> rows_;
  mutable std::map<std::string, std::vector<records::Attestation>, std::less<>> signed_by_;
  mutable std::map<std::string, std::optional<records::KeyRecord>, std::less<>> keys_;
  mutable std::map<std::string, std::vector<records::IdentityOccurrence>, std::less<>> occurrences_;
  mutable std::map<std::string, std::vector<records::IdentityOccurrenceRevocation>, std::less<>>
      revocations_;
  mutable std::map<std::pair<std::string, std::vector<std::string>>,
                   std::vector<records::Attestation>>
      of_types_;
};

class PageBlobs final : public fenra::federation::ForwardingBlobStorage {
 public:
  PageBlobs(const fenra::federation::BlobStorage& inner, const store::PageReads* batch)
      : ForwardingBlobStorage(inner), batch_(batch) {}

  std::optional<fenra::federation::BlobHead> blob_head(
      const fenra::federation::BlobHash& sha256) const override;
  std::optional<fenra::federation::WrappedDek> get_at_rest_grant(
      const fenra::federation::BlobHash& at_rest_sha256,
      std::string_view recipient_key_id) const override;
  fenra::federation::ContentMasterKey resolve_content_master_key() const override;
  // A body the page read ahead, its access kept for flush_accesses; else the store's read.
  std::optional<fenra::federation::BlobBody> get_blob(
      const fenra::federation::BlobHash& sha256) const override;

  // Records what flush_accesses has not, and wipes the content master key the page kept.
  ~PageBlobs() override;

  // Reads the heads of `hashes`, the grants of them to each of `recipients` and the bodies of
  // the small ones, one read per kind and recipient.
  void prime(const std::vector<fenra::federation::BlobHash>& hashes,
             const std::vector<std::string>& recipients) const;
  // Records the accesses of the bodies read ahead that the page used, one write for all; a
  // failure is logged and dropped, as a read's own count never fails the read.
  void flush_accesses() const;

 private:
  const store::PageReads* batch_;
  mutable std::mutex mutex_;  // guards the maps below
  mutable std::map<fenra::federation::BlobHash, std::optional<fenra::federation::BlobHead>> heads_;
  mutable std::map<std::pair<fenra::federation::BlobHash, std::string>,
                   std::optional<fenra::federation::WrappedDek>, std::less<>>
      grants_;
  mutable std::optional<fenra::federation::ContentMasterKey> master_;
  mutable std::map<fenra::federation::BlobHash, fenra::federation::BlobBody> bodies_;
  mutable std::set<fenra::federation::BlobHash> accessed_;  // bodies_ the page used
};

class PageReceipts final : public fenra::federation::StreamReceiptStore {
 public:
  PageReceipts(const fenra::federation::StreamReceiptStore& inner, const store::PageReads* batch)
      : inner_(inner), batch_(batch) {}

  void put_stream_sth(const fenra::federation::StreamTreeHeadRow& head) const override;
  std::optional<fenra::federation::StreamTreeHeadRow> latest_stream_sth(
      std::string_view stream_id) const override;
  void put_delivery_receipt(const fenra::federation::DeliveryReceiptRow& receipt,
                            const base::Instant& received_at) const override;
  std::vector<fenra::federation::StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view stream_id, std::int64_t limit) const override;

  // Reads every receipt of `stream_ids`, one read for all of them.
  void prime(const std::vector<std::string>& stream_ids) const;

 private:
  const fenra::federation::StreamReceiptStore& inner_;
  const store::PageReads* batch_;
  mutable std::mutex mutex_;  // guards receipts_
  mutable std::map<std::string, std::vector<fenra::federation::StoredDeliveryReceipt>, std::less<>>
      receipts_;
};

}  // namespace fenra::server::routes::drive
