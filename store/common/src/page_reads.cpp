#include "fenra/store/page_reads.hpp"

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::store {

PageReads::Rows OneByOnePageReads::attestations_referencing(
    const std::vector<std::string>& ids) const {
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

}  // namespace fenra::store
