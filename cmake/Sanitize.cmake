# FENRA_SANITIZE builds every target, libraries and tests alike, under GCC's or clang's runtime
# checkers, in a build folder of its own (scripts/sanitize configures one):
#   address  AddressSanitizer with UndefinedBehaviorSanitizer; undefined behaviour stops the
#            program like a memory error, so a test cannot pass over one
#   thread   ThreadSanitizer
# -O1 keeps the runs fast while the reports still point at the right lines; the frame pointer
# gives the reports whole stacks.
set(FENRA_SANITIZE "" CACHE STRING "Runtime checks to build with: address (ASan + UBSan) or thread (TSan)")
set_property(CACHE FENRA_SANITIZE PROPERTY STRINGS "" address thread)

if(FENRA_SANITIZE STREQUAL "address")
  set(FENRA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(FENRA_SANITIZE STREQUAL "thread")
  set(FENRA_SANITIZE_FLAGS -fsanitize=thread)
elseif(NOT FENRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FENRA_SANITIZE is address or thread, not '${FENRA_SANITIZE}'")
endif()

if(FENRA_SANITIZE_FLAGS)
  add_compile_options(${FENRA_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${FENRA_SANITIZE_FLAGS})
endif()
