/*
 * Sorts a connection string into a store form and builds the errors for an engine that fails to
 * open. recognize_dsn judges the text alone and opens nothing; a string of no known form gives
 * nullopt.
 */
#include "fenra/store/common/connection_string.hpp"

#include <utility>

namespace fenra::store {

// ---- errors -----------------------------------------------------------------------------------

EngineOpenError EngineOpenError::store(const StoreError& error) {
  EngineOpenError out(Kind::kStore, "store: " + std::string(error.what()));
  out.store_error_.emplace(error);
  return out;
}

EngineOpenError EngineOpenError::unrecognized_dsn(std::string dsn) {
  // The message has to be built before `dsn` is moved from on the way into the error.
  EngineOpenError out(Kind::kUnrecognizedDsn, "unrecognized DSN scheme: " + dsn +
                                                  " (expected postgresql:// or sqlite:///...)");
  out.dsn_ = std::move(dsn);
  return out;
}

EngineOpenError EngineOpenError::feature_missing(std::string dsn, std::string feature) {
  // The text leaves the connection string out: a PostgreSQL string may carry a password.
  EngineOpenError out(Kind::kFeatureMissing, "the connection string needs the \"" + feature +
                                                 "\" backend, which this build does not contain");
  out.dsn_ = std::move(dsn);
  out.feature_ = std::move(feature);
  return out;
}

// The exception pointer keeps the signer's original type for rethrowing; its text is passed
// separately because a pointer cannot be read without rethrowing.
EngineOpenError EngineOpenError::local_signer(std::exception_ptr signer_error,
                                              std::string_view signer_text) {
  EngineOpenError out(Kind::kLocalSigner, "local signer: " + std::string(signer_text));
  out.signer_error_ = std::move(signer_error);
  return out;
}

// ---- connection string ------------------------------------------------------------------------

std::optional<RecognizedDsn> recognize_dsn(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
    return RecognizedDsn{DsnForm::kPostgres, {}};
  }
  if (dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:") {
    return RecognizedDsn{DsnForm::kSqliteMemory, {}};
  }
  if (dsn.starts_with("sqlite:///"))
    return RecognizedDsn{DsnForm::kSqliteFile, std::string(dsn.substr(10))};
  if (dsn.starts_with("sqlite://"))
    return RecognizedDsn{DsnForm::kSqliteFile, std::string(dsn.substr(9))};
  return std::nullopt;
}

}  // namespace fenra::store
