// The store-backed chunk source: what a peer's chunk fetch is answered with, and the blob's
// serve scope. Every doubt ends in a refusal or "not held", never in bytes.

#include <algorithm>
#include <map>
#include <mutex>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge {

namespace log = base::log;
using records::Digest32;

namespace {

constexpr std::string_view kSourceTarget = "fenra_edge::blob_swarm::persist_source";
constexpr std::string_view kSwarmTarget = "fenra_edge::blob_swarm";

// Folds only the letters A to Z, so "AB01" matches "ab01"; a row may spell a digest in either
// case. The length test comes first and keeps b[i] in range. Nothing here checks that the
// characters are hex digits.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The chunk sets of recently named DAGs, valid only for the set of rows they were read under.
class DagChunkSetCache {
 public:
  // Limit on the number of blobs remembered; insert removes an entry before it would add a 33rd.
  static constexpr std::size_t kCapacity = 32;

  // True only if the entry was stored under exactly these row ids and lists the chunk. False
  // covers a missing entry, a changed set of rows and an unlisted chunk alike, so the caller must
  // go on to the streams and may not take it as a refusal. A stream that has grown since the
  // insert is noticed that way.
  bool lookup(const Digest32& blob, const std::vector<std::string>& row_ids,
              const Digest32& chunk) {
    std::lock_guard lock(mutex_);
    ++counter_;
    const auto found = entries_.find(blob);
    // The id vectors are compared element by element, so both sides must be sorted the same way;
    // member_of_dag sorts them before it calls.
    if (found == entries_.end() || found->second.row_ids != row_ids) return false;
    if (!std::binary_search(found->second.chunks.begin(), found->second.chunks.end(), chunk)) {
      return false;
    }
    // Only a hit renews the stamp. An entry that keeps missing ages towards eviction until insert
    // replaces it.
    found->second.stamp = counter_;
    return true;
  }
  void insert(const Digest32& blob, std::vector<std::string> row_ids,
              std::vector<Digest32> chunks) {
    std::lock_guard lock(mutex_);
    ++counter_;
    // lookup does a binary search, so the list has to be sorted here. unique relies on it too,
    // since it drops only repeats that stand next to each other.
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    // A blob that is already present is overwritten and costs no other blob its entry. Otherwise
    // the smallest stamp goes: of stamps 7, 12 and 9, the entry with 7 is erased.
    if (!entries_.contains(blob) && entries_.size() >= kCapacity) {
      const auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.stamp < b.second.stamp; });
      entries_.erase(oldest);
    }
    entries_[blob] = Entry{std::move(row_ids), std::move(chunks), counter_};
  }
  void remove(const Digest32& blob) {
    std::lock_guard lock(mutex_);
    entries_.erase(blob);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::vector<std::string> row_ids;
    std::vector<Digest32> chunks;
    // The counter's value at the last insert or hit; the smallest one marks the least recently
    // used entry.
    std::uint64_t stamp = 0;
  };
  // Mutable because size() is const and still has to take the lock.
  mutable std::mutex mutex_;
  std::map<Digest32, Entry> entries_;  // guarded by mutex_
  std::uint64_t counter_ = 0;          // guarded by mutex_
};

// Answers a chunk read through a fixed ladder: withdrawal, root, membership, stored bytes. Bytes
// leave only through serve, which hashes them first, so a new way of proving membership should end
// there too. The scope question is answered apart from the ladder and reads no chunk.
class BlobStorageChunkSource final : public BlobChunkSource {
 public:
  BlobStorageChunkSource(std::shared_ptr<const federation::BlobStorage> storage,
                         std::shared_ptr<const blob_swarm::RevocationRegister> revocations,
                         std::shared_ptr<const federation::FederationDirectory> directory)
      : storage_(std::move(storage)),
        revocations_(std::move(revocations)),
        directory_(std::move(directory)) {}

