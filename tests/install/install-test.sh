#!/usr/bin/env bash
# cmake --install into a scratch prefix: every file in its place with its mode, the unit and the
# manual page pass their tools, and the installed binary runs, reads the sample configuration and
# symbolizes its own stacks.
source "$(dirname "$0")/lib.sh"

prefix=$scratch/prefix
install_tree "$prefix"

expect_eq "installed files" "$(printf '%s\n' \
    '755 bin/lumaris' \
    '644 etc/lumaris/.config/config.yaml' \
    '644 lib/systemd/system/lumaris.service' \
    '644 share/bash-completion/completions/lumaris' \
    '644 share/doc/lumaris/changelog.gz' \
    '644 share/doc/lumaris/copyright' \
    '644 share/lintian/overrides/lumaris' \
    '644 share/man/man1/lumaris.1.gz' \
    '644 share/zsh/vendor-completions/_lumaris')" \
    "$(cd "$prefix" && find . -type f -printf '%m %P\n' | sort -k2)"
expect_eq "install manifest" "$(cd "$prefix" && find "$prefix" -type f | sort)" "$(sort "$BUILD_DIR/install_manifest.txt")"

# The binary keeps its debugging sections, compressed.
expect_contains "compressed debugging sections" ".debug_info" \
    "$(readelf -SW "$prefix/bin/lumaris" | grep -E '\.debug_info .* [A-Z]*C[A-Z]* ')"
expect_eq "installed binary runs" "$("$BUILD_DIR/src/lumaris" version)" "$("$prefix/bin/lumaris" version)"
expect_symbolized "$prefix/bin/lumaris"

# The sample configuration decodes (it is read before the command runs) and sets the default port.
out=$("$prefix/bin/lumaris" -l "$prefix/etc/lumaris/.config/config.yaml" version 2>&1)
expect_eq "sample configuration decodes" "$("$BUILD_DIR/src/lumaris" version)" "$out"
expect_contains "sample port" 'Port: "80"' "$(cat "$prefix/etc/lumaris/.config/config.yaml")"

# The unit names what this install put down, and systemd accepts it; its manual page is found
# where the install put it.
unit=$prefix/lib/systemd/system/lumaris.service
expect_eq "unit command" \
    "ExecStart=$prefix/bin/lumaris --config $prefix/etc/lumaris/.config/config.yaml serve" \
    "$(grep '^ExecStart=' "$unit")"
verify=$(cd "$scratch" && MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verify"
expect_eq "systemd-analyze verify output" "" "$verify"
for setting in Restart=on-failure RestartSec= StartLimitBurst= DynamicUser=yes \
    AmbientCapabilities=CAP_NET_BIND_SERVICE ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    NoNewPrivileges=yes RestrictAddressFamilies= LimitNOFILE= StandardError=journal; do
    grep -q "^$setting" "$unit" || fail "unit lacks $setting"
done
security=$(cd "$scratch" && systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) ||
    fail "systemd-analyze security: exposure above 2.0: $(echo "$security" | tail -1)"

# The manual page renders without a warning and has every section an operator looks for.
page=$(MANWIDTH=100 man --warnings -l "$prefix/share/man/man1/lumaris.1.gz" 2>"$scratch/man.err")
expect_eq "man warnings" "" "$(cat "$scratch/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS CONFIGURATION "HTTP SURFACE" DIAGNOSTICS \
    "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$page" || fail "manual page lacks section $section"
done
for text in "/etc/lumaris/.config/" "SERVER_SERVER_PORT" "LUMARIS_COMPLETION" "has no access control" \
    "journalctl -u lumaris"; do
    expect_contains "manual page" "$text" "$(tr -s ' \n' ' ' <<<"$page")"
done

finish
