#pragma once

// The signing algorithms that error texts and key records name. The numeric values are the
// algorithms' wire identifiers; name() is the variant name exactly as texts embed it.

#include <cstdint>
#include <string_view>

namespace fenra::crypto {

enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256 = 1, Ed25519, EcdsaP384 };

enum class PqcAlgorithm : std::uint8_t {
  MlDsa44 = 1,
  MlDsa65,
  MlDsa87,
  // 4 to 9 are not assigned.
  SlhDsaSha2_128s = 10,
  SlhDsaSha2_256s,
};

constexpr std::string_view name(ClassicalAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case ClassicalAlgorithm::EcdsaP256:
      return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519:
      return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384:
      return "EcdsaP384";
  }
  return "?";
}

constexpr std::string_view name(PqcAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case PqcAlgorithm::MlDsa44:
      return "MlDsa44";
    case PqcAlgorithm::MlDsa65:
      return "MlDsa65";
    case PqcAlgorithm::MlDsa87:
      return "MlDsa87";
    case PqcAlgorithm::SlhDsaSha2_128s:
      return "SlhDsaSha2_128s";
    case PqcAlgorithm::SlhDsaSha2_256s:
      return "SlhDsaSha2_256s";
  }
  return "?";
}

}  // namespace fenra::crypto
