// A node opening its store for the first time, so that a test can kill it in the middle of the
// genesis install: it opens the store by connection string exactly as a node does (store::open),
// with the test's seed documents and custody root in force, and follows every SQL statement the
// process sends to SQLite or PostgreSQL by standing in front of the two client libraries.
//
//   genesis_open_peer <connection-string> <seed-dir> <pattern> <occurrence>
//       <seed-dir> holds accord_holder_seed.json, canonical_seed.json and custody_root.der.
//       Before the <occurrence>-th statement whose text holds <pattern> runs (occurrence counted
//       from 1), writes "paused <statement>" on stdout and waits for the kill that follows.
//       Occurrence 0 pauses nowhere and writes "sql <statement>" before each one instead.
//       A finished open writes "opened".
//
// Exit status 0 once opened; 1 with the error's text on stderr.

#include <dlfcn.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/store/backend.hpp"

namespace {

std::string g_pattern;
long g_occurrence = 0;
std::atomic<long> g_seen{0};
std::mutex g_out;

// Called before each statement the process sends; the pause holds the calling thread, so
// nothing after the statement (its own effect included) happens before the kill.
void before_statement(const char* sql) {
  if (sql == nullptr) return;
  std::string text(sql);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (g_occurrence == 0) {
    const std::lock_guard lock(g_out);
    std::printf("sql %s\n", text.c_str());
    std::fflush(stdout);
    return;
  }
  if (text.find(g_pattern) == std::string::npos) return;
  if (g_seen.fetch_add(1) + 1 != g_occurrence) return;
  {
    const std::lock_guard lock(g_out);
    std::printf("paused %s\n", text.c_str());
    std::fflush(stdout);
  }
  for (;;) ::pause();
}

template <typename F>
F next_definition(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// A statement is counted on its first step only (a query steps once per row).
extern "C" int sqlite3_step(sqlite3_stmt* statement) {
  static const auto real = next_definition<int (*)(sqlite3_stmt*)>("sqlite3_step");
  if (sqlite3_stmt_busy(statement) == 0) before_statement(sqlite3_sql(statement));
  return real(statement);
}

extern "C" int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                            void* argument, char** error) {
  static const auto real =
      next_definition<int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*,
                              char**)>("sqlite3_exec");
  before_statement(sql);
  return real(db, sql, callback, argument, error);
}

extern "C" PGresult* PQexec(PGconn* connection, const char* sql) {
  static const auto real = next_definition<PGresult* (*)(PGconn*, const char*)>("PQexec");
  before_statement(sql);
  return real(connection, sql);
}

extern "C" PGresult* PQexecParams(PGconn* connection, const char* sql, int count,
                                  const Oid* types, const char* const* values, const int* lengths,
                                  const int* formats, int result_format) {
  static const auto real =
      next_definition<PGresult* (*)(PGconn*, const char*, int, const Oid*, const char* const*,
                                    const int*, const int*, int)>("PQexecParams");
  before_statement(sql);
  return real(connection, sql, count, types, values, lengths, formats, result_format);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: genesis_open_peer <connection-string> <seed-dir> <pattern> <occurrence>\n";
    return 1;
  }
  try {
    const std::string dir = argv[2];
    const std::string root = read_file(dir + "/custody_root.der");
    const fenra::federation::accord::ScopedAccordSeed seed(
        read_file(dir + "/accord_holder_seed.json"), read_file(dir + "/canonical_seed.json"),
        std::vector<std::uint8_t>(root.begin(), root.end()));
    g_pattern = argv[3];
    g_occurrence = std::stol(argv[4]);
    const fenra::base::log::Capture quiet;
    const std::shared_ptr<fenra::store::Backend> backend = fenra::store::open(argv[1]);
    std::printf("opened\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
