#pragma once

// SessionEnd: the PostgreSQL server ending a writing session from inside its statement, as a
// restart or an administrator's pg_terminate_backend does, for the tests of writes under faults.

#include <string>
#include <utility>

#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::test {

// While alive, every row written to `table` for which `condition` (an SQL expression over NEW,
// a test constant) holds ends the writing session from inside its statement, as a server
// restart or an administrator's pg_terminate_backend does: the client sees its connection drop
// mid-transaction.
class SessionEnd {
 public:
  SessionEnd(postgres::test::ScratchDatabase& db, std::string table,
             std::string condition = "true")
      : db_(db), table_(std::move(table)) {
    db_.connect().exec_script(
        "CREATE OR REPLACE FUNCTION fenralens.end_session() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN IF " +
        condition +
        " THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER end_session BEFORE INSERT OR UPDATE ON fenralens." +
        table_ + " FOR EACH ROW EXECUTE FUNCTION fenralens.end_session();");
  }
  ~SessionEnd() { db_.connect().exec_script("DROP TRIGGER end_session ON fenralens." + table_); }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

 private:
  postgres::test::ScratchDatabase& db_;
  std::string table_;
};

}  // namespace fenra::store::test
