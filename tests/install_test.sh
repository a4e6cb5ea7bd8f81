#!/usr/bin/env bash
# The installation as an admin gets it: `cmake --install` into a staging folder puts
# the binary and the two units in place, the units pass `systemd-analyze verify`, and
# the Debian package holds the same files.
#   tests/install_test.sh BUILD_FOLDER
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/zelvo-install-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
staged=$work/stage$prefix
[ -x "$staged/sbin/zelvo-updater" ] || fail "no binary at $prefix/sbin/zelvo-updater"
for unit in zelvo-updater.service zelvo-updater.timer; do
  [ -f "$staged/lib/systemd/system/$unit" ] || fail "no $unit"
done
grep -qx 'Type=oneshot' "$staged/lib/systemd/system/zelvo-updater.service" || fail "the service is not a oneshot"
grep -qx "ExecStart=$prefix/sbin/zelvo-updater" "$staged/lib/systemd/system/zelvo-updater.service" ||
  fail "the service does not start the installed binary"

# verify looks for the binary where the unit says: check copies that name the staged one.
mkdir "$work/units"
sed "s|^ExecStart=.*|ExecStart=$staged/sbin/zelvo-updater|" "$staged/lib/systemd/system/zelvo-updater.service" \
  >"$work/units/zelvo-updater.service"
cp "$staged/lib/systemd/system/zelvo-updater.timer" "$work/units/"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/units/zelvo-updater.service" "$work/units/zelvo-updater.timer" \
  >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify failed"; }
if grep -q . "$work/verify.txt"; then cat "$work/verify.txt" >&2; fail "systemd-analyze verify warned"; fi

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null) || fail "cpack failed"
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)
for path in ".$prefix/sbin/zelvo-updater" ".$prefix/lib/systemd/system/zelvo-updater.service" \
            ".$prefix/lib/systemd/system/zelvo-updater.timer"; do
  grep -qx "$path" <<<"$contents" || { echo "$contents" >&2; fail "the package lacks $path"; }
done
[ "$(dpkg-deb -f "$deb" Package)" = zelvo-updater ] || fail "wrong package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not name its libraries"
echo "install test: binary, units and package in place"
