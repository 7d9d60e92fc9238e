#include "platform/write_transaction.h"

#include <algorithm>
#include <string>

namespace scan {

TWriteTransaction::TWriteTransaction(
    TCustomConnection& connection,
    std::optional<std::chrono::milliseconds> lock_wait)
    : connection_(connection) {
  connection_.SetConnected(true);
  dbms_ = connection_.Odbc().DbmsName();
  raw_ = dbms_ == "SQLite";
  if (raw_) {
    // The SQLite driver waits for the lock by its own busy timeout (the
    // data source's Timeout), which an open connection cannot change.
    connection_.ExecDirect("BEGIN IMMEDIATE");
    return;
  }
  connection_.StartTransaction();
  if (lock_wait) LimitLockWait(*lock_wait);
}

void TWriteTransaction::LimitLockWait(std::chrono::milliseconds lock_wait) {
  const long long ms = std::max<long long>(lock_wait.count(), 1);
  if (dbms_ == "MariaDB" || dbms_ == "MySQL") {
    // A session setting, read by each statement when it starts to wait.
    connection_.ExecDirect("SET SESSION innodb_lock_wait_timeout = " +
                           std::to_string((ms + 999) / 1000));
  } else if (dbms_ == "PostgreSQL") {
    // 0 would mean no limit; LOCAL ends with the transaction.
    connection_.ExecDirect("SET LOCAL lock_timeout = " + std::to_string(ms));
  }
}

TWriteTransaction::~TWriteTransaction() {
  if (done_ || !connection_.Connected()) return;
  try {
    if (raw_) {
      connection_.RollbackStatement();
    } else if (connection_.InTransaction()) {
      connection_.Rollback();
    }
  } catch (const std::exception&) {
    // Closing ends whatever the session still held: the next user of the
    // connection must not find this transaction open.
    connection_.Close();
  }
}

void TWriteTransaction::Commit() {
  if (raw_) {
    try {
      connection_.ExecDirect("COMMIT");
    } catch (const DatabaseError& e) {
      RethrowCommitFailure(e, connection_.Odbc().IsDead());
    }
  } else {
    connection_.Commit();
  }
  done_ = true;
}

}  // namespace scan
