#!/usr/bin/env bash
# The installation as an admin gets it. `cmake --install` into a staging folder puts
# the binary, the two units, the settings file and the manual page below the build's
# prefix; the units pass `systemd-analyze verify`, and the service's sandbox is rated
# 4.0 or better by `systemd-analyze security`. The Debian package holds the binary,
# stripped, in /usr/sbin, the PAC child beside it in /usr/libexec/zelvo-updater, the units in /lib/systemd/system, the settings as a
# conffile, the documents a package needs and the maintainer scripts, and lintian
# finds no error and no warning in it.
#   tests/install_test.sh BUILD_FOLDER
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/zelvo-install-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
staged=$work/stage$prefix
# Below /usr the units and the settings go where Debian keeps them.
if [ "$prefix" = /usr ]; then outside=""; else outside=$prefix; fi
units=$work/stage$outside/lib/systemd/system
settings=$outside/etc/default/zelvo-updater
[ -x "$staged/sbin/zelvo-updater" ] || fail "no binary at $prefix/sbin/zelvo-updater"
# The updater looks for its confined children in ../libexec/zelvo-updater from its own folder.
for child in zelvo-pac zelvo-negotiate; do
  [ -x "$staged/sbin/../libexec/zelvo-updater/$child" ] || fail "no $child at $prefix/libexec/zelvo-updater/$child"
done
for file in "$units/zelvo-updater.service" "$units/zelvo-updater.timer" "$work/stage$settings" \
            "$staged/share/man/man8/zelvo-updater.8.gz"; do
  [ -f "$file" ] || fail "no ${file#"$work/stage"}"
done
[ "$(find "$work/stage" -type f | wc -l)" -eq 9 ] || { find "$work/stage" -type f >&2; fail "other files installed"; }
service=$units/zelvo-updater.service
grep -qx 'Type=oneshot' "$service" || fail "the service is not a oneshot"
grep -qx "ExecStart=$prefix/sbin/zelvo-updater" "$service" || fail "the service does not start the installed binary"
grep -qx "EnvironmentFile=-$settings" "$service" || fail "the service does not read the installed settings file"

# verify looks for the binary where the unit says: check copies that name the staged
# one. It also looks up the manual page that the unit names, in the staged one.
mkdir "$work/units"
sed "s|^ExecStart=.*|ExecStart=$staged/sbin/zelvo-updater|" "$service" >"$work/units/zelvo-updater.service"
cp "$units/zelvo-updater.timer" "$work/units/"
MANPATH=$staged/share/man SYSTEMD_LOG_LEVEL=warning \
  systemd-analyze verify "$work/units/zelvo-updater.service" "$work/units/zelvo-updater.timer" \
  >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify failed"; }
if grep -q . "$work/verify.txt"; then cat "$work/verify.txt" >&2; fail "systemd-analyze verify warned"; fi

# The figure a security review starts from: 4.0 or less is "OK".
systemd-analyze security --offline=true "$work/units/zelvo-updater.service" >"$work/security.txt" 2>&1 || true
rating=$(sed -n 's/.*Overall exposure level for zelvo-updater.service: \([0-9.]*\) .*/\1/p' "$work/security.txt")
[ -n "$rating" ] || { cat "$work/security.txt" >&2; fail "no rating from systemd-analyze security"; }
awk -v r="$rating" 'BEGIN { exit !(r <= 4.0) }' || { grep '✗' "$work/security.txt" >&2; fail "rated $rating, above 4.0"; }

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.txt" 2>&1) || { cat "$work/cpack.txt" >&2; fail "cpack failed"; }
deb=$(ls "$work"/package/zelvo-updater_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected=$(printf '%s\n' ./etc/default/zelvo-updater ./lib/systemd/system/zelvo-updater.service \
  ./lib/systemd/system/zelvo-updater.timer ./usr/libexec/zelvo-updater/zelvo-negotiate ./usr/libexec/zelvo-updater/zelvo-pac ./usr/sbin/zelvo-updater \
  ./usr/share/doc/zelvo-updater/changelog.gz \
  ./usr/share/doc/zelvo-updater/copyright ./usr/share/man/man8/zelvo-updater.8.gz | sort)
[ "$contents" = "$expected" ] || { diff <(echo "$expected") <(echo "$contents") >&2; fail "the package holds other files"; }
[ "$(dpkg-deb -f "$deb" Package)" = zelvo-updater ] || fail "wrong package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not name its libraries"
mkdir "$work/control" "$work/root"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"
[ "$(cat "$work/control/conffiles")" = /etc/default/zelvo-updater ] || fail "the settings file is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no $script"
done
grep -q 'daemon-reload' "$work/control/postinst" && grep -q 'daemon-reload' "$work/control/postrm" ||
  fail "the maintainer scripts do not reload systemd"
grep -v '^#' "$work/control/postinst" | grep -qw enable && fail "postinst enables a unit"
grep -qx 'ExecStart=/usr/sbin/zelvo-updater' "$work/root/lib/systemd/system/zelvo-updater.service" ||
  fail "the packaged service does not start /usr/sbin/zelvo-updater"
grep -qx 'EnvironmentFile=-/etc/default/zelvo-updater' "$work/root/lib/systemd/system/zelvo-updater.service" ||
  fail "the packaged service does not read /etc/default/zelvo-updater"
readelf -S "$work/root/usr/sbin/zelvo-updater" | grep -q '\.debug_info' && fail "the packaged binary is not stripped"
readelf -S "$work/root/usr/sbin/zelvo-updater" | grep -q '\.symtab' && fail "the packaged binary keeps its symbols"
for child in zelvo-pac zelvo-negotiate; do
  readelf -S "$work/root/usr/libexec/zelvo-updater/$child" | grep -q '\.symtab' && fail "the packaged $child keeps its symbols"
  [ "$(stat -c %a "$work/root/usr/libexec/zelvo-updater/$child")" = 755 ] || fail "the packaged $child is not mode 755"
done
dpkg-deb -c "$deb" | awk '$6 ~ /libexec/ && $2 != "root/root" {exit 1}' || fail "a confined child or its folder is not root's"
# The updater itself loads no Kerberos: only the child that signs in does.
ldd "$work/root/usr/sbin/zelvo-updater" | grep -q krb5 && fail "the updater links Kerberos"
dpkg-deb -f "$deb" Depends | grep -q libgssapi-krb5-2 || fail "the package does not name Kerberos's GSSAPI"
dpkg-deb -f "$deb" Depends | grep -q libpacparser1 || fail "the package does not name pacparser"
dpkg-deb -f "$deb" Depends | grep -q libseccomp2 || fail "the package does not name libseccomp"

# Debian's own checker, with the profile of the machine (Debian 12 here).
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian found errors or warnings"; }
echo "install test: rated $rating; package $(basename "$deb") passes lintian"
[ ! -s "$work/lintian.txt" ] || sed 's/^/  /' "$work/lintian.txt"
