# System libraries (Debian packages installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(PostgreSQL REQUIRED)
if(FENRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(FENRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The embedded store's database engine.
find_package(SQLite3 REQUIRED)

# Buffer-to-buffer compression of the mesh stack's resource data.
find_package(BZip2 REQUIRED)
