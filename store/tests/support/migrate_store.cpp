// The stores at the newest schema that the Python tests copy, one per set of migrations, made by
// the same store code as the extension they load:
//
//   migrate_store template SERVER_URL   prints the name of the PostgreSQL template on the server
//                                       SERVER_URL names (its maintenance database), making it
//                                       first unless it is there (postgres_template.hpp)
//   migrate_store sqlite PATH           creates the SQLite file PATH (which must not exist) and
//                                       migrates it; the file is whole once this exits
//
// Exits 0, 2 for a wrong command line, 1 when the store refuses or a migration fails (the reason
// on standard error).

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/tests/support/postgres_template.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "template" && mode != "sqlite") {
    std::fputs("usage: migrate_store template SERVER_URL | migrate_store sqlite PATH\n", stderr);
    return 2;
  }
  try {
    if (mode == "template") {
      const std::string name = fenra::store::postgres::test::make_migrated_template(argv[2]);
      std::printf("%s\n", name.c_str());
      return 0;
    }
    const std::filesystem::path path = std::filesystem::absolute(argv[2]);
    if (std::filesystem::exists(path)) {
      std::fprintf(stderr, "migrate_store: %s exists\n", path.c_str());
      return 1;
    }
    {
      fenra::base::log::Capture quiet;  // the phase logs every script it applies
      // The backend's last connection checkpoints the write-ahead log into the file as it closes.
      fenra::store::sqlite::open("sqlite:///" + path.string(), false);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "migrate_store: %s\n", error.what());
    return 1;
  }
}
