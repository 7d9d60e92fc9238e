/*
 * Drives a database formation by calling the shell functions of scripts/lib.sh, one bash process
 * per call. Run is the single way in, and a function that fails becomes an exception there. The
 * members share the folder `dir_`, which is passed to the functions and names the formation.
 * Nothing about the nodes is cached, so Login and Primary ask afresh.
 */
#include "tests/support/ha_formation.h"

#include <unistd.h>

#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_db.h"

namespace scan::testing {
namespace {

const char kUser[] = "scan";
const char kPassword[] = "scan-ha-pw";

}  // namespace

HaFormation::HaFormation()
    : dir_(RequireEnv("SCAN_TEST_TMP") + "/ha-" + std::to_string(getpid())) {
  // pg_autoctl gives a new server a few seconds of its own to start, which
  // a machine busy with other work can overrun: a formation that did not
  // come up is made afresh, once.
  try {
    Run("start_ha_formation", {dir_.string()});
  } catch (const std::exception&) {
    // What the failed start left behind has to go before the folder is used again. A second
    // failure leaves the constructor as an exception.
    Run("stop_ha_formation", {dir_.string()});
    std::filesystem::remove_all(dir_);
    Run("start_ha_formation", {dir_.string()});
  }
  Run("create_ha_stores", {dir_.string(), kUser, kPassword});
}

HaFormation::~HaFormation() {
  // An exception that left a destructor would end the test program.
  try {
    Run("stop_ha_formation", {dir_.string()});
    std::filesystem::remove_all(dir_);
  } catch (const std::exception&) {
    // The test command's clean-up removes what is left.
  }
}

// After the script, bash takes "bash" as $0, the source folder as $1 and `args` from $2 on. The
// arguments are therefore passed as they are, whatever they contain, while `function` is pasted
// into the script and must be a plain name.
std::string HaFormation::Run(const std::string& function,
                             const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"bash", "-c",
                                "SCAN_ROOT=\"$1\" && source \"$SCAN_ROOT/scripts/lib.sh\" && " +
                                    function + " \"${@:2}\"",
                                "bash", SCAN_SOURCE_DIR};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = ProgramOutput(argv);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::map<std::string, std::string> HaFormation::Environment() const {
  return {{"ODBCSYSINI", (dir_ / "odbc").string()},
          {"ODBCINI", (dir_ / "odbc" / "odbc.ini").string()},
          {"PGCLIENTENCODING", "UTF8"},
          {"SCAN_DB_USER", kUser},
          {"SCAN_DB_PASSWORD", kPassword}};
}

PgLogin HaFormation::Login(const std::string& db) const {
  PgLogin l;
  l.port = Run("ha_node_ports", {dir_.string()});
  l.host = "127.0.0.1";
  // libpq pairs hosts and ports by position, so there is one host per port: two commas in the port
  // list give three times 127.0.0.1.
  for (char c : l.port) {
    if (c == ',') l.host += ",127.0.0.1";
  }
  l.dbname = db;
  l.user = kUser;
  l.password = kPassword;
  // Makes libpq pass over nodes that accept no writes, so the same login still works after a
  // switchover.
  l.target_session_attrs = "read-write";
  return l;
}

std::string HaFormation::Primary() const { return Run("ha_primary", {dir_.string()}); }

void HaFormation::Switchover() const { Run("ha_switchover", {dir_.string()}); }

double HaFormation::Kill(const std::string& node) const {
  return std::stod(Run("ha_kill_node", {dir_.string(), node}));
}

void HaFormation::WaitState(int secondaries) const {
  Run("ha_wait_state", {dir_.string(), std::to_string(secondaries)});
}

void HaFormation::Rejoin(const std::string& node) const {
  Run("ha_rejoin_node", {dir_.string(), node});
}

std::string HaFormation::Events(long after) const {
  return Run("ha_events", {dir_.string(), std::to_string(after)});
}

}  // namespace scan::testing
