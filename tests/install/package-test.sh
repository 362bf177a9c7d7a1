#!/usr/bin/env bash
# The Debian package of the build tree, as dpkg-deb and lintian see it: its name and version,
# its fields, its library dependencies, its files, its conffile and maintainer scripts; and the
# binary it ships symbolizes its own stacks.
source "$(dirname "$0")/lib.sh"

cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; finish; }
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
deb=$scratch/out/lumaris_${version}_${arch}.deb
[ -f "$deb" ] || { fail "no $deb among: $(ls "$scratch/out")"; finish; }

# The version is the build's; a snapshot says so and sorts before every release.
if [ "$("$BUILD_DIR/src/lumaris" version)" = snapshot ]; then
    [[ $version =~ ^0~snapshot[0-9]{14}\+g[0-9a-f]+$ ]] || fail "snapshot package version: $version"
    dpkg --compare-versions "$version" lt 0.1 || fail "$version sorts after a release"
fi

# Versioned builds: the version, then the build; dpkg orders them as people do.
package_version() {  # LUMARIS_VERSION LUMARIS_BUILD
    cmake -DLUMARIS_VERSION="$1" -DLUMARIS_BUILD="$2" -P "$SOURCE_DIR/cmake/package-version.cmake" 2>&1
}
expect_eq "release version" "1.4.2" "$(package_version 1.4.2 '')"
expect_eq "release version and build" "1.4.2+417" "$(package_version 1.4.2 417)"
snapshot=$(package_version '' '')
ordered=("$snapshot" 1.4.2 1.4.2+417 1.4.2+1000 1.4.10)
for ((i = 1; i < ${#ordered[@]}; i++)); do
    dpkg --compare-versions "${ordered[i-1]}" lt "${ordered[i]}" || fail "${ordered[i-1]} sorts after ${ordered[i]}"
done

expect_eq "Package" lumaris "$(dpkg-deb -f "$deb" Package)"
expect_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq "Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
expect_eq "Section" httpd "$(dpkg-deb -f "$deb" Section)"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"
# Dependencies come from the binary's own libraries (dpkg-shlibdeps), with versions.
depends=$(dpkg-deb -f "$deb" Depends)
for library in $(readelf -dW "$BUILD_DIR/src/lumaris" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    owner=$(dpkg -S "*/$(gcc -print-multiarch)/$library" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$owner" ] || { fail "no package owns $library"; continue; }
    expect_contains "Depends on the package of $library" "$owner" "$depends"
done
expect_contains "versioned dependency" "libc6 (>= " "$depends"
# Port names come from /etc/services, which netbase provides.
expect_contains "Depends on netbase" "netbase, " "$depends"

expect_eq "package files" "$(printf '%s\n' \
    '-rw-r--r-- ./etc/lumaris/.config/config.yaml' \
    '-rwxr-xr-x ./usr/bin/lumaris' \
    '-rw-r--r-- ./usr/lib/systemd/system/lumaris.service' \
    '-rw-r--r-- ./usr/share/bash-completion/completions/lumaris' \
    '-rw-r--r-- ./usr/share/doc/lumaris/changelog.gz' \
    '-rw-r--r-- ./usr/share/doc/lumaris/copyright' \
    '-rw-r--r-- ./usr/share/lintian/overrides/lumaris' \
    '-rw-r--r-- ./usr/share/man/man1/lumaris.1.gz' \
    '-rw-r--r-- ./usr/share/zsh/vendor-completions/_lumaris')" \
    "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2)"
expect_eq "owners" "root/root" "$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)"

# Local edits of the configuration survive upgrades; the scripts only talk to a running systemd.
dpkg-deb -e "$deb" "$scratch/control"
expect_eq "conffiles" "/etc/lumaris/.config/config.yaml" "$(cat "$scratch/control/conffiles")"
expect_eq "control files" "conffiles control md5sums postinst postrm prerm" "$(ls "$scratch/control" | xargs)"
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "$script is not executable"
    sh -n "$scratch/control/$script" || fail "$script does not parse"
done

# What the scripts ask of systemd, run in a mount namespace of their own with a systemd that is
# running or not (/run/systemd/system) and an enablement link in /etc/systemd/system: the calls
# that reach stand-ins for systemctl and the deb-systemd tools, then whether the link is left.
mkdir "$scratch/stubs"
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$scratch/stubs/$tool"
    chmod +x "$scratch/stubs/$tool"
done
maintainer_script() {  # systemd running (yes/no), script, arguments...
    local running=$1 script=$2
    shift 2
    CALLS=$scratch/calls PATH=$scratch/stubs:$PATH unshare -m sh -c '
        mount -t tmpfs none /run && mount -t tmpfs none /etc/systemd/system || exit 9
        [ "$1" = yes ] && mkdir -p /run/systemd/system
        mkdir /etc/systemd/system/multi-user.target.wants
        ln -s /usr/lib/systemd/system/lumaris.service /etc/systemd/system/multi-user.target.wants/
        shift
        "$@" || exit
        [ -L /etc/systemd/system/multi-user.target.wants/lumaris.service ] && echo "link kept" >>"$CALLS"
        exit 0' sh "$running" "$scratch/control/$script" "$@" || fail "$script $*: status $?"
    cat "$scratch/calls" 2>/dev/null
    rm -f "$scratch/calls"
}
reload="systemctl --system daemon-reload"
expect_eq "postinst: first install" "$(printf '%s\n' "$reload" "link kept")" "$(maintainer_script yes postinst configure '')"
expect_eq "postinst: upgrade" "$(printf '%s\n' "$reload" "deb-systemd-invoke try-restart lumaris.service" "link kept")" \
    "$(maintainer_script yes postinst configure 0.9)"
expect_eq "postinst: upgrade without systemd" "link kept" "$(maintainer_script no postinst configure 0.9)"
expect_eq "prerm: remove" "$(printf '%s\n' "deb-systemd-invoke stop lumaris.service" "link kept")" \
    "$(maintainer_script yes prerm remove)"
expect_eq "prerm: upgrade" "link kept" "$(maintainer_script yes prerm upgrade 1.0)"
expect_eq "postrm: remove" "$(printf '%s\n' "$reload" "link kept")" "$(maintainer_script yes postrm remove)"
expect_eq "postrm: purge" "$reload" "$(maintainer_script yes postrm purge)"
expect_eq "postrm: purge without systemd" "" "$(maintainer_script no postrm purge)"

# The unit in the package runs the packaged binary on the packaged configuration.
dpkg-deb -x "$deb" "$scratch/root"
expect_eq "packaged unit command" "ExecStart=/usr/bin/lumaris --config /etc/lumaris/.config/config.yaml serve" \
    "$(grep '^ExecStart=' "$scratch/root/usr/lib/systemd/system/lumaris.service")"
expect_symbolized "$scratch/root/usr/bin/lumaris"

# apt can install it with what Debian has: every dependency resolves.
apt_plan=$(apt-get install -s "$deb" 2>&1)
expect_contains "apt-get install -s" "Inst lumaris ($version" "$apt_plan"

# lintian, every tag shown, finds nothing at error or warning level, and the binary has the
# distribution's hardening (tags of the informational level), which the sanitizer build goes
# without.
tags='^[EW]: |: hardening-'
grep -q '^LUMARIS_SANITIZE:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt" && tags='^[EW]: '
report=$(lintian --fail-on none --pedantic -I "$deb" 2>&1 | grep -E "$tags")
expect_eq "lintian errors, warnings and hardening tags" "" "$report"

finish
