// SqliteDirectory: the consent revocation listing. The store's statement narrows the
// attestations to the candidates (its LIKE ignores case, so it takes more than the rule); the
// shared rule decides, applies the lower bound as instants (the stored texts need not share one
// offset form) and orders newest first.

#include "fenra/federation/rules/consent_revocations.hpp"

#include <vector>

#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite {

std::vector<records::Attestation> SqliteDirectory::list_consent_revocations(
    const std::optional<base::Instant>& since) const {
  std::vector<records::Attestation> rows = backend_->read_operation(
      "list_consent_revocations: ",
      [&](Connection& connection) { return select_consent_revocations(connection, std::nullopt); });
  federation::rules::keep_consent_revocations(rows, since);
  return rows;
}

}  // namespace fenra::store::sqlite
