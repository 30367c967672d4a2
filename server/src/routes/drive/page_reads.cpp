/*
 * Spares a listing page repeated store reads by remembering answers for as long as the page's
 * objects live. Each prime call fetches what a set of items will need in a few batch reads and
 * files the answers in maps; the single-item methods then look there first and go to the wrapped
 * store on a miss. Priming is optional: without a batch reader it does nothing and the answers
 * stay the same in kind, only read one at a time. One mutex per object guards its maps and is
 * released before any store read.
 */
#include "routes/drive/page_reads.hpp"

#include <algorithm>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"
#include "fenra/store/page_reads.hpp"

namespace fenra::server::routes::drive {

namespace fed = fenra::federation;

namespace {

// The kept answer of `key` in `memo`, else `read()`'s, kept. The store is read outside the
// lock: a read blocks, and two reads of one key on one page only repeat each other.
template <typename Map, typename Key, typename Read>
auto kept(std::mutex& mutex, Map& memo, const Key& key, Read&& read) ->
    typename Map::mapped_type {
  {
    std::lock_guard lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  // An empty answer is kept like any other, so an absent row is not looked up twice. If `read`
  // throws, nothing is kept and the next call tries again.
  typename Map::mapped_type answer = read();
  std::lock_guard lock(mutex);
  // When two threads have read the same key, emplace keeps the first answer and both callers get
  // that one.
  return memo.emplace(key, std::move(answer)).first->second;
}

// The keys of `wanted` that `memo` holds no answer for, each once.
template <typename Map, typename Key>
std::vector<Key> missing(std::mutex& mutex, const Map& memo, const std::vector<Key>& wanted) {
  // Takes the lock itself, so a caller must not already hold it. The result is a snapshot: another
  // thread may fill a key before the caller's batch returns, which is why the answers are stored
  // with emplace.
  std::lock_guard lock(mutex);
  std::vector<Key> out;
  for (const Key& key : wanted) {
    if (!memo.contains(key) && std::find(out.begin(), out.end(), key) == out.end()) {
      out.push_back(key);
    }
  }
  return out;
}

}  // namespace

// ---- the directory ------------------------------------------------------------------------

records::ScoresPage PageDirectory::list_scores(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id) const {
  records::ScoresPage page;
  {
    // The store resolves the caller through this page: the owner's rows it reads for that are
    // the ones the page's own checks read again.
    const store::read_query::ResolveCallersThrough through(*this);
    // Runs without `mutex_`, because the store calls back into this page's own methods and they
    // take that lock.
    page = inner().list_scores(filter, cursor, limit, caller_occurrence_key_id);
  }
  // The listed rows are the stored rows: a later read of one by id answers from them.
  std::vector<std::string> ids;
  ids.reserve(page.items.size());
  {
    std::lock_guard lock(mutex_);
    for (const records::Attestation& row : page.items) {
      ids.push_back(row.attestation_id);
      // A row already kept under this id stays as it is, so the page keeps giving one answer for
      // it.
      rows_.emplace(row.attestation_id, row);
    }
  }
  // The rows were kept just above, so this only fetches what references them. It must come after
  // the lock is released, since prime takes it again.
  prime(ids, {});
  return page;
}

std::vector<records::Attestation> PageDirectory::list_attestations_referencing(
    std::string_view attestation_id) const {
  return kept(mutex_, referencing_, std::string(attestation_id),
              [&] { return inner().list_attestations_referencing(attestation_id); });
}

std::vector<records::Attestation> PageDirectory::attestations_binding_content(
    std::string_view content_hash) const {
  return kept(mutex_, binding_, std::string(content_hash),
              [&] { return inner().attestations_binding_content(content_hash); });
}

std::optional<records::Attestation> PageDirectory::get_attestation(
    std::string_view attestation_id) const {
  return kept(mutex_, rows_, std::string(attestation_id),
              [&] { return inner().get_attestation(attestation_id); });
}

std::vector<records::Attestation> PageDirectory::list_attestations_by(
    std::string_view key_id) const {
  return kept(mutex_, signed_by_, std::string(key_id),
              [&] { return inner().list_attestations_by(key_id); });
}

std::optional<records::KeyRecord> PageDirectory::lookup_public_key(std::string_view key_id) const {
  return kept(mutex_, keys_, std::string(key_id), [&] { return inner().lookup_public_key(key_id); });
}

std::vector<records::IdentityOccurrence> PageDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) const {
  return kept(mutex_, occurrences_, std::string(identity_key_id),
              [&] { return inner().list_identity_occurrences_for(identity_key_id); });
}

std::vector<records::IdentityOccurrenceRevocation>
PageDirectory::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const {
  return kept(mutex_, revocations_, std::string(identity_key_id),
              [&] { return inner().list_identity_occurrence_revocations_for(identity_key_id); });
}

std::vector<records::Attestation> PageDirectory::list_attestations_for_of_types(
    std::string_view key_id, const std::vector<std::string>& attestation_types) const {
  // The list of types is part of the key, so an answer for one list is not given for another.
  return kept(mutex_, of_types_, std::make_pair(std::string(key_id), attestation_types),
              [&] { return inner().list_attestations_for_of_types(key_id, attestation_types); });
}

// Works in an order that matters: contents first, because the rows binding them add ids to the
// last step, then the rows themselves, then the references to both. Each step asks only for what
// is not kept yet.
void PageDirectory::prime(const std::vector<std::string>& ids,
                          const std::vector<std::string>& content_hashes) const {
  if (batch_ == nullptr) return;
  // The rows binding the contents are asked what references them too: a read of the bytes
  // re-derives whether each still stands.
  std::vector<std::string> named_ids = ids;
  const std::vector<std::string> hashes = missing(mutex_, binding_, content_hashes);
  if (!hashes.empty()) {
    store::PageReads::KnownRows known;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, row] : rows_) {
        // An id kept as absent has no row to pass on and is left out.
        if (row) known.emplace(id, *row);
      }
    }
    store::PageReads::Rows read = batch_->attestations_binding_content_given(hashes, known);
    std::lock_guard lock(mutex_);
    for (const std::string& hash : hashes) {
      // The ids are taken before the list is moved away on the next line. Indexing creates an
      // empty list for a hash the batch did not return, so "nothing binds this" is kept too.
      for (const records::Attestation& row : read[hash]) named_ids.push_back(row.attestation_id);
      binding_.emplace(hash, std::move(read[hash]));
    }
  }
  const std::vector<std::string> rows = missing(mutex_, rows_, ids);
  if (!rows.empty()) {
    auto read = batch_->attestations(rows);
    std::lock_guard lock(mutex_);
    for (const std::string& id : rows) {
      auto it = read.find(id);
      // An id the batch left out is kept as absent, which stops get_attestation from asking the
      // store for it again.
      rows_.emplace(id, it == read.end() ? std::nullopt
                                         : std::optional<records::Attestation>(std::move(it->second)));
    }
  }
  // `named_ids` can hold an id twice, once as given and once as a row binding a content; missing
  // reduces it to one.
  const std::vector<std::string> named = missing(mutex_, referencing_, named_ids);
  if (!named.empty()) {
    store::PageReads::Rows read = batch_->attestations_referencing(named);
    std::lock_guard lock(mutex_);
    for (const std::string& id : named) referencing_.emplace(id, std::move(read[id]));
  }
}

