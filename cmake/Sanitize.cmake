# FENRA_SANITIZE builds every target, libraries and tests alike, under GCC's or clang's runtime
# checkers, in a build folder of its own (scripts/sanitize configures one):
#   address  AddressSanitizer with UndefinedBehaviorSanitizer; undefined behaviour stops the
#            program like a memory error, so a test cannot pass over one
#   thread   ThreadSanitizer
# -O1 keeps the runs fast while the reports still point at the right lines; the frame pointer
# gives the reports whole stacks. At -O1 the error variants' visitation tables stay out of line,
# and their long names fill the debug strings (some 90 MB in one object, 12 GB for the readers'
# build): -gz keeps the debug sections compressed, in objects and binaries alike (a tenth of
# the size), and the runtime's symbolizer reads them as they are.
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
  add_compile_options(${FENRA_SANITIZE_FLAGS} -fno-omit-frame-pointer -gz)
  add_link_options(${FENRA_SANITIZE_FLAGS} -gz)
endif()
