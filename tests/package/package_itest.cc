// The Debian package made from this build tree (the CTest fixture
// package_build runs cpack into SCAN_PACKAGE_DIR), unpacked into a scratch
// root with dpkg -x: what it holds, what it declares, its scan-cgi filing
// an upload, its systemd units, lintian's verdict; and installed on this
// machine with apt, then removed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scan_service.h"
#include "tests/support/temp_dir.h"

namespace scan::testing {
namespace {

namespace fs = std::filesystem;

// The one .deb file that the fixture made.
std::string PackageFile() {
  std::vector<std::string> debs;
  for (const auto& e : fs::directory_iterator(SCAN_PACKAGE_DIR)) {
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  }
  if (debs.size() != 1) {
    throw std::runtime_error("expected one package in " SCAN_PACKAGE_DIR ", found " +
                             std::to_string(debs.size()));
  }
  return debs[0];
}

// The fields of the package's control file (continuation lines dropped).
std::map<std::string, std::string> ControlFields(const std::string& deb) {
  std::map<std::string, std::string> fields;
  std::istringstream in(ProgramOutput({"dpkg-deb", "-I", deb, "control"}));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": ");
    if (line.empty() || line[0] == ' ' || colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

// The package names of a relation field ("a (>= 1), b | c" gives a, b, c).
std::set<std::string> PackageNames(const std::string& relations) {
  std::set<std::string> names;
  std::string name;
  bool in_name = true;
  for (char c : relations + ",") {
    if (c == ',' || c == '|') {
      if (!name.empty()) names.insert(name);
      name.clear();
      in_name = true;
    } else if (c == ' ' || c == '(' || c == ':') {
      if (!name.empty()) in_name = false;
    } else if (in_name) {
      name.push_back(c);
    }
  }
  return names;
}

bool HasPrefix(const std::set<std::string>& names, const std::string& prefix) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

class PackageTest : public ::testing::Test {
 protected:
  PackageTest() : deb_(PackageFile()) {
    RunProgram({"dpkg", "-x", deb_, root_.path().string()});
  }

  // Every file the package installs, as paths relative to the root.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      if (!e.is_directory()) files.insert(fs::relative(e.path(), root_.path()).string());
    }
    return files;
  }

  std::string deb_;
  TempDir root_;
};

// The units: a socket and a service for each web program, and the
// indexer's service.
const std::vector<std::string> kUnits = {
    "scan-cgi.socket",         "scan-cgi.service",         "scan-viewer.socket",
    "scan-viewer.service",     "scan-dataservice.socket",  "scan-dataservice.service",
    "scan-indexer.service"};

TEST_F(PackageTest, HoldsTheProgramsSchemasUnitsAndDocumentation) {
  const std::set<std::string> files = Files();
  std::set<std::string> expected = {
      "usr/lib/cgi-bin/scan-cgi",
      "usr/lib/cgi-bin/scan-viewer",
      "usr/bin/scan-admin",
      "usr/share/man/man1/scan-admin.1.gz",
      "usr/bin/scan-indexer",
      "usr/share/man/man1/scan-indexer.1.gz",
      "usr/share/scan/schema/sqlite/scan.sql",
      "usr/share/scan/schema/sqlite/upgrade-text.sql",
      "usr/share/scan/schema/postgresql/upgrade-text.sql",
      "usr/share/scan/schema/mariadb/upgrade-text.sql",
      "usr/share/scan/schema/sqlite/aduana.sql",
      "usr/share/scan/schema/postgresql/scan.sql",
      "usr/share/scan/schema/postgresql/aduana.sql",
      "usr/share/scan/schema/mariadb/scan.sql",
      "usr/share/scan/schema/mariadb/aduana.sql",
      "usr/share/doc/scan/README.md",
      "usr/share/doc/scan/settings.md",
      "usr/share/doc/scan/changelog.Debian.gz",
      "usr/share/doc/scan/copyright",
      "usr/lib/sysusers.d/scan.conf",
      "usr/lib/tmpfiles.d/scan.conf",
      "etc/scan/scan.env",
      "etc/scan/odbc.ini",
      "etc/scan/odbcinst.ini",
      "etc/lighttpd/conf-available/50-scan.conf",
      "etc/nginx/snippets/scan.conf",
      "usr/share/doc/scan/examples/odbc.ini"};
  // Whatever examples/ holds is installed.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(SCAN_SOURCE_DIR) / "examples")) {
    if (!e.is_directory()) {
      expected.insert("usr/share/doc/scan/examples/" +
                      fs::relative(e.path(), fs::path(SCAN_SOURCE_DIR) / "examples").string());
    }
  }
  for (const std::string& u : kUnits) expected.insert("usr/lib/systemd/system/" + u);
  expected.insert("usr/lib/systemd/system/scan-.service.d/sandbox.conf");
  expected.insert("usr/lib/systemd/system/scan-.socket.d/access.conf");
  for (const std::string& f : expected) EXPECT_TRUE(files.count(f)) << f;

