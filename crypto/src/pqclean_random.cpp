#include "pqclean_random.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstddef>
#include <cstring>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto::detail {
namespace {

// Per-thread state of the draws; PQClean runs on the calling thread.
struct DrawState {
  bool armed = false;
  const std::uint8_t* seed = nullptr;
  std::size_t seed_left = 0;
  bool overdrawn = false;
  std::exception_ptr failure;  // first failure of an unarmed draw
};

thread_local DrawState t_draw;

}  // namespace

PqcleanDraw::PqcleanDraw() noexcept { t_draw.failure = nullptr; }

PqcleanDraw::~PqcleanDraw() { t_draw.failure = nullptr; }

void PqcleanDraw::finish() {
  if (std::exception_ptr failure = std::exchange(t_draw.failure, nullptr)) {
    std::rethrow_exception(failure);
  }
}

SeededDraw::SeededDraw(std::span<const std::uint8_t> seed) noexcept {
  t_draw.armed = true;
  t_draw.seed = seed.data();
  t_draw.seed_left = seed.size();
  t_draw.overdrawn = false;
}

SeededDraw::~SeededDraw() {
  t_draw.armed = false;
  t_draw.seed = nullptr;
  t_draw.seed_left = 0;
  t_draw.overdrawn = false;
}

void SeededDraw::finish(const char* scheme) {
  const bool exact = !t_draw.overdrawn && t_draw.seed_left == 0;
  t_draw.armed = false;
  if (!exact) {
    throw CryptoError::key_generation_failed(
        fmt::format("{} key generation did not draw exactly its seed", scheme));
  }
}

}  // namespace fenra::crypto::detail

// Called by PQClean from C; must not let an exception escape.
extern "C" int fenra_pqclean_randombytes(std::uint8_t* out, std::size_t n) {
  using fenra::crypto::detail::t_draw;
  if (t_draw.armed) {
    if (t_draw.overdrawn || n > t_draw.seed_left) {
      // Fail closed: once a request does not fit, every later one fails too, and the whole
      // operation is rejected by SeededDraw::finish.
      t_draw.overdrawn = true;
      sodium_memzero(out, n);
      return -1;
    }
    std::memcpy(out, t_draw.seed, n);
    t_draw.seed += n;
    t_draw.seed_left -= n;
    return 0;
  }
  try {
    fenra::crypto::fill_random({out, n});
    return 0;
  } catch (...) {
    if (!t_draw.failure) t_draw.failure = std::current_exception();
    sodium_memzero(out, n);
    return -1;
  }
}
