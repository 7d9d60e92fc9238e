#ifndef SCAN_PLATFORM_WRITE_TRANSACTION_H_
#define SCAN_PLATFORM_WRITE_TRANSACTION_H_

// A transaction for a unit of work that reads and then writes, under
// concurrent writers in other processes.

#include <chrono>
#include <optional>
#include <string>

#include "platform/connection.h"

namespace scan {

// Begins a transaction on `connection` (opening it when closed) and rolls
// it back on destruction unless Commit was called; when that rollback
// fails, the connection is closed, so that nothing of the transaction
// stays open on it. On SQLite the write lock
// is taken when the transaction begins ("BEGIN IMMEDIATE", waiting as long
// as the data source's busy timeout allows): a deferred transaction that
// reads and then writes can otherwise fail at once with "database is
// locked" when another writer got in between. Other engines use the
// connection's ordinary transaction.
//
// With `lock_wait`, no statement of the transaction waits longer than that
// for a lock another session holds (at least 1 ms; on MariaDB and MySQL,
// whose setting counts whole seconds, the next whole second): PostgreSQL's
// lock_timeout of the transaction, InnoDB's lock wait timeout of the
// session. On SQLite the driver's own busy timeout (the data source's
// "Timeout", in ms) bounds each wait instead: the driver offers no way to
// change it on an open connection. Without `lock_wait` the data sources'
// own settings apply.
class TWriteTransaction {
 public:
  explicit TWriteTransaction(
      TCustomConnection& connection,
      std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  ~TWriteTransaction();
  TWriteTransaction(const TWriteTransaction&) = delete;
  TWriteTransaction& operator=(const TWriteTransaction&) = delete;

  // Limits each later lock wait of the transaction to `lock_wait`, as the
  // constructor does: a unit of work with one deadline calls it with what
  // is left before each statement that may wait, so that several waits
  // together do not pass the deadline. Nothing on SQLite (see above).
  void LimitLockWait(std::chrono::milliseconds lock_wait);

  // Makes the work permanent. Raises DatabaseError when the commit fails;
  // the transaction is then rolled back by the destructor.
  void Commit();

 private:
  TCustomConnection& connection_;
  std::string dbms_;
  bool raw_ = false;  // begun with a statement of its own (SQLite)
  bool done_ = false;
};

}  // namespace scan

#endif  // SCAN_PLATFORM_WRITE_TRANSACTION_H_
