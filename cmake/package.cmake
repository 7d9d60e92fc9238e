# The Debian package: `cpack -G DEB` in a build folder (scripts/package.sh
# does it from a fresh clone). It holds what `cmake --install` installs,
# under /usr, with the binaries stripped.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME scan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "scan maintainers <scan@example.org>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "web service filing scanned customs documents in a database through ODBC")
set(CPACK_PACKAGE_DESCRIPTION
    "scan-cgi is a CGI program: a client posts an XML upload message listing
scanned documents, and the service files each one in a relational database
(SQLite, PostgreSQL or another engine behind an ODBC data source) and answers
with a short XML reply. scan-viewer, a read-only web program beside it,
finds filed documents, shows their pages and downloads the originals.
scan-indexer reads the text of every filed page in the background
(tesseract, or a PDF's own text layer) into tables beside the store.

The package installs the programs, the database schemas
(/usr/share/scan/schema), systemd units that run the services as FastCGI
pools on sockets under /run/scan as the system user scan, and web server
snippets for lighttpd and nginx (off until enabled). It creates the SQLite
stores in /var/lib/scan when there are none and enables the upload
service's socket: see /usr/share/doc/scan/README.md.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries the programs link come from dpkg-shlibdeps. libcurl is loaded
# at run time (net/), so its package is named here: the one that holds the
# library the build was made against. The SQLite ODBC driver is what the
# documented set-up uses; other engines' drivers are suggestions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(scan_curl_package libcurl4)
if(SCAN_CURL_LIBRARY_FILE)
  execute_process(COMMAND dpkg-query -S "${SCAN_CURL_LIBRARY_FILE}"
                  OUTPUT_VARIABLE scan_curl_owner ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(scan_curl_owner MATCHES "^([^:, ]+)")
    set(scan_curl_package ${CMAKE_MATCH_1})
  endif()
endif()
# libseccomp2 too (dpkg-shlibdeps finds it as well): without it the viewer
# renders no page, since every render runs under its system call filter.
# libcrypt1 too, which every program links (the password checks), named by
# hand so that it cannot go missing. The maintainer scripts run
# systemd-sysusers and systemd-tmpfiles. The indexer's recognition needs
# the languages' data besides the library.
string(CONCAT CPACK_DEBIAN_PACKAGE_DEPENDS
       "${scan_curl_package}, unixodbc, libsqliteodbc, libseccomp2, libcrypt1, "
       "tesseract-ocr-spa, tesseract-ocr-eng, "
       "systemd | systemd-standalone-sysusers | systemd-sysusers, "
       "systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "odbc-postgresql, odbc-mariadb, lighttpd | httpd-cgi")

# Debian wants a changelog beside the documentation, compressed without a
# time stamp so that the same sources give the same package.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in
               ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/changelog.Debian
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The system service: units, the user, the stores' folder, the settings
# (conffiles, like the web server snippets), maintainer scripts, and the
# licence in Debian's machine-readable form.
set(scan_packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${scan_packaging}/systemd/scan-cgi.socket ${scan_packaging}/systemd/scan-cgi.service
              ${scan_packaging}/systemd/scan-viewer.socket ${scan_packaging}/systemd/scan-viewer.service
              ${scan_packaging}/systemd/scan-dataservice.socket
              ${scan_packaging}/systemd/scan-dataservice.service
              ${scan_packaging}/systemd/scan-indexer.service
        DESTINATION lib/systemd/system)
# What the units share: systemd reads scan-.service.d/ for every
# scan-*.service, scan-.socket.d/ for every scan-*.socket.
install(FILES ${scan_packaging}/systemd/scan-.service.d/sandbox.conf
        DESTINATION lib/systemd/system/scan-.service.d)
install(FILES ${scan_packaging}/systemd/scan-.socket.d/access.conf
        DESTINATION lib/systemd/system/scan-.socket.d)
install(FILES ${scan_packaging}/sysusers.conf DESTINATION lib/sysusers.d RENAME scan.conf)
install(FILES ${scan_packaging}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME scan.conf)
install(FILES ${scan_packaging}/scan.env ${scan_packaging}/odbc.ini ${scan_packaging}/odbcinst.ini
        DESTINATION /etc/scan)
install(FILES ${scan_packaging}/lighttpd/50-scan.conf DESTINATION /etc/lighttpd/conf-available)
install(FILES ${scan_packaging}/nginx/scan.conf DESTINATION /etc/nginx/snippets)
install(FILES ${scan_packaging}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${scan_packaging}/debian/conffiles ${scan_packaging}/debian/postinst
    ${scan_packaging}/debian/prerm ${scan_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Lintian's check for a bug closed by the first upload concerns packages
# uploaded to Debian, which this one is not.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME scan)

include(CPack)
