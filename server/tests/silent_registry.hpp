#pragma once

// A transport side of scoped addressing that accepts every address and listens on none: for the
// tests of what goes into the scope address table rather than what the mesh does with it.

#include <optional>
#include <string>

#include "fenra/edge/rooms/scope_lifecycle.hpp"

namespace fenra::server::test_scope {

class SilentRegistry final : public edge::ScopedDestinationRegistry {
 public:
  std::optional<std::string> register_scoped_destination(const edge::DestinationHash&,
                                                         const records::CohortScope&) override {
    return std::nullopt;
  }
  std::optional<std::string> retire_scoped_destination(const edge::DestinationHash&,
                                                       const records::CohortScope&) override {
    return std::nullopt;
  }
};

}  // namespace fenra::server::test_scope
