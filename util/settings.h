#ifndef SCAN_UTIL_SETTINGS_H_
#define SCAN_UTIL_SETTINGS_H_

// Settings shared by the programs: read from the process environment each
// time they are asked for, so a test or a wrapper script can change them.
// An empty variable counts as unset.

#include <optional>
#include <string>

namespace scan {

// The value of setting `name`, or nullopt when it is unset or empty.
std::optional<std::string> Setting(const char* name);

// The value of setting `name`, or `fallback` when it is unset or empty.
std::string SettingText(const char* name, const std::string& fallback);

// A whole-number setting of at least `min`: `fallback` when unset or empty.
// Any other text (not a number, below `min`, out of range) throws an Error
// naming the setting and `unit` ("seconds", "bytes"), so a typo in the
// configuration shows up instead of being read as some other value.
long long SettingNumber(const char* name, long long fallback, long long min,
                        const char* unit);

// The database user name for the service's data sources: SCAN_DB_USER,
// default "sysdba".
std::string DbUserSetting();

// The database password for the service's data sources: SCAN_DB_PASSWORD,
// no default. Never log it.
std::string DbPasswordSetting();

// The largest request body the service takes, in bytes: SCAN_MAX_BODY,
// default 64 MiB, at least 1. Throws Error for any other value.
long long MaxBodySetting();

// The deadline for an upload's lock waits, in seconds: SCAN_LOCK_WAIT,
// default 30, at least 1. Throws Error for any other value.
long long LockWaitSetting();

// Whether the service writes to a PostgreSQL store over PostgreSQL's own
// protocol (libpq, its pieces by COPY) rather than through ODBC:
// SCAN_PG_DIRECT, "1" (the default) or "0". Throws Error for any other
// value.
bool PgDirectSetting();

}  // namespace scan

#endif  // SCAN_UTIL_SETTINGS_H_
