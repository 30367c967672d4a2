// A node in a process of its own that writes admitted key grant sets until it is killed, for the
// tests that kill a writer mid-admission (key_grant_killed_test.cpp). It opens the SQLite file
// or the PostgreSQL database it is given (already at the newest schema) and, for k = 0, 1, ...,
// writes the member grants of epoch k of ("c1", "minter") and then the at-rest grants of the blob
// key_grant_blob(k), each set of key_grant_wraps wraps in the one transaction admission writes it
// in, writing "admitted <k>" after both.
//
//   key_grant_peer <connection> <sets>
//
// Exit status 0 once <sets> sets are written; 1 with the error's text on stderr.

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "store/tests/key_grant_sets.hpp"

int main(int argc, char** argv) {
  using namespace fenra;
  if (argc != 3) {
    std::cerr << "usage: key_grant_peer <connection> <sets>\n";
    return 1;
  }
  try {
    const std::string connection = argv[1];
    std::unique_ptr<federation::BlobStorage> blobs;
    {
      base::log::Capture quiet;
      if (connection.rfind("sqlite:", 0) == 0) {
        blobs = std::make_unique<store::sqlite::SqliteBlobStorage>(
            store::sqlite::open(connection, false));
      } else {
        blobs = std::make_unique<store::postgres::PostgresBlobStorage>(
            store::postgres::PostgresBackend::open(connection));
      }
    }
    const int sets = std::stoi(argv[2]);
    for (int k = 0; k < sets; ++k) {
      store::test::write_key_grant_sets(*blobs, k);
      const std::string line = "admitted " + std::to_string(k) + "\n";
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