  // Programs in the two program folders only; nothing outside the
  // package's own folders (no database, no tests); configuration only as
  // the conffiles below.
  const std::vector<std::string> allowed = {"usr/bin/", "usr/lib/cgi-bin/",
                                            "usr/share/scan/", "usr/share/doc/scan/",
                                            "usr/share/man/man1/scan-",
                                            "usr/share/lintian/overrides/scan",
                                            "usr/lib/systemd/system/scan-",
                                            "usr/lib/sysusers.d/scan.conf",
                                            "usr/lib/tmpfiles.d/scan.conf",
                                            "etc/scan/",
                                            "etc/lighttpd/conf-available/50-scan.conf",
                                            "etc/nginx/snippets/scan.conf"};
  for (const std::string& f : files) {
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                            [&](const std::string& a) { return f.rfind(a, 0) == 0; }))
        << f;
    const bool program = f.rfind("usr/bin/", 0) == 0 || f.rfind("usr/lib/cgi-bin/", 0) == 0;
    if (program) {
      EXPECT_EQ(f.find("test"), std::string::npos) << f;
      EXPECT_EQ(f.find("bench"), std::string::npos) << f;
    }
    struct stat st {};
    ASSERT_EQ(lstat((root_.path() / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, program ? 0755u : 0644u) << f;
  }

  // Every file under /etc is a conffile, so that an upgrade keeps the
  // administrator's changes.
  std::set<std::string> conffiles;
  std::istringstream in(ProgramOutput({"dpkg-deb", "-I", deb_, "conffiles"}));
  for (std::string line; std::getline(in, line);) conffiles.insert(line);
  for (const std::string& f : files) {
    if (f.rfind("etc/", 0) == 0) {
      EXPECT_TRUE(conffiles.count("/" + f)) << f;
    }
  }
}

// The licence at the root of the sources, and the package's copyright file
// in Debian's machine-readable format naming it.
TEST_F(PackageTest, CarriesTheApacheLicence) {
  EXPECT_EQ(ReadFile(fs::path(SCAN_SOURCE_DIR) / "LICENSE"),
            ReadFile("/usr/share/common-licenses/Apache-2.0"));
  const std::string copyright = ReadFile(root_.path() / "usr/share/doc/scan/copyright");
  EXPECT_EQ(copyright.rfind(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u);
  EXPECT_NE(copyright.find("License: Apache-2.0\n"), std::string::npos);
}

// Lintian finds nothing: no error, no warning, nothing informational.
TEST_F(PackageTest, LintianFindsNothing) {
  const ProgramRun r = RunProgramWith({"/usr/bin/lintian", deb_}, "", {});
  std::string findings;
  std::istringstream in(r.out + r.err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("running with root privileges", 0) == std::string::npos) findings += line + "\n";
  }
  EXPECT_EQ(findings, "");
  EXPECT_EQ(r.exit_code, 0);
}

// The exposure systemd-analyze security gives a service unit (offline: the
// file's settings alone), e.g. 1.2.
double Exposure(const fs::path& unit) {
  const ProgramRun r = RunProgramWith(
      {"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", unit.string()}, "", {});
  std::smatch m;
  const std::regex level("Overall exposure level for [^:]+: ([0-9.]+)");
  if (!std::regex_search(r.out, m, level)) {
    throw std::runtime_error("no exposure level for " + unit.string() + ": " + r.out + r.err);
  }
  return std::stod(m[1]);
}

TEST_F(PackageTest, EveryServiceIsSandboxedToAnExposureOfTwoOrLess) {
  for (const std::string& u : kUnits) {
    if (u.find(".service") == std::string::npos) continue;
    const fs::path unit = root_.path() / "usr/lib/systemd/system" / u;
    EXPECT_LE(Exposure(unit), 2.0) << u;
    // The unit with what every scan service shares.
    const std::string text =
        ReadFile(unit) + ReadFile(root_.path() / "usr/lib/systemd/system/scan-.service.d/sandbox.conf");
    for (const char* setting :
         {"User=scan\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
          "ReadWritePaths=/var/lib/scan\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
          "PrivateDevices=yes\n", "UMask=0077\n", "SystemCallFilter=@system-service\n",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
          "EnvironmentFile=/etc/scan/scan.env\n"}) {
      EXPECT_NE(text.find(setting), std::string::npos) << u << ": " << setting;
    }
  }
}

