#pragma once

// The agent record stores over a PostgreSQL backend: service correlations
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

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<correlations::CorrelationStore> make_correlation_store(
    std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<agent_records::CeremonyStore> make_ceremony_store(
    std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<agent_records::DeferralStore> make_deferral_store(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
