#pragma once

// What a connection string names, and the failure of opening a store from one. Every store and
// the engine read connection strings by this one rule, so a string cannot name one backend to
// the engine and another to the store it opens.
//
// Threads: plain values and a pure function.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

// A failure of opening a store from its connection string; what() is the display text.
class EngineOpenError : public base::Error {
 public:
  enum class Kind {
    kStore,            // "store: {store error}"
    kUnrecognizedDsn,  // "unrecognized DSN scheme: {dsn} (expected postgresql:// or sqlite:///...)"
    kFeatureMissing,   // the connection string names a backend this build does not contain
    kLocalSigner,      // "local signer: {signer error}"
  };

  static EngineOpenError store(const StoreError& error);
  static EngineOpenError unrecognized_dsn(std::string dsn);
  static EngineOpenError feature_missing(std::string dsn, std::string feature);
  // The node's local signer could not be built; `signer_error` is the signer's own error, kept
  // whole for callers that answer it in its own terms, `signer_text` its display text.
  static EngineOpenError local_signer(std::exception_ptr signer_error, std::string_view signer_text);

  Kind kind() const noexcept { return kind_; }
  // The connection string (kUnrecognizedDsn, kFeatureMissing); empty for kStore.
  const std::string& dsn() const noexcept { return dsn_; }
  // The build feature that would carry the backend (kFeatureMissing); empty otherwise.
  const std::string& feature() const noexcept { return feature_; }
  // The store error's kind and message (kStore only).
  const std::optional<StoreError>& store_error() const noexcept { return store_error_; }
  // The signer's own error (kLocalSigner only); null otherwise.
  const std::exception_ptr& signer_error() const noexcept { return signer_error_; }

 private:
  EngineOpenError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

  Kind kind_;
  std::string dsn_;
  std::string feature_;
  std::optional<StoreError> store_error_;
  std::exception_ptr signer_error_;
};

// What a connection string names, by the first rule that matches (byte for byte, case-sensitive):
// "postgresql://" or "postgres://" prefix; exactly "sqlite::memory:", "sqlite://:memory:" or
// "sqlite:///:memory:"; "sqlite:///" prefix (the path is the rest, so a fourth slash makes it
// absolute); "sqlite://" prefix (the path is the rest). Anything else names nothing.
enum class DsnForm { kPostgres, kSqliteMemory, kSqliteFile };
struct RecognizedDsn {
  DsnForm form;
  std::string path;  // the SQLite file path (kSqliteFile); empty otherwise
};
std::optional<RecognizedDsn> recognize_dsn(std::string_view dsn);

}  // namespace fenra::store
