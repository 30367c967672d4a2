/*
 * Answers reads for a whole page of keys by looping over them and asking the directory, blob
 * storage or receipt store once per key. Reads that return lists give each requested key an entry,
 * empty if nothing was found, while reads that return a single value leave unfound keys out of the
 * map. A source that is null behaves like one that holds nothing. The factory takes the three
 * sources from a backend, and two free helpers prepare key lists.
 */
#include "fenra/store/page_reads.hpp"

#include <algorithm>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

PageReads::Rows OneByOnePageReads::attestations_referencing(
    const std::vector<std::string>& ids) const {
  // An id without references still gets an empty vector, so callers can look up any id they asked
  // for. A repeated id is read again and its entry overwritten.
  Rows out;
  for (const std::string& id : ids) {
    out[id] = directory_ ? directory_->list_attestations_referencing(id)
                         : std::vector<records::Attestation>{};
  }
  return out;
}

std::map<std::string, records::Attestation, std::less<>> OneByOnePageReads::attestations(
    const std::vector<std::string>& ids) const {
  std::map<std::string, records::Attestation, std::less<>> out;
  if (!directory_) return out;
  for (const std::string& id : ids) {
    // An id with no row leaves no entry. A repeated id is looked up again, but emplace keeps the
    // row found first.
    if (std::optional<records::Attestation> row = directory_->get_attestation(id)) {
      out.emplace(id, std::move(*row));
    }
  }
  return out;
}

PageReads::Rows OneByOnePageReads::attestations_binding_content(
    const std::vector<std::string>& hashes) const {
  Rows out;
  for (const std::string& hash : hashes) {
    out[hash] = directory_ ? directory_->attestations_binding_content(hash)
                           : std::vector<records::Attestation>{};
  }
  return out;
}

std::map<PageReads::BlobHash, federation::BlobHead> OneByOnePageReads::blob_heads(
    const std::vector<BlobHash>& hashes) const {
  std::map<BlobHash, federation::BlobHead> out;
  // Without blob storage the result is the same empty map as when no hash is found, so callers
  // cannot tell the two apart.
  if (!blobs_) return out;
  for (const BlobHash& hash : hashes) {
    if (std::optional<federation::BlobHead> head = blobs_->blob_head(hash)) {
      out.emplace(hash, std::move(*head));
    }
  }
  return out;
}

std::map<PageReads::BlobHash, federation::WrappedDek> OneByOnePageReads::at_rest_grants(
    const std::vector<BlobHash>& hashes, std::string_view recipient) const {
  std::map<BlobHash, federation::WrappedDek> out;
  if (!blobs_) return out;
  for (const BlobHash& hash : hashes) {
    // The grant is looked up by hash and recipient, but the map is keyed by hash alone, so a
    // result must not be reused for another recipient.
    if (std::optional<federation::WrappedDek> grant = blobs_->get_at_rest_grant(hash, recipient)) {
      out.emplace(hash, std::move(*grant));
    }
  }
  return out;
}

std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
OneByOnePageReads::delivery_receipts(const std::vector<std::string>& stream_ids) const {
  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>> out;
  for (const std::string& stream : stream_ids) {
    out[stream] = receipts_ ? receipts_->list_stored_delivery_receipts_for(stream, -1)
                            : std::vector<federation::StoredDeliveryReceipt>{};
  }
  return out;
}

std::map<PageReads::BlobHash, federation::BlobBody> OneByOnePageReads::blobs(
    const std::vector<BlobHash>& hashes) const {
  std::map<BlobHash, federation::BlobBody> out;
  if (!blobs_) return out;
  for (const BlobHash& hash : hashes) {
    if (std::optional<federation::BlobBody> body = blobs_->get_blob(hash)) {
      out.emplace(hash, std::move(*body));
    }
  }
  return out;
}

std::unique_ptr<PageReads> one_by_one_page_reads(const Backend& backend) {
  std::shared_ptr<const federation::BlobStorage> blobs;
  // A StoreError here leaves the pointer null, and the blob reads then return empty maps while
  // directory and receipt reads go on working. Other exceptions reach the caller.
  try {
    blobs = backend.blob_storage();
  } catch (const StoreError&) {
  }
  return std::make_unique<OneByOnePageReads>(backend.directory(), std::move(blobs),
                                             backend.stream_receipts());
}

// Keeps the first occurrence of each key in the order given: b, a, b becomes b, a. The linear
// search makes the cost quadratic in the number of distinct keys, so it suits short lists.
std::vector<std::string> unique_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

// Keys a and b become ["a","b"], and no keys become []. Going through the JSON writer escapes
// quotes inside a key, so it stays one element.
std::string key_array(const std::vector<std::string>& keys) {
  base::json::Array array;
  array.reserve(keys.size());
  for (const std::string& key : keys) array.emplace_back(key);
  return base::json::write_compact(base::json::Value(std::move(array)));
}

}  // namespace fenra::store
