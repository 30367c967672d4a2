// SqliteDirectory: the attestation log, one select per page on a reader, then the quarantine
// step, whose marker reads are operations of their own.

#include "fenra/federation/quarantine/attestation_log.hpp"

#include <string>
#include <vector>

#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite {

records::AttestationLogPage SqliteDirectory::list_attestation_log(
    std::optional<std::string_view> subject_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit) const {
  federation::quarantine::check_attestation_log_limit(limit);
  federation::quarantine::check_attestation_log_cursor(cursor);
  const std::optional<std::string> subject =
      subject_key_id ? std::optional<std::string>(*subject_key_id) : std::nullopt;
  std::vector<records::Attestation> selected =
      backend_->run_reader_task([&](Connection& connection) {
        return select_attestation_log(connection, subject, cursor, limit);
      });
  return federation::quarantine::serve_attestation_log_page(*this, std::move(selected), limit,
                                                            base::Instant::now());
}

}  // namespace fenra::store::sqlite
