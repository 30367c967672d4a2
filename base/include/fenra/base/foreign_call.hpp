#pragma once
// A call into a foreign library that keeps what it allocates to itself: a PKCS#11 module's
// working state never reaches its caller (the interface only writes into the caller's buffers),
// so whatever the module allocates during the call and never frees is the module's leak, not
// this process's. Under the leak checker such allocations are left out of its report; in any
// other build this is the plain call.

#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FENRA_BASE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define FENRA_BASE_LEAK_CHECKED 1
#endif
#endif

namespace fenra::base {

template <class Call>
decltype(auto) foreign_call(Call&& call) {
#if defined(FENRA_BASE_LEAK_CHECKED)
  // Per thread: allocations another thread makes meanwhile are checked as ever.
  struct Unchecked {
    Unchecked() { __lsan_disable(); }
    ~Unchecked() { __lsan_enable(); }
  } unchecked;
#endif
  return std::forward<Call>(call)();
}

}  // namespace fenra::base

#undef FENRA_BASE_LEAK_CHECKED
