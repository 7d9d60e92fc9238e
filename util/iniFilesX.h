#ifndef SCAN_UTIL_INIFILESX_H_
#define SCAN_UTIL_INIFILESX_H_

// Settings lookup in classic INI files, read the way the Windows profile
// reader reads them. Callers use the forwarder in util/funciones.h.
//
// Where files are looked for:
//   - The "Windows directory" is the directory named by the environment
//     variable WINDIR, read afresh on every call; when WINDIR is unset or
//     empty it is kDefaultIniDirectory.
//   - A bare file name (no "/" in it) is looked for in that directory.
//   - A name with a "/" is read from that path as given.
//   - An empty name means the default file: the running program's file name
//     with its extension changed to ".ini" (".ini" appended when it has
//     none), in the Windows directory. A file of that name beside the
//     program is not consulted.
//
// How a file is read:
//   - Lines end with CR LF, LF or CR. A UTF-8 byte-order mark is skipped.
//     A file that is not valid UTF-8 is read as ANSI (Windows-1252) text.
//   - "[name]" starts a section. A line whose first non-blank character is
//     ";" is a comment. Other lines are "key=value"; lines without "=" and
//     lines before the first section are ignored.
//   - Section and key names are compared without regard to the case of
//     ASCII letters, and with surrounding blanks removed.
//   - The value is the text after the first "=", with surrounding blanks
//     removed and then one pair of enclosing double or single quotes
//     removed. A ";" inside a value is part of it.
//   - Only the first section of the given name is searched, and the first
//     line of the key in it wins.
//   - Nothing is cached and nothing is ever written.

#include <string>
#include <vector>

namespace scan {
namespace inifilesx {

// Where bare INI names are looked for when WINDIR is unset or empty.
inline constexpr char kDefaultIniDirectory[] = "/etc/scan";

// The value of key `clave` in section `grupo` of INI file `ini_file` (see
// above for where the file is looked for). Returns "" when the file, the
// section or the key does not exist or the file cannot be read: a missing
// key cannot be told from an empty value.
std::string get_ini(const std::string& ini_file, const std::string& grupo,
                    const std::string& clave);

// The names of the sections of INI file `ini_file`, in file order (looked
// for and read as above); empty when the file does not exist or cannot be
// read.
std::vector<std::string> get_sections(const std::string& ini_file);

}  // namespace inifilesx
}  // namespace scan

#endif  // SCAN_UTIL_INIFILESX_H_
