// The encrypted key-value records on PostgreSQL (fenralens.encrypted_kv): each statement on a
// pooled client in autocommit, every blind and sealed part a bound bytea parameter.

#include <memory>
#include <utility>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/kv.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using kv::Bytes;
using kv::ByteView;
using kv::KvTableError;
using kv::SealedRecord;

constexpr std::string_view kSelectOne =
    "SELECT nonce, value_ct FROM fenralens.encrypted_kv WHERE ns_blind = $1 AND key_blind = $2";
// There is no ON CONFLICT clause here, so a namespace and key pair that is already stored makes
// the statement fail instead of overwriting the record.
constexpr std::string_view kInsert =
    "INSERT INTO fenralens.encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
// The conflict target needs a unique index on (ns_blind, key_blind). On a clash both nonces and
// both ciphertexts are taken from the proposed row together, so a nonce is never left beside a
// ciphertext it did not arrive with.
constexpr std::string_view kUpsert =
    "INSERT INTO fenralens.encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (ns_blind, key_blind) DO UPDATE SET nonce = "
    "EXCLUDED.nonce, value_ct = EXCLUDED.value_ct, key_nonce = EXCLUDED.key_nonce, key_ct = "
    "EXCLUDED.key_ct";
constexpr std::string_view kDelete =
    "DELETE FROM fenralens.encrypted_kv WHERE ns_blind = $1 AND key_blind = $2";
constexpr std::string_view kSelectNs =
    "SELECT key_blind, nonce, value_ct, key_nonce, key_ct FROM fenralens.encrypted_kv WHERE "
    "ns_blind = $1";

// A row that does not decode is a table failure with the decoder's text.
template <typename F>
auto decoded(F&& read) -> decltype(read()) {
  // Columns are read after run() has returned, outside its catch clauses, so this one keeps a
  // base::Error from reaching the callers of get() and list().
  try {
    return read();
  } catch (const base::Error& e) {
    throw KvTableError(e.what());
  }
}

class PostgresKvTable final : public kv::KvTable {
 public:
  explicit PostgresKvTable(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  std::optional<std::pair<Bytes, Bytes>> get(ByteView ns_blind,
                                             ByteView key_blind) const override {
    const PgResult result =
        run(kSelectOne, {PgParam::bytes(ns_blind), PgParam::bytes(key_blind)});
    // No row means the key is absent, which is an answer and not an error.
    if (result.rows() == 0) return std::nullopt;
    return decoded([&] {
      return std::pair<Bytes, Bytes>{result.bytes(0, "nonce"), result.bytes(0, "value_ct")};
    });
  }

  void put(ByteView ns_blind, const SealedRecord& record, bool replace) const override {
    // Both statements number their six parameters alike, so one list serves either.
    run(replace ? kUpsert : kInsert,
        {PgParam::bytes(ns_blind), PgParam::bytes(record.key_blind), PgParam::bytes(record.nonce),
         PgParam::bytes(record.value_ct), PgParam::bytes(record.key_nonce),
         PgParam::bytes(record.key_ct)});
  }

  void remove(ByteView ns_blind, ByteView key_blind) const override {
    // The affected count is dropped, so removing a key that is not stored succeeds silently.
    run(kDelete, {PgParam::bytes(ns_blind), PgParam::bytes(key_blind)});
  }

  std::vector<SealedRecord> list(ByteView ns_blind) const override {
    const PgResult result = run(kSelectNs, {PgParam::bytes(ns_blind)});
    return decoded([&] {
      std::vector<SealedRecord> out;
      for (int row = 0; row < result.rows(); ++row) {
        // The braces fill SealedRecord by position, so the order of the columns here must follow
        // the order of its members.
        out.push_back({result.bytes(row, "key_blind"), result.bytes(row, "nonce"),
                       result.bytes(row, "value_ct"), result.bytes(row, "key_nonce"),
                       result.bytes(row, "key_ct")});
      }
      return out;
    });
  }

  bool empty() const override {
    // LIMIT 1 lets the server stop at the first row instead of counting the table.
    return run("SELECT 1 FROM fenralens.encrypted_kv LIMIT 1", {}).rows() == 0;
  }

 private:
  PgResult run(std::string_view sql, std::initializer_list<PgParam> params) const {
    // The client is taken inside the try, so a failure to get one becomes a KvTableError just as a
    // failed statement does. It is local to this call, so callers read the result after the client
    // has been given up.
    try {
      PgPool::Client client = backend_->client();
      return client->exec(sql, params);
    } catch (const PgError& e) {
      throw KvTableError(e.what());
    } catch (const StoreError& e) {
      throw KvTableError(e.what());
    }
  }
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

std::shared_ptr<const kv::KvTable> make_kv_table(std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PostgresKvTable>(std::move(backend));
}

}  // namespace fenra::store::postgres
