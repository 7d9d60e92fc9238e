// The Debian package made from this build tree (the CTest fixture
// package_build runs cpack into SCAN_PACKAGE_DIR), unpacked into a scratch
// root with dpkg -x: what it holds, what it declares, and its scan-cgi
// filing an upload.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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

TEST_F(PackageTest, HoldsTheProgramsSchemasAndDocumentationUnderUsr) {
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
      "usr/share/doc/scan/examples/odbc.ini"};
  // Whatever examples/ holds is installed.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(SCAN_SOURCE_DIR) / "examples")) {
    if (!e.is_directory()) {
      expected.insert("usr/share/doc/scan/examples/" +
                      fs::relative(e.path(), fs::path(SCAN_SOURCE_DIR) / "examples").string());
    }
  }
  for (const std::string& f : expected) EXPECT_TRUE(files.count(f)) << f;

  // Programs in the two program folders only; nothing outside the
  // package's own folders (no configuration, no database, no tests).
  const std::vector<std::string> allowed = {"usr/bin/", "usr/lib/cgi-bin/",
                                            "usr/share/scan/", "usr/share/doc/scan/",
                                            "usr/share/man/man1/scan-",
                                            "usr/share/lintian/overrides/scan"};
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

}  // namespace
}  // namespace scan::testing
