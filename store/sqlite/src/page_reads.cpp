/*
 * Answers lookups for a whole page of keys with a few batched SQLite statements. Text keys travel
 * as one JSON array that json_each unfolds inside the statement; blob hashes are bound one
 * parameter each, cut into chunks by for_blob_keys. Results come back as maps keyed by the asked
 * key. Where the batch form cannot give the one-key answer, for a hash holding a LIKE wildcard or
 * a receipts store of another type, the work goes to the directory or to the base class.
 */
#include "fenra/store/sqlite/page_reads.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/blob_storage_types.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "fenra/store/sqlite/blob/sqlite_stream_receipts.hpp"
#include "fenra/store/common/binding_content.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using federation::BlobHash;

// "?{first}, ?{first + 1}, ..." for `count` parameters: blob keys are bound one parameter each,
// as a JSON array carries no blobs.
std::string placeholders(int first, std::size_t count) {
  // placeholders(2, 3) gives "?2, ?3, ?4". A count of 0 would give an empty list, but
  // for_blob_keys never hands over an empty chunk.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first + static_cast<int>(i));
  }
  return out;
}

// Blob keys are read this many to a statement, well inside SQLite's parameter limit.
constexpr std::size_t kBlobKeysPerRead = 500;

// The rows referencing each key, or citing it: the whole attestation row and the key it was
// found under, in the one-key read's order.
constexpr std::string_view kReferencingAmong =
    "SELECT federation_attestations.*, k.value AS page_key FROM json_each(?1) k JOIN "
    "federation_attestations ON json_extract(attestation_envelope, '$.references_attestation_id') "
    "= k.value WHERE tier = 'federation' AND attestation_type IN ('withdraws', 'recants', "
    "'supersedes') ORDER BY asserted_at DESC";
// Needs no page_key column: the asked key is the row's own attestation_id. Nor does it filter on
// tier, unlike the two joins beside it.
constexpr std::string_view kAttestationsAmong =
    "SELECT * FROM federation_attestations WHERE attestation_id IN (SELECT value FROM "
    "json_each(?1))";
// The candidates of each content hash as the one-key read finds them: filed under the folded
// hash or under no key, and carrying the folded hash in the folded envelope text.
constexpr std::string_view kCitingAmong =
    "SELECT federation_attestations.*, k.value AS page_key FROM json_each(?1) k JOIN "
    "federation_attestations ON attestation_id IN (SELECT attestation_id FROM "
    "federation_attestation_content_keys WHERE content_key IN (lower(k.value), '')) WHERE "
    "attestation_type = 'scores' AND tier = 'federation' AND instr(lower(attestation_envelope), "
    "lower(k.value)) > 0 ORDER BY asserted_at DESC";

// Replaces the base class's one-key reads with batched ones and keeps that base as its fallback.
// The object itself holds no results between calls.
class SqlitePageReads final : public OneByOnePageReads {
 public:
  // The base class is initialised before backend_, so the three calls through `backend` run before
  // the move empties it.
  explicit SqlitePageReads(std::shared_ptr<SqliteBackend> backend)
      : OneByOnePageReads(backend->directory(), backend->blob_storage(),
                          backend->stream_receipts()),
        backend_(std::move(backend)) {}

  // An id that nothing references still gets an entry, with an empty list; keyed_rows sees to
  // that.
  Rows attestations_referencing(const std::vector<std::string>& ids) const override {
    return keyed_rows("attestations_referencing: ", kReferencingAmong, ids);
  }

  // An id without a row is simply missing from the result, whereas the Rows reads give an empty
  // list.
  std::map<std::string, records::Attestation, std::less<>> attestations(
      const std::vector<std::string>& ids) const override {
    std::map<std::string, records::Attestation, std::less<>> out;
    if (ids.empty()) return out;
    backend_->read_operation("attestations: ", [&](Connection& connection) {
      Statement select = prepare_with_parameters(connection, kAttestationsAmong, 1);
      select.bind(1, key_array(unique_keys(ids)));
      while (select.step()) {
        records::Attestation row = decode_attestation_row(select);
        // Copied out first, because the row that carries the id is moved into the map by the next
        // call.
        std::string id = row.attestation_id;
        out.emplace(std::move(id), std::move(row));
      }
    });
    return out;
  }

