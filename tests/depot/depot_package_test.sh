#!/bin/sh
# cmake --install puts the three programs; the Debian package of ostrel-depot holds the program and
# its unit, makes its system user in postinst, and the unit passes systemd-analyze verify.
# Usage: depot_package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for program in ostrel-install ostrel-pack ostrel-depot; do
    [ -x "$work/prefix/bin/$program" ] || fail "cmake --install left out $program"
done

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/ostrel-depot_*.deb) || fail "no .deb made"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/ostrel-depot ./usr/lib/systemd/system/ostrel-depot.service; do
    echo "$contents" | grep -q " $path\$" || fail "$path missing from the package"
done
echo "$contents" | grep -q "ostrel-install" && fail "the depot package holds the installer"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libsqlite3 libpq5 libssl3 libcrypt1 adduser; do
    echo "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -q "adduser --system" "$work/control/postinst" || fail "postinst makes no system user"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/ostrel-depot.service"
for setting in "User=ostrel-depot" "ProtectSystem=strict" "NoNewPrivileges=yes" "StateDirectory=ostrel-depot" \
               "Restart=on-failure" "ExecStart=/usr/bin/ostrel-depot serve /var/lib/ostrel-depot/depot"; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
# The unit is checked inside the unpacked package, beside the system's own units it refers to.
cp -rn /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
systemd-analyze verify --man=no --root="$work/root" "$unit" || fail "systemd-analyze verify refused the unit"
echo "package ok: $(basename "$deb")"
