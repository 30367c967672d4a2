// A value that depends on the address of every export, so that a linker building this library
// into a larger module keeps them all. Its value means nothing.

#include <cstdint>

#include "fenra/verify_ffi/fenra_verify.h"

namespace {

template <typename F>
std::uint64_t address(F* fn) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(fn));
}

}  // namespace

extern "C" uint64_t fenra_verify_ffi_link_anchor(void) {
  return address(&fenra_verify_free) ^ address(&fenra_verify_free_string) ^
         address(&fenra_verify_version) ^ address(&fenra_verify_test_anchor_compiled_in) ^
         address(&fenra_verify_set_log_callback) ^ address(&fenra_verify_init) ^
         address(&fenra_verify_destroy) ^ address(&fenra_verify_get_diagnostics) ^
         address(&fenra_verify_generate_key) ^ address(&fenra_verify_import_key) ^
         address(&fenra_verify_delete_key) ^ address(&fenra_verify_has_key) ^
         address(&fenra_verify_get_ed25519_public_key) ^ address(&fenra_verify_get_public_key) ^
         address(&fenra_verify_sign) ^ address(&fenra_verify_sign_ed25519) ^
         address(&fenra_verify_has_named_key) ^ address(&fenra_verify_get_named_key_public) ^
         address(&fenra_verify_delete_named_key) ^ address(&fenra_verify_list_named_keys) ^
         address(&fenra_verify_kex_initiate_classical) ^
         address(&fenra_verify_kex_initiate_hybrid) ^ address(&fenra_verify_kex_respond_classical) ^
         address(&fenra_verify_kex_respond_hybrid_with_public) ^
         address(&fenra_verify_create_federation_identity);
}