TEST_F(PackageTest, DeclaresItsVersionAndDependencies) {
  const auto fields = ControlFields(deb_);
  EXPECT_EQ(fields.at("Package"), "scan");
  EXPECT_EQ(fields.at("Version"), std::string(SCAN_VERSION) + "-1");
  EXPECT_EQ(fields.at("Section"), "web");

  const std::set<std::string> depends = PackageNames(fields.at("Depends"));
  // Named by hand: the driver of the documented set-up, the driver
  // manager's tools, and libcurl, which is loaded at run time.
  for (const char* p : {"libsqliteodbc", "unixodbc"}) EXPECT_TRUE(depends.count(p)) << p;
  EXPECT_TRUE(HasPrefix(depends, "libcurl")) << fields.at("Depends");
  // Found by dpkg-shlibdeps in the programs' linked libraries.
  for (const char* p : {"libodbc", "libpugixml", "libfcgi", "libvips", "libstdc++", "libc6"}) {
    EXPECT_TRUE(HasPrefix(depends, p)) << p << " in " << fields.at("Depends");
  }

  const std::set<std::string> suggests = PackageNames(fields.at("Suggests"));
  for (const char* p : {"odbc-postgresql", "odbc-mariadb", "lighttpd"}) {
    EXPECT_TRUE(suggests.count(p)) << p;
  }
}

// Every library an installed program links (its NEEDED entries) comes
// from a package the package depends on; so does libcurl, loaded at run
// time.
TEST_F(PackageTest, DependsOnThePackageOfEveryLibraryItsProgramsLoad) {
  const std::set<std::string> depends = PackageNames(ControlFields(deb_).at("Depends"));
  std::map<std::string, std::string> libraries;  // soname: the file it resolves to
  for (const std::string& f : Files()) {
    if (f.rfind("usr/bin/", 0) != 0 && f.rfind("usr/lib/cgi-bin/", 0) != 0) continue;
    const std::string program = (root_.path() / f).string();
    std::set<std::string> needed;
    std::istringstream dynamic(ProgramOutput({"objdump", "-p", program}));
    for (std::string word; dynamic >> word;) {
      if (word == "NEEDED" && dynamic >> word) needed.insert(word);
    }
    // "\tlibm.so.6 => /lib/x86_64-linux-gnu/libm.so.6 (0x...)"
    std::istringstream resolved(ProgramOutput({"ldd", program}));
    for (std::string name, arrow, path; resolved >> name;) {
      if (!needed.count(name) || !(resolved >> arrow >> path) || arrow != "=>") continue;
      libraries[name] = path;
    }
    for (const std::string& n : needed) EXPECT_TRUE(libraries.count(n)) << f << " " << n;
  }
  EXPECT_TRUE(libraries.count("libcrypt.so.1"));
  for (const auto& [lib, path] : libraries) {
    // dpkg knows a library under /lib or under /usr/lib, as its package
    // ships it (/lib is /usr/lib on a merged system).
    std::string owner;
    for (const std::string& p :
         {path, path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path}) {
      const ProgramRun r = RunProgramWith({"/usr/bin/dpkg", "-S", p}, "", {});
      if (r.exit_code == 0) {
        owner = r.out;  // "libcrypt1:amd64: /lib/x86_64-linux-gnu/libcrypt.so.1"
        break;
      }
    }
    ASSERT_FALSE(owner.empty()) << "no package holds " << path;
    const std::string package = owner.substr(0, owner.find_first_of(":,"));
    EXPECT_TRUE(depends.count(package)) << lib << " comes from " << package;
  }
}