// ---- the blob store -----------------------------------------------------------------------

std::optional<fed::BlobHead> PageBlobs::blob_head(const fed::BlobHash& sha256) const {
  return kept(mutex_, heads_, sha256, [&] { return inner().blob_head(sha256); });
}

std::optional<fed::WrappedDek> PageBlobs::get_at_rest_grant(const fed::BlobHash& at_rest_sha256,
                                                            std::string_view recipient_key_id) const {
  return kept(mutex_, grants_, std::make_pair(at_rest_sha256, std::string(recipient_key_id)),
              [&] { return inner().get_at_rest_grant(at_rest_sha256, recipient_key_id); });
}

// Bodies are read ahead only this small, and only this much for a page: a larger one is read
// when the page opens it, as one read alone.
constexpr std::uint64_t kAheadBodyBytes = 256 * 1024;
// Room for 64 bodies of the full 256 KiB, or for more when they are smaller.
constexpr std::uint64_t kAheadPageBytes = 16 * 1024 * 1024;

// Reports the accesses still pending, so `batch_`, when set, must outlive this object. The kept
// master key is then overwritten before its storage goes.
PageBlobs::~PageBlobs() {
  flush_accesses();
  if (master_) crypto::secure_wipe(master_->data(), master_->size());
}

// Does not use kept: a body missing from `bodies_` is read from the store and not stored, so large
// bodies do not pile up in memory. A body served from here never reaches the store's own get_blob,
// so its use is noted for flush_accesses.
std::optional<fed::BlobBody> PageBlobs::get_blob(const fed::BlobHash& sha256) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = bodies_.find(sha256); it != bodies_.end()) {
      accessed_.insert(sha256);
      return it->second;
    }
  }
  return inner().get_blob(sha256);
}

// Reports only bodies that were really opened, not all those read ahead. The set is emptied under
// the lock, so a second flush sends just what was used since the first.
void PageBlobs::flush_accesses() const {
  std::vector<fed::BlobHash> used;
  {
    std::lock_guard lock(mutex_);
    used.assign(accessed_.begin(), accessed_.end());
    accessed_.clear();
  }
  if (used.empty() || batch_ == nullptr || !batch_->records_accesses()) return;
  // The destructor calls this, and an exception leaving a destructor ends the process. A failed
  // recording is therefore logged, and its accesses are not tried again.
  try {
    batch_->record_accesses(used);
  } catch (const std::exception& error) {
    base::log::warn("fenra_server::drive", "drive: the listing's blob accesses could not be recorded",
                    {{"blobs", static_cast<std::uint64_t>(used.size())}, {"error", error.what()}});
  }
}