  // Works in two stages: one statement collects the candidates whose envelope text contains the
  // hash, then rows_binding_content settles each hash's list from its own candidates.
  Rows attestations_binding_content(const std::vector<std::string>& hashes) const override {
    // A hash holding a LIKE wildcard is read as the one-key read reads it.
    std::vector<std::string> plain;
    Rows out;
    for (const std::string& hash : hashes) {
      // The batch statement searches with instr, which takes % and _ literally, while LIKE lets
      // them match other characters. Such a hash could therefore get a different answer from the
      // batch.
      if (hash.find_first_of("%_") == std::string::npos) {
        plain.push_back(hash);
      } else {
        out[hash] = directory_->attestations_binding_content(hash);
      }
    }
    Rows citing = keyed_rows("attestations_binding_content: ", kCitingAmong, plain);
    // Each hash is visited once because its rows are moved out of `citing`. A second visit would
    // find a moved-from list and overwrite the good entry.
    for (const std::string& hash : unique_keys(plain)) {
      out[hash] = rows_binding_content(std::move(citing[hash]), hash);
    }
    return out;
  }

  // A hash without a stored blob has no entry. One repeated across chunks is read again, and
  // emplace keeps the first head.
  std::map<BlobHash, federation::BlobHead> blob_heads(
      const std::vector<BlobHash>& hashes) const override {
    std::map<BlobHash, federation::BlobHead> out;
    for_blob_keys(hashes, [&](const std::vector<BlobHash>& keys) {
      // INDEXED BY makes the prepare fail when federation_blobs_head is missing or cannot serve
      // this query, instead of falling back to another plan, so dropping or reshaping that index
      // breaks this read. The text varies with the chunk's size, hence the uncached prepare.
      const std::string sql =
          "SELECT sha256, storage_kind, crypto_tier, cohort_scope, size_bytes FROM "
          "federation_blobs INDEXED BY federation_blobs_head WHERE sha256 IN (" + placeholders(1, keys.size()) + ")";
      backend_->read_operation("blob_head: ", [&](Connection& connection) {
        Statement select = connection.prepare_uncached(sql);
        for (std::size_t i = 0; i < keys.size(); ++i) select.bind_blob(static_cast<int>(i) + 1, keys[i]);
        while (select.step()) {
          const RowReader reader(select);
          const std::string tier_word = reader.text("crypto_tier");
          const std::optional<federation::CryptoTier> tier = federation::parse_crypto_tier(tier_word);
          // One row with an unreadable tier fails the whole read, not just that blob.
          if (!tier) throw store::blob::blob_head_unknown_tier(tier_word);
          // A negative size is reported as 0 below; cast directly, -1 would become
          // 18446744073709551615.
          const std::int64_t size = reader.int64("size_bytes");
          out.emplace(blob_key(select.column_blob(0)),
                      federation::BlobHead{reader.text("storage_kind"), *tier,
                                           reader.text("cohort_scope"),
                                           static_cast<std::uint64_t>(size < 0 ? 0 : size)});
        }
      });
    });
    return out;
  }

