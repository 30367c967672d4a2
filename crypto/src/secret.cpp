/*
 * Zeroes memory through libsodium's sodium_memzero, which the compiler may not drop as a dead
 * store.
 */
#include "fenra/crypto/secret.hpp"

#include <sodium.h>

namespace fenra::crypto {

void secure_wipe(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

}  // namespace fenra::crypto
