#pragma once

// Reads that answer for a page of rows at once. Each answers, for every key it is given, what
// the one-key operation of the directory, the blob store or the receipt store answers for that
// key; a relational store reads each in one statement whatever the number of keys, where the
// one-key operations cost a statement per key. A listing reads its page's rows first, then
// everything its rows need through these.
//
// Thread-safe as the stores are; blocks on the store.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/blob_storage_types.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class BlobStorage;
class FederationDirectory;
}  // namespace fenra::federation

namespace fenra::store {

class Backend;

class PageReads {
 public:
  using Rows = std::map<std::string, std::vector<records::Attestation>, std::less<>>;
  using BlobHash = federation::BlobHash;

  virtual ~PageReads() = default;

  // list_attestations_referencing of each id; an id no row references maps to no rows.
  virtual Rows attestations_referencing(const std::vector<std::string>& ids) const = 0;
  // get_attestation of each id; an id with no row is left out.
  virtual std::map<std::string, records::Attestation, std::less<>> attestations(
      const std::vector<std::string>& ids) const = 0;
  // attestations_binding_content of each content hash.
  virtual Rows attestations_binding_content(const std::vector<std::string>& hashes) const = 0;
  // The same, for a caller that already holds some of the stored rows (`known`, by id): a store
  // may take those from it rather than read them again, and read only the others.
  using KnownRows = std::map<std::string, records::Attestation, std::less<>>;
  virtual Rows attestations_binding_content_given(const std::vector<std::string>& hashes,
                                                  const KnownRows& known) const {
    (void)known;
    return attestations_binding_content(hashes);
  }
  // blob_head of each hash; a hash with no row is left out.
  virtual std::map<BlobHash, federation::BlobHead> blob_heads(
      const std::vector<BlobHash>& hashes) const = 0;
  // get_at_rest_grant(hash, recipient) of each hash; a hash without one is left out.
  virtual std::map<BlobHash, federation::WrappedDek> at_rest_grants(
      const std::vector<BlobHash>& hashes, std::string_view recipient) const = 0;
  // list_stored_delivery_receipts_for(stream, no limit) of each stream.
  virtual std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
  delivery_receipts(const std::vector<std::string>& stream_ids) const = 0;
  // get_blob of each hash; a hash with no row is left out. Where `records_accesses` says so,
  // the reads record no access, and the caller records the accesses of the bodies it used with
  // record_accesses; otherwise each read counted its own.
  virtual std::map<BlobHash, federation::BlobBody> blobs(const std::vector<BlobHash>& hashes) const = 0;
  virtual bool records_accesses() const { return false; }
  // The access get_blob records, once for each hash whose row is still held, in one write.
  virtual void record_accesses(const std::vector<BlobHash>& hashes) const { (void)hashes; }
};

// Every read asked of the one-key operations, key after key: the form of a store whose reads
// cost no statement (the memory store), and the base of a relational store's own, which
// replaces the reads it makes in one statement.
class OneByOnePageReads : public PageReads {
 public:
  // Any of the three may be null when the store keeps none: its reads then find nothing.
  OneByOnePageReads(std::shared_ptr<const federation::FederationDirectory> directory,
                    std::shared_ptr<const federation::BlobStorage> blobs,
                    std::shared_ptr<const federation::StreamReceiptStore> receipts)
      : directory_(std::move(directory)), blobs_(std::move(blobs)), receipts_(std::move(receipts)) {}

  Rows attestations_referencing(const std::vector<std::string>& ids) const override;
  std::map<std::string, records::Attestation, std::less<>> attestations(
      const std::vector<std::string>& ids) const override;
  Rows attestations_binding_content(const std::vector<std::string>& hashes) const override;
  std::map<BlobHash, federation::BlobHead> blob_heads(
      const std::vector<BlobHash>& hashes) const override;
  std::map<BlobHash, federation::WrappedDek> at_rest_grants(
      const std::vector<BlobHash>& hashes, std::string_view recipient) const override;
  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
  delivery_receipts(const std::vector<std::string>& stream_ids) const override;
  std::map<BlobHash, federation::BlobBody> blobs(const std::vector<BlobHash>& hashes) const override;

 protected:
  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::shared_ptr<const federation::BlobStorage> blobs_;
  std::shared_ptr<const federation::StreamReceiptStore> receipts_;
};

// What the relational page reads share: each key once, in the order first asked; and keys as
// the one JSON array parameter their statements walk.
std::vector<std::string> unique_keys(const std::vector<std::string>& keys);
std::string key_array(const std::vector<std::string>& keys);

// The one-by-one page reads over `backend`'s stores; a store that keeps no blobs (the memory
// store) reads none.
std::unique_ptr<PageReads> one_by_one_page_reads(const Backend& backend);

// The page reads of `backend`: its own where it has them, else one by one.
std::unique_ptr<PageReads> page_reads(const std::shared_ptr<Backend>& backend);

}  // namespace fenra::store