  ChunkRead read_chunk(const Digest32& blob, const Digest32& chunk,
                       std::string_view peer) const override {
    const std::string blob_hex = hex32(blob);
    // 1. Withdrawn.
    if (revocations_ &&
        revocations_->revocation_status(blob) == blob_swarm::RevocationStatus::Revoked) {
      log::info(kSourceTarget,
                "PersistBlobChunkSource: every reference to this blob was withdrawn — refusing "
                "Withdrawn (VR 2.3 at the bytes plane, FenraEdge#606)",
                {{"blob", blob_hex}, {"chunk", hex32(chunk)}, {"peer", peer}});
      // The cached chunk set goes as well, so a later read of this blob that is not refused here
      // has to collect its streams afresh.
      cache_.remove(blob);
      return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::Withdrawn};
    }
    // 2. The root needs no membership check.
    if (chunk == blob) return serve(blob, chunk, peer);
    return member_of_dag(blob, blob_hex, chunk, peer);
  }

  // The presence of a directory picks the method for the life of the object. The two are not
  // combined: when the rows give no scope, the store's provenance record is not asked as a second
  // opinion.
  std::optional<records::CohortScope> chunk_scope(const Digest32& blob) const override {
    if (directory_) return scope_from_rows(blob);
    return scope_from_provenance(blob);
  }

  bool answers_scope() const override { return true; }

 private:
  // Tries four proofs in turn: the cache, the chunk lists of streams named by placing rows, the
  // store's page relation and the stored manifest. One is enough to go to serve. With none, the
  // answer is ChunkNotInNamedDag, or "not held" if the blob could not be read and no stream
  // counted.
  ChunkRead member_of_dag(const Digest32& blob, const std::string& blob_hex, const Digest32& chunk,
                          std::string_view peer) const {
    // 3. The rows placing the blob.
    std::vector<records::Attestation> rows;
    if (directory_) {
      try {
        // If this throws, rows stays empty. The cached set is then dropped below, and only the
        // page relation and the manifest are left to prove membership.
        rows = blob_swarm::gather_placing_rows(*directory_, blob);
      } catch (const std::exception& e) {
        log::warn(kSourceTarget,
                  "PersistBlobChunkSource: the rows referencing the named DAG could not be read — "
                  "its stream is unknown (FenraEdge#717)",
                  {{"blob", blob_hex}, {"error", e.what()}});
      }
    }
    // 4. The cache, valid for this set of rows.
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.attestation_id);
    // Sorting makes the key independent of the order in which the directory returns the rows: b, a
    // and a, b find the same entry.
    std::sort(ids.begin(), ids.end());
    if (rows.empty()) {
      cache_.remove(blob);
    } else if (cache_.lookup(blob, ids, chunk)) {
      return serve(blob, chunk, peer);
    }
    // 5. The DAG's streams.
    bool counted = false;
    // counted is not the same as this list being non-empty. An accepted stream without chunks
    // still caches an empty set, and it turns a final "not held" into a refusal.
    std::vector<Digest32> listed;
    for (const records::Attestation& row : rows) {
      if (!row.attestation_envelope.is_object()) continue;
      // An envelope can hold pointers under different member names, so each value is tried and the
      // key is ignored. Values that are no pointer, name no stream or point at another blob are
      // passed over.
      for (const auto& [key, value] : row.attestation_envelope.as_object().members()) {
        const auto pointer = blob_swarm::read_blob_pointer(value);
        if (!pointer || !pointer->stream_id || !same_hex(pointer->content_sha256, blob_hex)) {
          continue;
        }
        federation::StreamChunks stream;
        try {
          stream = storage_->stream_chunks(*pointer->stream_id);
        } catch (const std::exception&) {
          // An unreadable stream is skipped, so that another row's stream can still prove
          // membership.
          continue;
        }
        if (stream.stream) {
          const auto& head = *stream.stream;
          // Communities clash only when the head and the pointer both name one and the names
          // differ. The cohort scope is held to a stricter test and must be equal.
          const bool community_agrees = !head.community_key_id ||
                                        pointer->community_key_id.empty() ||
                                        *head.community_key_id == pointer->community_key_id;
          if (!community_agrees || head.cohort_scope != row.cohort_scope) {
            log::warn(kSourceTarget,
                      "PersistBlobChunkSource: a row names a stream whose own cohort or community "
                      "disagrees with it — not counted as the DAG's stream (FenraEdge#717)",
                      {{"blob", blob_hex},
                       {"stream_id", *pointer->stream_id},
                       {"row", row.attestation_id}});
            continue;
          }
        }
        counted = true;
        for (const auto& entry : stream.chunks) listed.push_back(entry.chunk_sha);
      }
    }
    // 6. Membership: a counted stream, else the DAG's own manifest.
    if (counted) {
      // Has to be worked out before the list is moved into the cache. The whole list is cached
      // even if this chunk is absent, so that other chunks of the same DAG can hit next time.
      const bool member = std::find(listed.begin(), listed.end(), chunk) != listed.end();
      cache_.insert(blob, ids, std::move(listed));
      if (member) return serve(blob, chunk, peer);
    }
    // A page of a paged root belongs to the DAG the store relates it to: the relation is
    // written when the root is sealed here or a page adopted under it, and nothing is opened.
    if (page_of(blob, chunk)) return serve(blob, chunk, peer);
    std::optional<federation::BlobBody> body;
    try {
      // A failed read counts as a missing body. Whether that ends as "not held" or as a refusal
      // depends on counted.
      body = storage_->get_blob(blob);
    } catch (const std::exception&) {
    }
    // The named blob is not stored here at all: nothing to serve under its name.
    if (!body && !counted) return {};
    if (const auto* dag = body ? std::get_if<federation::blob_body::ChunkDag>(&*body) : nullptr) {
      const auto& chunks = dag->manifest.chunks;
      if (std::any_of(chunks.begin(), chunks.end(),
                      [&](const auto& entry) { return entry.sha256 == chunk; })) {
        return serve(blob, chunk, peer);
      }
    }
    log::debug(kSourceTarget,
               "PersistBlobChunkSource: the chunk is not one of the named DAG's chunks in this "
               "store — refusing ChunkNotInNamedDag (FenraEdge#717)",
               {{"blob", blob_hex}, {"chunk", hex32(chunk)}, {"peer", peer}});
    return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::ChunkNotInNamedDag};
  }

  // A store that cannot say counts as no: the chunk is then judged as any other.
  bool page_of(const Digest32& blob, const Digest32& chunk) const {
    try {
      return storage_->is_manifest_child(blob, chunk);
    } catch (const std::exception&) {
      return false;
    }
  }

  // 7. The stored bytes of the chunk, only when they hash to it.
  ChunkRead serve(const Digest32& blob, const Digest32& chunk, std::string_view peer) const {
    std::optional<federation::BlobBody> body;
    try {
      body = storage_->get_blob(chunk);
    } catch (const federation::BlobError& e) {
      // Store errors are translated for the peer: NotHeld becomes the empty answer, while
      // withdrawal and disk pressure keep refusals of their own. What remains is logged and
      // becomes PolicyDenied, so a new error kind is refused until it gets a branch here.
      if (e.kind() == federation::BlobError::Kind::NotHeld) return {};
      if (e.kind() == federation::BlobError::Kind::Withdrawn) {
        return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::Withdrawn};
      }
      if (e.kind() == federation::BlobError::Kind::DiskPressureProxyRefused) {
        return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::DiskPressure};
      }
      log::warn(kSwarmTarget,
                "blob_swarm: unrecognised persist serve refusal; failing closed as PolicyDenied",
                {{"error", e.what()}});
      return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied};
    } catch (const std::exception& e) {
      log::warn(kSwarmTarget,
                "blob_swarm: unrecognised persist serve refusal; failing closed as PolicyDenied",
                {{"error", e.what()}});
      return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied};
    }
    if (!body) return {};
    std::vector<std::uint8_t> bytes;
    if (const auto* inline_body = std::get_if<federation::blob_body::Inline>(&*body)) {
      bytes = inline_body->bytes;
    } else if (const auto* dag = std::get_if<federation::blob_body::ChunkDag>(&*body)) {
      // A DAG root is addressed by its manifest's canonical JSON, so that text is rebuilt and sent
      // as the bytes. If the rendering changed, the digest would no longer match and the check
      // below would refuse the root.
      const std::string text = federation::blob::manifest_canonical_json(dag->manifest);
      bytes.assign(text.begin(), text.end());
    } else {
      log::warn(kSwarmTarget,
                "blob_swarm: gated serve yielded a non-inline body on the chunk path; refusing "
                "(fail-closed)",
                {{"body", federation::storage_kind_label(*body)}});
      return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied};
    }
    // Hashes the very bytes about to be sent. For the root, where chunk equals blob, this alone
    // ties them to the name the peer asked under.
    const Digest32 got = crypto::sha256(bytes);
    if (got != chunk) {
      log::error(
          kSourceTarget,
          "PersistBlobChunkSource: stored bytes do not hash to the requested chunk sha; "
          "refusing to serve",
          {{"blob", hex32(blob)}, {"want", hex32(chunk)}, {"got", hex32(got)}, {"peer", peer}});
      return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied};
    }
    return {ChunkRead::Kind::Bytes, std::move(bytes), BlobChunkRefusal::Withdrawn};
  }

  std::optional<records::CohortScope> scope_from_rows(const Digest32& blob) const {
    const std::string hex = hex32(blob);
    try {
      if (const auto binding = storage_->community_dek_blob_epoch(blob)) {
        log::debug(
            "fenra_server::backend",
            "blob chunk source: scope from the bytes' community-DEK binding",
            {{"blob", hex}, {"community", binding->community_key_id}, {"epoch", binding->epoch}});
        return records::CohortScope::cohort(binding->community_key_id);
      }
    } catch (const std::exception& e) {
      log::warn("fenra_server::backend",
                "blob chunk source: the community-DEK binding could not be read",
                {{"blob", hex}, {"error", e.what()}});
    }
    // Reached only without a community key binding in hand. A binding wins over the rows: bytes
    // bound to a community get that cohort whatever the rows project.
    if (const auto scope = blob_swarm::project_serve_scope(*directory_, blob)) {
      if (scope->kind == blob_swarm::ChunkScope::Kind::Public) {
        return records::CohortScope::public_scope();
      }
      return scope->scope;
    }
    log::warn("fenra_server::backend",
              "blob chunk source: no community-DEK binding and no row placing this blob projects a "
              "scope — scope undeterminable, the serve will be withheld (a holds_bytes claim alone "
              "is possession, not meaning)",
              {{"blob", hex}});
    return std::nullopt;
  }

  // Maps the recorded scope word to a scope. "community" also needs its key id, and the four wider
  // words all become public. A failed read, an absent record or an unknown word gives nullopt, so
  // a new word stays undetermined until it is added here.
  std::optional<records::CohortScope> scope_from_provenance(const Digest32& blob) const {
    std::optional<federation::BlobProvenance> provenance;
    try {
      provenance = storage_->blob_provenance(blob);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!provenance) return std::nullopt;
    const std::string& word = provenance->cohort_scope;
    if (word == "self") return records::CohortScope::self_only();
    if (word == "family") return records::CohortScope::family();
    if (word == "community") {
      if (!provenance->community_key_id) return std::nullopt;
      return records::CohortScope::cohort(*provenance->community_key_id);
    }
    if (word == "affiliations" || word == "species" || word == "biosphere" ||
        word == "federation") {
      return records::CohortScope::public_scope();
    }
    return std::nullopt;
  }

  std::shared_ptr<const federation::BlobStorage> storage_;
  std::shared_ptr<const blob_swarm::RevocationRegister> revocations_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
  // Changed from the const read path; the cache does its own locking, so concurrent reads can
  // share it.
  mutable DagChunkSetCache cache_;
};

}  // namespace

// storage must not be null, since it is used without a test. A null revocations skips the register
// check. A null directory leaves DAG membership to the page relation and the manifest and makes
// chunk_scope use provenance.
std::shared_ptr<BlobChunkSource> blob_storage_chunk_source(
    std::shared_ptr<const federation::BlobStorage> storage,
    std::shared_ptr<const blob_swarm::RevocationRegister> revocations,
    std::shared_ptr<const federation::FederationDirectory> directory) {
  return std::make_shared<BlobStorageChunkSource>(std::move(storage), std::move(revocations),
                                                  std::move(directory));
}

}  // namespace fenra::edge