TEST_F(PackageTest, InstalledProgramsFileAnUploadAndReadItBack) {
  ServiceDatabases db(TestEngine::kSqlite, root_.path() / "usr/share/scan/schema");
  const CgiReply r =
      RunCgi({(root_.path() / "usr/lib/cgi-bin/scan-cgi").string()},
             UploadBody({Documento("DUA", "123", "20240131", 7, "paquete", "iVBORw0K+/=")}),
             db.Environment());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, EnvelopeForId(1));
  // "DUA" is type 3 in the installed reference table.
  EXPECT_EQ(db.StoreRows("select id, tipo, pais, numero, observaciones from SCAN0002"),
            (std::vector<std::vector<std::string>>{{"1", "3", "7", "123", "paquete"}}));
  EXPECT_EQ(db.StoredImage(1), "iVBORw0K+/=");

  // The installed tool reads it back out.
  const ProgramRun get =
      RunProgramWith({(root_.path() / "usr/bin/scan-admin").string(), "get", "1"}, "",
                     db.Environment());
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "iVBORw0K+/=");

  // The installed viewer shows it.
  auto env = db.Environment();
  env["REQUEST_METHOD"] = "GET";
  env["PATH_INFO"] = "/doc/1";
  env["CONTENT_LENGTH"] = "";
  // As a web server passes them: the viewer answers only its own Host.
  env["HTTP_HOST"] = "127.0.0.1:8081";
  env["SERVER_ADDR"] = "127.0.0.1";
  env["SERVER_PORT"] = "8081";
  const CgiReply view = RunCgi({(root_.path() / "usr/lib/cgi-bin/scan-viewer").string()}, "", env);
  EXPECT_EQ(view.status, 200) << view.raw;
  EXPECT_NE(view.body.find("paquete"), std::string::npos);
}

// Owner, group and permission bits of a file.
struct Ownership {
  std::string user, group;
  unsigned mode = 0;
  bool operator==(const Ownership&) const = default;
};

void PrintTo(const Ownership& o, std::ostream* os) {
  *os << o.user << ":" << o.group << " " << std::oct << o.mode;
}

Ownership OwnershipOf(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return {};
  const passwd* pw = getpwuid(st.st_uid);
  const group* gr = getgrgid(st.st_gid);
  return {pw ? pw->pw_name : std::to_string(st.st_uid), gr ? gr->gr_name : std::to_string(st.st_gid),
          static_cast<unsigned>(st.st_mode & 07777)};
}

ProgramRun Apt(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/apt-get", "-y", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgramWith(argv, "", {{"DEBIAN_FRONTEND", "noninteractive"}});
}

// A 1x1 PNG, base64 as a client sends it.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// `program` run in a mount namespace of its own with the file system as the
// units leave it, as user scan without capabilities or new privileges.
std::vector<std::string> Restricted(const std::string& program) {
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
          "mount --bind /var/lib/scan /var/lib/scan && mount -o remount,bind,ro / && "
          "mount -t tmpfs -o mode=1777 tmpfs /tmp && mount -t tmpfs tmpfs /home && "
          "mount -t tmpfs tmpfs /root && umask 077 && "
          "exec setpriv --reuid=scan --regid=scan --clear-groups --no-new-privs "
          "--bounding-set=-all --inh-caps=-all -- \"$0\"",
          program};
}

std::string DocumentCount() {
  return ProgramOutput({"sqlite3", "/var/lib/scan/scan.db", "select count(*) from SCAN0002"});
}

