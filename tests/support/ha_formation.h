#ifndef SCAN_TESTS_SUPPORT_HA_FORMATION_H_
#define SCAN_TESTS_SUPPORT_HA_FORMATION_H_

// A pg_auto_failover formation on loopback (a monitor and three data
// nodes, see start_ha_formation in scripts/lib.sh) holding the service's
// databases, for as long as the object lives, and what a test does to it:
// a planned switchover, a node killed, a node brought back.

#include <filesystem>
#include <map>
#include <string>

#include "db/pg_session.h"

namespace scan::testing {

class HaFormation {
 public:
  // Starts the formation in a new folder under SCAN_TEST_TMP and creates
  // the service's databases on its primary. Throws when it does not
  // settle.
  HaFormation();
  // Kills every member and removes the folder.
  ~HaFormation();
  HaFormation(const HaFormation&) = delete;
  HaFormation& operator=(const HaFormation&) = delete;

  // What scan-cgi needs to reach the formation: the unixODBC configuration
  // whose data sources list every node, and the login.
  std::map<std::string, std::string> Environment() const;

  // A libpq login to database `db` on whichever node takes writes.
  PgLogin Login(const std::string& db = "scan") const;

  // The node that is primary now ("node1", ...).
  std::string Primary() const;
  // A planned switchover; returns once the formation has settled.
  void Switchover() const;
  // Kills node `node` (SIGKILL to its postmaster and its pg_autoctl);
  // the time of the kill, in seconds since the epoch.
  double Kill(const std::string& node) const;
  // Waits until there is a primary with `secondaries` secondaries.
  void WaitState(int secondaries) const;
  // Starts a killed node again; it rejoins as a standby.
  void Rejoin(const std::string& node) const;
  // The monitor's events after event `after`, one a line (see ha_events).
  std::string Events(long after = 0) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string Run(const std::string& function, const std::vector<std::string>& args) const;

  std::filesystem::path dir_;
};

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_HA_FORMATION_H_
