# Embeds the migration scripts of a relational store into its library as a generated source:
# one {version, name, script} entry per file, ascending by version.
#  - SQLite: store/sqlite/migrations/V<version, three digits or more>__<name>.sql (see its README.md);
#  - PostgreSQL: store/postgres/migrations/V<version, three digits or more>__<name>.sql (see its README.md).
#
# This file has two roles:
#  - included from the top-level CMakeLists.txt: defines fenra_embed_migrations(TARGET BACKEND
#    DIR), which globs the store's scripts and adds a build step that regenerates its table
#    whenever a script, the version list or this file changes;
#  - run as `cmake -P EmbedMigrations.cmake` by that build step (BACKEND, MIGRATIONS_DIR, OUTPUT
#    set): writes the table, refusing a file whose version or name is not in versions.tsv, or a
#    repeated version.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(FENRA_EMBED_MIGRATIONS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(fenra_embed_migrations target backend migrations_dir)
    if(NOT EXISTS ${migrations_dir}/versions.tsv)
      message(FATAL_ERROR "fenra_embed_migrations: ${migrations_dir}/versions.tsv is missing")
    endif()
    file(GLOB migration_files CONFIGURE_DEPENDS ${migrations_dir}/V*__*.sql)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${backend}_migrations_embedded.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DBACKEND=${backend} -DMIGRATIONS_DIR=${migrations_dir}
              -DOUTPUT=${out} -P ${FENRA_EMBED_MIGRATIONS_SCRIPT}
      DEPENDS ${migration_files} ${migrations_dir}/versions.tsv ${FENRA_EMBED_MIGRATIONS_SCRIPT}
      COMMENT "Embedding ${backend} migrations"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endfunction()
  return()
endif()

# ---- script mode ------------------------------------------------------------------------------

cmake_minimum_required(VERSION 3.25)

if(NOT MIGRATIONS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed.cmake: MIGRATIONS_DIR and OUTPUT are required")
endif()
if(NOT BACKEND)
  set(BACKEND sqlite)
endif()
# Per store: how its file names write the version, and how its messages name it.
# Both stores name their scripts alike: V<version>__<name>.sql, the version three digits or more.
set(_file_pattern "^V([0-9][0-9][0-9]+)__([a-z0-9_]+)\\.sql$")
set(_file_form "V<version of three or more digits>__<name>.sql")
if(BACKEND STREQUAL "sqlite")
  set(_label "SQLite")
elseif(BACKEND STREQUAL "postgres")
  set(_label "PostgreSQL")
else()
  message(FATAL_ERROR "embed.cmake: unknown BACKEND '${BACKEND}'")
endif()

# The listed versions, as "<version>=<name>" items.
file(STRINGS ${MIGRATIONS_DIR}/versions.tsv _lines ENCODING UTF-8)
set(_listed "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([0-9]+)\t([a-z0-9_]+)$")
    list(APPEND _listed "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  elseif(NOT _line MATCHES "^#" AND NOT _line STREQUAL "")
    message(FATAL_ERROR "versions.tsv: malformed line '${_line}'")
  endif()
endforeach()

file(GLOB _files RELATIVE ${MIGRATIONS_DIR} ${MIGRATIONS_DIR}/V*__*.sql)
list(SORT _files COMPARE NATURAL)

set(_seen "")
set(_scripts "")
set(_entries "")
set(_index 0)
foreach(_file IN LISTS _files)
  if(NOT _file MATCHES "${_file_pattern}")
    message(FATAL_ERROR "${_label} migration '${_file}': the name must read ${_file_form}")
  endif()
  # Plain decimal from here on: "004" must not reach C++ as an octal literal.
  set(_file_version ${CMAKE_MATCH_1})
  set(_name ${CMAKE_MATCH_2})
  math(EXPR _version "${_file_version}")
  if(_version EQUAL 0)
    message(FATAL_ERROR "${_label} migration '${_file}': version 0 is not a version")
  endif()
  if(NOT "${_version}=${_name}" IN_LIST _listed)
    message(FATAL_ERROR "${_label} migration '${_file}': V${_file_version}__${_name} is not in versions.tsv")
  endif()
  if(_version IN_LIST _seen)
    message(FATAL_ERROR "${_label} migration '${_file}': version ${_version} appears twice")
  endif()
  list(APPEND _seen ${_version})

  # Every byte as \xHH, in lines of 32 bytes; adjacent literals concatenate, and an escape
  # always ends at the next backslash or quote, so no byte is read as part of another.
  file(READ ${MIGRATIONS_DIR}/${_file} _hex HEX)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _size "${_hex_len} / 2")
  string(REPEAT "[0-9a-f]" 64 _line_of_hex)
  string(REGEX REPLACE "(${_line_of_hex})" "\\1|" _hex "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
  string(REPLACE "|" "\"\n    \"" _escaped "${_escaped}")
  string(APPEND _scripts "constexpr char kScript${_index}[] =\n    \"${_escaped}\";\n")
  string(APPEND _entries
         "    {${_version}, \"${_name}\", std::string_view(kScript${_index}, ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

if(_index EQUAL 0)
  set(_body "std::span<const EmbeddedMigration> embedded_migrations() { return {}; }\n")
else()
  string(CONCAT _body "namespace {\n\n" "${_scripts}" "\n"
         "constexpr EmbeddedMigration kMigrations[] = {\n" "${_entries}" "};\n\n"
         "}  // namespace\n\n"
         "std::span<const EmbeddedMigration> embedded_migrations() { return kMigrations; }\n")
endif()

string(CONCAT _content
       "// Generated by cmake/EmbedMigrations.cmake from store/${BACKEND}/migrations. Do not edit.\n\n"
       "#include <span>\n#include <string_view>\n\n#include \"fenra/store/${BACKEND}/migrate.hpp\"\n\n"
       "namespace fenra::store::${BACKEND} {\n\n" "${_body}" "\n"
       "}  // namespace fenra::store::${BACKEND}\n")
file(WRITE ${OUTPUT} "${_content}")
