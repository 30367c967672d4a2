# fenra_pqclean_library(TARGET RENAME_HEADER <header>)
# Builds the pinned PQClean sources laid out by scripts/setup under third_party/pqclean (clean
# variants of ML-DSA-65 and ML-KEM-768 plus the shared Keccak code) into one private static
# object library whose objects the crypto library takes in (so that PQClean's call back into
# our randombytes resolves inside one archive, whatever the link order). Every PQClean file is compiled with <header> force-included so that its bare
# Keccak names and `randombytes` become fenra_pqclean_* names, with hidden visibility and
# without warnings (third-party code). Users include "crypto_sign/ml-dsa-65/clean/api.h" and
# "crypto_kem/ml-kem-768/clean/api.h" and provide fenra_pqclean_randombytes.
function(fenra_pqclean_library target)
  cmake_parse_arguments(ARG "" "RENAME_HEADER" "" ${ARGN})
  set(pq ${FENRA_THIRD_PARTY}/pqclean)
  if(NOT EXISTS ${pq}/common/fips202.c)
    message(FATAL_ERROR "PQClean sources missing under ${pq}: run scripts/setup")
  endif()

  # Every function the shared Keccak header declares must be renamed; a newer pin that adds
  # one would otherwise export a bare name.
  file(STRINGS ${pq}/common/fips202.h declared REGEX "^void [a-z0-9_]+\\(")
  file(READ ${ARG_RENAME_HEADER} renames)
  foreach(line ${declared})
    string(REGEX REPLACE "^void ([a-z0-9_]+)\\(.*" "\\1" fn "${line}")
    if(NOT renames MATCHES "#define ${fn} fenra_pqclean_${fn}\n")
      message(FATAL_ERROR "${ARG_RENAME_HEADER} does not rename PQClean's ${fn}")
    endif()
  endforeach()

  file(GLOB mldsa ${pq}/crypto_sign/ml-dsa-65/clean/*.c)
  file(GLOB mlkem ${pq}/crypto_kem/ml-kem-768/clean/*.c)
  add_library(${target} OBJECT ${pq}/common/fips202.c ${mldsa} ${mlkem})
  target_include_directories(${target} PRIVATE ${pq}/common)
  target_include_directories(${target} SYSTEM INTERFACE ${pq})
  target_compile_options(${target} PRIVATE -w -include ${ARG_RENAME_HEADER})
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden)
endfunction()
