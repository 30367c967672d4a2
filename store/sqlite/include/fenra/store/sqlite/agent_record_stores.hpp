#pragma once

// The agent record stores over a SQLite backend: service correlations
// (fenra/store/correlations.hpp), creation ceremonies and deferral reports
// (fenra/store/agent_records.hpp).

#include <memory>

namespace fenra::store::correlations {
class CorrelationStore;
}  // namespace fenra::store::correlations

namespace fenra::store::agent_records {
class CeremonyStore;
class DeferralStore;
}  // namespace fenra::store::agent_records

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<correlations::CorrelationStore> make_correlation_store(
    std::shared_ptr<SqliteBackend> backend);
std::unique_ptr<agent_records::CeremonyStore> make_ceremony_store(
    std::shared_ptr<SqliteBackend> backend);
std::unique_ptr<agent_records::DeferralStore> make_deferral_store(
    std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
