#!/usr/bin/env bash
# Builds the Debian package on a fresh Debian machine (as root): installs
# what is missing, builds the programs alone (no tests, no benchmarks) into
# ./build-package with Debian's hardening flags, runs cpack there, shows the
# package's control data and files, and runs lintian on it (its findings are
# shown, not fatal). Prints the package's path last.
#
# SCAN_PACKAGE_MAINTAINER ("Name <address>") sets the Maintainer field.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_packages lintian dpkg-dev
BUILD=$SCAN_ROOT/build-package

# The flags Debian builds its own packages with (fortify, stack protector,
# read-only relocations, immediate binding).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS CFLAGS LDFLAGS
# The compiler flags are read when a build folder is first configured.
rm -f "$BUILD/CMakeCache.txt"

args=(-DSCAN_BUILD_TESTS=OFF -DSCAN_BUILD_BENCH=OFF)
[ -n "${SCAN_PACKAGE_MAINTAINER:-}" ] && args+=("-DCPACK_PACKAGE_CONTACT=$SCAN_PACKAGE_MAINTAINER")
build_project "$BUILD" "${args[@]}"

rm -f "$BUILD"/*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD"/*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
echo "== lintian"
lintian --info "$deb" 2>&1 | grep -v '^running with root privileges' || true
echo "$deb"
