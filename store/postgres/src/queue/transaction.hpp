#pragma once

// An explicit transaction on a borrowed client whose begin and commit failures carry the
// operation's own labels ("begin tx: {}", "commit claim: {}", "delete_blob tx: {}", ...), as
// the backend case of the operation's error (`Error::backend(text)`: StoreError for the queue's
// statements, BlobError for the blob rows). Until commit() succeeds the destructor rolls
// back, so a client never goes back to the pool inside a transaction and a failure anywhere
// between begin and commit leaves nothing behind; the rollback adds no message of its own. A
// connection the server has dropped has nothing left to roll back (the pool replaces it).
//
// Threads: used by the one operation that holds the client.

#include <string>
#include <string_view>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres::queue {

template <typename Error>
class BasicTransaction {
 public:
  BasicTransaction(PgConnection& client, std::string_view begin_label) : client_(client) {
    try {
      client_.exec("BEGIN");
    } catch (const PgError& error) {
      throw Error::backend(std::string(begin_label) + ": " + error.what());
    }
    open_ = true;
  }
  BasicTransaction(const BasicTransaction&) = delete;
  BasicTransaction& operator=(const BasicTransaction&) = delete;
  ~BasicTransaction() {
    if (!open_ || !client_.ok()) return;
    try {
      client_.exec("ROLLBACK");
    } catch (const PgError&) {
      // The failure that ended the operation is the one reported.
    }
  }

  void commit(std::string_view commit_label) {
    open_ = false;  // a failed COMMIT ends the transaction on the server as well
    try {
      client_.exec("COMMIT");
    } catch (const PgError& error) {
      throw Error::backend(std::string(commit_label) + ": " + error.what());
    }
  }

 private:
  PgConnection& client_;
  bool open_ = false;
};

using Transaction = BasicTransaction<StoreError>;

}  // namespace fenra::store::postgres::queue
