#pragma once

// The wording of a failed insert of a directory row: a foreign-key failure names what the row
// points at and is the caller's (invalid argument); anything else, a repeated key among them, is
// the store's (backend). `label` names the row kind ("identity_occurrence_revocation", ...).

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

[[noreturn]] inline void map_insert_error(std::string_view label, const PgError& error) {
  std::string text = error.what();
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("foreign key") != std::string::npos) {
    throw records::FederationError::invalid_argument("FK constraint violated on " +
                                                     std::string(label) + " insert: " + text);
  }
  throw records::FederationError::backend("insert " + std::string(label) + ": " + text);
}

}  // namespace fenra::store::postgres
