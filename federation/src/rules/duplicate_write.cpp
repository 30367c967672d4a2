/*
 * Tells whether a failed write counts as a duplicate: each Conflict error does, and a Backend
 * error does when its detail holds one of the databases' unique-violation phrases.
 */
#include "fenra/federation/rules/duplicate_write.hpp"

#include <string>
#include <string_view>

namespace fenra::federation::rules {

bool is_duplicate_write(const records::FederationError& error) noexcept {
  using Kind = records::FederationError::Kind;
  if (error.kind() == Kind::Conflict) return true;
  if (error.kind() != Kind::Backend) return false;
  const std::string& text = error.detail();
  for (std::string_view marker : {"UNIQUE constraint", "duplicate key", "SQLSTATE 23505"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace fenra::federation::rules
