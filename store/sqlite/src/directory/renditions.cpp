// SqliteDirectory: the rendition index read (which derived renditions exist for an original
// blob), one statement on a reader. The rows are written by the attestation writes
// (sql/renditions.hpp).

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/federation/rules/renditions.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "sql/renditions.hpp"

namespace fenra::store::sqlite {

std::vector<records::Rendition> SqliteDirectory::list_derived_hex(
    std::string_view original_sha256_hex) const {
  const std::vector<std::uint8_t> original =
      federation::rules::decode_sha256_hex(original_sha256_hex);
  return backend_->read_operation("list_derived_hex: ", [&](Connection& connection) {
    return select_renditions_of(connection, original);
  });
}

}  // namespace fenra::store::sqlite
