#pragma once

// The random source behind PQClean's `randombytes` (renamed fenra_pqclean_randombytes).
//
// PQClean ignores randombytes' return value, so a failure cannot stop it: it would go on with
// whatever the buffer holds. Callers therefore bracket every PQClean call that draws with a
// PqcleanDraw and call finish() afterwards, which throws if any draw failed; the output of
// such a call is discarded.
//
// Two modes, per thread:
// - unarmed (the default): draws come from fill_random (health-gated OS source);
// - armed by a SeededDraw: draws are served from the given bytes, in order, each byte exactly
//   once; any request beyond them, or a draw left unfinished, fails closed. This is how
//   derivations from a seed run PQClean's randomised key generation deterministically.

#include <cstdint>
#include <exception>
#include <span>

namespace fenra::crypto::detail {

class PqcleanDraw {
 public:
  PqcleanDraw() noexcept;
  ~PqcleanDraw();
  PqcleanDraw(const PqcleanDraw&) = delete;
  PqcleanDraw& operator=(const PqcleanDraw&) = delete;

  // Rethrows the first failure of a draw since construction (CryptoError from fill_random).
  void finish();
};

class SeededDraw {
 public:
  // `seed` must outlive this object; it is read, never copied.
  explicit SeededDraw(std::span<const std::uint8_t> seed) noexcept;
  ~SeededDraw();
  SeededDraw(const SeededDraw&) = delete;
  SeededDraw& operator=(const SeededDraw&) = delete;

  // Throws CryptoError::KeyGenerationFailed unless every seed byte was consumed by requests
  // that fit, and nothing more was asked for.
  void finish(const char* scheme);
};

}  // namespace fenra::crypto::detail
