#pragma once

// The wording of a failed insert of a directory row: a foreign-key failure names what the row
// points at and is the caller's (invalid argument); anything else, a repeated key among them, is
// the store's (backend). `label` names the row kind ("identity_occurrence_revocation", ...).

#include <exception>
#include <string>
#include <string_view>

#include "fenra/records/federation_error.hpp"

namespace fenra::store::sqlite {

[[noreturn]] inline void map_insert_error(std::string_view label, const std::exception& error) {
  const std::string text = error.what();
  if (text.find("FOREIGN KEY") != std::string::npos) {
    throw records::FederationError::invalid_argument("FK constraint violated on " +
                                                     std::string(label) + " insert: " + text);
  }
  throw records::FederationError::backend("insert " + std::string(label) + ": " + text);
}

}  // namespace fenra::store::sqlite
