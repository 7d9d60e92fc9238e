#include "admin/backup.h"

#include <sys/stat.h>

#include <filesystem>

#include "admin/schema.h"
#include "archive/store.h"
#include "platform/errors.h"
#include "util/settings.h"

namespace scan {
namespace {

// The process's umask narrowed to the owner for as long as it lives:
// SQLite gives a file it creates (the database, its journals, a copy) the
// mode the umask leaves.
class OwnerOnlyFiles {
 public:
  OwnerOnlyFiles() : before_(::umask(077)) {}
  ~OwnerOnlyFiles() { ::umask(before_); }
  OwnerOnlyFiles(const OwnerOnlyFiles&) = delete;
  OwnerOnlyFiles& operator=(const OwnerOnlyFiles&) = delete;

 private:
  mode_t before_;
};

}  // namespace

InitOutcome InitStore(const std::string& dsn, const std::string& table) {
  OwnerOnlyFiles owner_only;
  auto db = OpenStore(dsn, DbUserSetting(), DbPasswordSetting());
  if (HasTables(*db, {table})) return InitOutcome::kKept;
  CreateTables(*db, SchemaFileFor(SchemaDir() / SchemaEngine(*db), table), true);
  return InitOutcome::kCreated;
}

void BackupSqliteStore(DBConn& db, const std::string& file) {
  const std::string engine = SchemaEngine(db);
  if (engine != "sqlite") {
    throw Error("backup copies SQLite stores; for " + engine +
                " use its own tools (see README.md, \"Backups\")");
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    throw Error(file + " exists already");
  }
  OwnerOnlyFiles owner_only;
  TImpQuery q(db);
  ExecStatement(q, "VACUUM INTO " + q.StrQuoted(file));
}

}  // namespace scan
