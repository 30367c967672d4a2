// PostgresDirectory: the attestation log, one query per page on a pooled client, then the
// quarantine step, whose marker reads take clients of their own.

#include "fenra/federation/quarantine/attestation_log.hpp"

#include <string>
#include <vector>

#include "directory/joined_columns.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

records::AttestationLogPage PostgresDirectory::list_attestation_log(
    std::optional<std::string_view> subject_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit) const {
  federation::quarantine::check_attestation_log_limit(limit);
  std::vector<records::Attestation> selected;
  {
    PgPool::Client client = take_client(*backend_);
    federation::quarantine::check_attestation_log_cursor(cursor);
    // Only fixed texts and placeholder numbers enter the SQL; every value is bound.
    std::vector<PgParam> params;
    std::string from = "fenralens.federation_attestations fa";
    std::string conditions = "fa.tier = 'federation'";
    if (subject_key_id) {
      params.emplace_back(std::string(*subject_key_id));
      from =
          "fenralens.attestation_subjects s JOIN fenralens.federation_attestations fa ON "
          "fa.attestation_id = s.attestation_id";
      conditions += " AND s.subject_key_id = $" + std::to_string(params.size());
    }
    if (cursor) {
      params.emplace_back(cursor->last_asserted_at);
      params.emplace_back(cursor->last_attestation_id);
      conditions += " AND (fa.asserted_at, fa.attestation_id COLLATE \"C\") < ($" +
                    std::to_string(params.size() - 1) + ", $" + std::to_string(params.size()) + ")";
    }
    params.emplace_back(limit);
    // Ids break ties, and the cursor compares them, in byte order whatever the database's
    // collation, as on SQLite. A DISTINCT select orders only by its own output columns, so the
    // subject's page orders outside it.
    const std::string select = std::string("SELECT ") + (subject_key_id ? "DISTINCT " : "") +
                               std::string(kPrefixedAttestationColumns) + " FROM " + from +
                               " WHERE " + conditions;
    const std::string sql =
        (subject_key_id ? "SELECT * FROM (" + select + ") AS page" : select) +
        " ORDER BY asserted_at DESC, attestation_id COLLATE \"C\" DESC LIMIT $" +
        std::to_string(params.size());
    const PgResult result =
        run_labelled("list_attestation_log", [&] { return client->exec(sql, params); });
    selected = collect_rows(result, decode_attestation_row);
  }
  return federation::quarantine::serve_attestation_log_page(*this, std::move(selected), limit,
                                                            base::Instant::now());
}

}  // namespace fenra::store::postgres