  // The recipient takes ?1, so the hashes start at ?2 and keys[i] is bound at i + 2. A full chunk
  // thus binds 501 parameters.
  std::map<BlobHash, federation::WrappedDek> at_rest_grants(
      const std::vector<BlobHash>& hashes, std::string_view recipient) const override {
    std::map<BlobHash, federation::WrappedDek> out;
    for_blob_keys(hashes, [&](const std::vector<BlobHash>& keys) {
      const std::string sql =
          "SELECT at_rest_sha256, wrap_algorithm, wrapped_dek FROM federation_blob_key_grants "
          "WHERE recipient_key_id = ?1 AND at_rest_sha256 IN (" + placeholders(2, keys.size()) +
          ")";
      backend_->read_operation("get_at_rest_grant: ", [&](Connection& connection) {
        Statement select = connection.prepare_uncached(sql);
        select.bind(1, recipient);
        for (std::size_t i = 0; i < keys.size(); ++i) select.bind_blob(static_cast<int>(i) + 2, keys[i]);
        while (select.step()) {
          const RowReader reader(select);
          out.emplace(blob_key(select.column_blob(0)),
                      federation::WrappedDek{reader.text("wrap_algorithm"),
                                             reader.text("wrapped_dek")});
        }
      });
    });
    return out;
  }

  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
  delivery_receipts(const std::vector<std::string>& stream_ids) const override {
    // The read over many streams belongs to SqliteStreamReceipts, so a receipts store of another
    // type is served by the base class.
    const auto store = std::dynamic_pointer_cast<const SqliteStreamReceipts>(receipts_);
    if (!store) return OneByOnePageReads::delivery_receipts(stream_ids);
    return store->list_stored_delivery_receipts_among(stream_ids);
  }

  std::map<BlobHash, federation::BlobBody> blobs(const std::vector<BlobHash>& hashes) const override {
    std::map<BlobHash, federation::BlobBody> out;
    for_blob_keys(hashes, [&](const std::vector<BlobHash>& keys) {
      // merge moves the map nodes, so the bodies are not copied; a hash already present keeps its
      // first body.
      out.merge(read_blobs_unstamped(*backend_, keys));
    });
    return out;
  }
  // blobs does not call the access recorder itself, so a caller that wants the reads recorded must
  // also call record_accesses.
  bool records_accesses() const override { return true; }
  void record_accesses(const std::vector<BlobHash>& hashes) const override {
    // No transaction opened here spans the chunks.
    for_blob_keys(hashes, [&](const std::vector<BlobHash>& keys) {
      record_blob_accesses_once(*backend_, keys);
    });
  }

 private:
  // The statement passed in must take the key array as ?1 and return a page_key column beside the
  // attestation's own columns. Rows are appended as they arrive, so each key's list keeps the
  // statement's order, newest asserted_at first.
  Rows keyed_rows(std::string_view prefix, std::string_view sql,
                  const std::vector<std::string>& keys) const {
    Rows out;
    if (keys.empty()) return out;
    // Creates an empty list for every asked key, so a key without rows can be told from one that
    // was never asked.
    for (const std::string& key : keys) out[key];
    // A repeated key would come out of json_each twice, and the join would then list its rows
    // twice.
    const std::vector<std::string> asked = unique_keys(keys);
    backend_->read_operation(prefix, [&](Connection& connection) {
      Statement select = prepare_with_parameters(connection, sql, 1);
      select.bind(1, key_array(asked));
      while (select.step()) {
        out[RowReader(select).text("page_key")].push_back(decode_attestation_row(select));
      }
    });
    return out;
  }

  // Copies only when the column holds exactly as many bytes as a BlobHash, so a longer value
  // cannot write past the array.
  static BlobHash blob_key(const std::vector<std::uint8_t>& bytes) {
    BlobHash key{};
    if (bytes.size() == key.size()) std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }

  // Calls `read` on consecutive slices: 1201 hashes give slices of 500, 500 and 201. With no
  // hashes it never calls `read`, so the callers return without running a statement. Duplicates
  // are passed on as they are.
  template <typename F>
  static void for_blob_keys(const std::vector<BlobHash>& hashes, F&& read) {
    for (std::size_t at = 0; at < hashes.size(); at += kBlobKeysPerRead) {
      const std::size_t end = std::min(hashes.size(), at + kBlobKeysPerRead);
      read(std::vector<BlobHash>(hashes.begin() + static_cast<std::ptrdiff_t>(at),
                                 hashes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }

  // Shared ownership keeps the backend alive as long as these reads exist.
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

// The constructor dereferences `backend` at once, so it must not be null.
std::unique_ptr<PageReads> make_page_reads(const std::shared_ptr<SqliteBackend>& backend) {
  return std::make_unique<SqlitePageReads>(backend);
}

}  // namespace fenra::store::sqlite