// Resolved outside the lock, so two threads may both do it at first; the later result replaces the
// earlier. A failure that throws leaves nothing kept.
fed::ContentMasterKey PageBlobs::resolve_content_master_key() const {
  {
    std::lock_guard lock(mutex_);
    if (master_) return *master_;
  }
  const fed::ContentMasterKey key = inner().resolve_content_master_key();
  std::lock_guard lock(mutex_);
  master_ = key;
  return key;
}

// Heads are read first because their sizes decide which bodies are worth reading ahead. Grants
// come last, with one batch for each recipient.
void PageBlobs::prime(const std::vector<fed::BlobHash>& hashes,
                      const std::vector<std::string>& recipients) const {
  if (batch_ == nullptr) return;
  const std::vector<fed::BlobHash> heads = missing(mutex_, heads_, hashes);
  if (!heads.empty()) {
    auto read = batch_->blob_heads(heads);
    std::lock_guard lock(mutex_);
    for (const fed::BlobHash& hash : heads) {
      auto it = read.find(hash);
      heads_.emplace(hash, it == read.end() ? std::nullopt
                                            : std::optional<fed::BlobHead>(std::move(it->second)));
    }
  }
  std::vector<fed::BlobHash> ahead;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const fed::BlobHash& hash : hashes) {
      const auto head = heads_.find(hash);
      // Without a head there is no size to judge by, and a body already held need not be read
      // again.
      if (head == heads_.end() || !head->second || bodies_.contains(hash)) continue;
      const std::uint64_t size = head->second->size_bytes;
      // Skips this body but goes on, so a smaller one later can still fit: with 100 KiB left, a
      // 200 KiB body is passed over and a 50 KiB one taken. The first test also bounds `size`, so
      // the sum cannot overflow.
      if (size > kAheadBodyBytes || total + size > kAheadPageBytes) continue;
      // A hash listed twice would otherwise be counted twice against the page's allowance.
      if (std::find(ahead.begin(), ahead.end(), hash) != ahead.end()) continue;
      total += size;
      ahead.push_back(hash);
    }
  }
  if (!ahead.empty()) {
    auto read = batch_->blobs(ahead);
    std::lock_guard lock(mutex_);
    // Only bodies that came back are stored. One that did not is not marked absent, so get_blob
    // still asks the store.
    for (auto& [hash, body] : read) bodies_.emplace(hash, std::move(body));
  }
  for (const std::string& recipient : recipients) {
    std::vector<fed::BlobHash> ungranted;
    {
      std::lock_guard lock(mutex_);
      for (const fed::BlobHash& hash : hashes) {
        if (!grants_.contains(std::make_pair(hash, recipient))) ungranted.push_back(hash);
      }
    }
    if (ungranted.empty()) continue;
    auto read = batch_->at_rest_grants(ungranted, recipient);
    std::lock_guard lock(mutex_);
    for (const fed::BlobHash& hash : ungranted) {
      auto it = read.find(hash);
      // A missing grant is kept as absent. If a hash is listed twice, the second emplace changes
      // nothing, so the value moved out on the first pass is not lost.
      grants_.emplace(std::make_pair(hash, recipient),
                      it == read.end() ? std::nullopt
                                       : std::optional<fed::WrappedDek>(std::move(it->second)));
    }
  }
}

// ---- the receipts -------------------------------------------------------------------------

void PageReceipts::put_stream_sth(const fed::StreamTreeHeadRow& head) const {
  inner_.put_stream_sth(head);
}

std::optional<fed::StreamTreeHeadRow> PageReceipts::latest_stream_sth(
    std::string_view stream_id) const {
  return inner_.latest_stream_sth(stream_id);
}

void PageReceipts::put_delivery_receipt(const fed::DeliveryReceiptRow& receipt,
                                        const base::Instant& received_at) const {
  inner_.put_delivery_receipt(receipt, received_at);
}

// Only prime fills `receipts_`. An answer read here is not kept, because it may have been cut by
// `limit` and could not serve a later call with a larger one.
std::vector<fed::StoredDeliveryReceipt> PageReceipts::list_stored_delivery_receipts_for(
    std::string_view stream_id, std::int64_t limit) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = receipts_.find(stream_id); it != receipts_.end()) {
      // Every receipt of the stream was read: the first `limit` of them, as the store answers.
      std::vector<fed::StoredDeliveryReceipt> out = it->second;
      // With five receipts kept, a limit of 2 gives the first two and a limit of 9 gives all five.
      // A negative limit also gives all of them.
      if (limit >= 0 && out.size() > static_cast<std::size_t>(limit)) out.resize(limit);
      return out;
    }
  }
  return inner_.list_stored_delivery_receipts_for(stream_id, limit);
}

void PageReceipts::prime(const std::vector<std::string>& stream_ids) const {
  if (batch_ == nullptr) return;
  const std::vector<std::string> streams = missing(mutex_, receipts_, stream_ids);
  if (streams.empty()) return;
  auto read = batch_->delivery_receipts(streams);
  std::lock_guard lock(mutex_);
  // A stream without receipts gets an empty list, so it too is answered from memory afterwards.
  for (const std::string& stream : streams) receipts_.emplace(stream, std::move(read[stream]));
}

}  // namespace fenra::server::routes::drive