// Installed with apt on this machine (no booted systemd: the units are
// checked, not started): the system user, the stores' folder and the first
// SQLite stores, the settings' modes, the units; scan-cgi filing an upload
// as its unit runs it; a second install keeping the stores; apt remove
// leaving the data. The machine is left without the package, as found.
TEST_F(PackageTest, InstalledItMakesItsUserStoresAndUnitsAndRemovedItKeepsTheData) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package takes root";
  // As a first install finds the machine: no package, no stores.
  RunProgramWith({"/usr/bin/dpkg", "--purge", "scan"}, "", {});
  fs::remove_all("/var/lib/scan");
  const ProgramRun install = Apt({"install", deb_});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  const passwd* pw = getpwnam("scan");
  ASSERT_NE(pw, nullptr);
  EXPECT_LT(pw->pw_uid, 1000u);  // a system user
  EXPECT_EQ(OwnershipOf("/var/lib/scan"), (Ownership{"scan", "scan", 0700}));
  EXPECT_EQ(OwnershipOf("/var/lib/scan/scan.db"), (Ownership{"scan", "scan", 0600}));
  EXPECT_EQ(OwnershipOf("/var/lib/scan/aduana.db"), (Ownership{"scan", "scan", 0600}));
  EXPECT_EQ(OwnershipOf("/etc/scan/scan.env"), (Ownership{"root", "scan", 0640}));
  EXPECT_EQ(DocumentCount(), "0\n");

  for (const std::string& u : kUnits) {
    const ProgramRun verify = RunProgramWith(
        {"/usr/bin/systemd-analyze", "verify", "/usr/lib/systemd/system/" + u}, "", {});
    EXPECT_EQ(verify.exit_code, 0) << u << ": " << verify.err;
    EXPECT_EQ(verify.out + verify.err, "") << u;
  }
  // Only the upload service's socket and the indexer are enabled; the
  // others wait to be configured.
  const fs::path wants = "/etc/systemd/system/sockets.target.wants";
  EXPECT_TRUE(fs::is_symlink(wants / "scan-cgi.socket"));
  EXPECT_TRUE(fs::is_symlink("/etc/systemd/system/multi-user.target.wants/scan-indexer.service"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants / "scan-viewer.socket")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants / "scan-dataservice.socket")));

  // As its unit runs them, as far as tools allow without systemd: user
  // scan with no capabilities and no new privileges, umask 0077, the file
  // system read-only but for /var/lib/scan (ProtectSystem=strict,
  // ReadWritePaths), empty /tmp and home folders (PrivateTmp, ProtectHome),
  // the settings of /etc/scan; as CGI, which needs no socket. The viewer
  // renders a page, which its render child does after re-executing it.
  const CgiReply r = RunCgi(Restricted("/usr/lib/cgi-bin/scan-cgi"),
                            UploadBody({Documento("DUA", "1", "20240131", 7, "instalado", kPng)}),
                            {{"ODBCSYSINI", "/etc/scan"}});
  EXPECT_EQ(r.status, 200) << r.raw << r.log;
  EXPECT_EQ(r.body, EnvelopeForId(1));
  EXPECT_EQ(DocumentCount(), "1\n");
  const CgiReply page = RunCgi(Restricted("/usr/lib/cgi-bin/scan-viewer"), "",
                               {{"ODBCSYSINI", "/etc/scan"},
                                {"REQUEST_METHOD", "GET"},
                                {"PATH_INFO", "/doc/1/page/1.png"},
                                {"QUERY_STRING", "w=64"},
                                {"CONTENT_LENGTH", ""},
                                {"HTTP_HOST", "127.0.0.1:8081"},
                                {"SERVER_ADDR", "127.0.0.1"},
                                {"SERVER_PORT", "8081"}});
  EXPECT_EQ(page.status, 200) << page.raw.substr(0, 400) << page.log;
  EXPECT_EQ(page.content_type, "image/png");

  // The web server snippets, enabled as the README says, make
  // configurations the servers accept; disabled again afterwards.
  {
    const bool had_fastcgi = fs::exists("/etc/lighttpd/conf-enabled/10-fastcgi.conf");
    const ProgramRun enable = RunProgramWith({"/usr/sbin/lighty-enable-mod", "scan"}, "", {});
    EXPECT_EQ(enable.exit_code, 0) << enable.out << enable.err;
    EXPECT_TRUE(fs::exists("/etc/lighttpd/conf-enabled/10-fastcgi.conf"));  // its dependency
    const ProgramRun check =
        RunProgramWith({"/usr/sbin/lighttpd", "-tt", "-f", "/etc/lighttpd/lighttpd.conf"}, "", {});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    RunProgramWith({"/usr/sbin/lighty-disable-mod", "scan"}, "", {});
    if (!had_fastcgi) RunProgramWith({"/usr/sbin/lighty-disable-mod", "fastcgi"}, "", {});
  }
  {
    const fs::path site = "/etc/nginx/sites-enabled/scan";
    fs::create_symlink("/etc/nginx/snippets/scan.conf", site);
    const ProgramRun check = RunProgramWith({"/usr/sbin/nginx", "-t"}, "", {});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    fs::remove(site);
  }

  // Configured again, the package keeps the stores it finds.
  const ProgramRun again = Apt({"install", "--reinstall", deb_});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(DocumentCount(), "1\n");

  const ProgramRun remove = Apt({"remove", "scan"});
  ASSERT_EQ(remove.exit_code, 0) << remove.out << remove.err;
  EXPECT_FALSE(fs::exists("/usr/lib/cgi-bin/scan-cgi"));
  EXPECT_FALSE(fs::exists("/usr/lib/systemd/system/scan-cgi.service"));
  EXPECT_EQ(OwnershipOf("/var/lib/scan/scan.db"), (Ownership{"scan", "scan", 0600}));
  EXPECT_EQ(DocumentCount(), "1\n");
  EXPECT_TRUE(fs::exists("/etc/scan/scan.env"));  // a conffile: kept until purged

  RunProgramWith({"/usr/bin/dpkg", "--purge", "scan"}, "", {});
  fs::remove_all("/var/lib/scan");
}

}  // namespace
}  // namespace scan::testing
