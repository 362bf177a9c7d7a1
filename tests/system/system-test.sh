#!/usr/bin/env bash
# The Debian package under a real systemd, as an operator meets it: a minimal Debian 12 root made
# by debootstrap from the mirror this machine's apt uses, booted with systemd-nspawn on a private
# network (the container reaches nothing but its own loopback), the package installed, and the
# promises of the README and the unit checked through nsenter. One PASS or FAIL line per check,
# the count last; the status is 1 when a check failed. Needs root. The container is powered off
# and its root removed however the run ends.
#
#     tests/system/system-test.sh BUILD_DIR      (make system-test)
set -uo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR}")
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root (debootstrap and systemd-nspawn need it)" >&2; exit 2; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$build/lumaris_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "$0: no package $deb (make package)" >&2; exit 2; }
suite=bookworm

# The root lies beside the build, on its file system: /tmp may be a small tmpfs.
scratch=$(mktemp -d "$build/system-test.XXXXXX")
root=$scratch/root
nspawn_pid='' init_pid=''

passed=0 failed=0
# Runs a check in this shell (it may set what later checks use): PASS when the command succeeds,
# with what it printed in brackets, else FAIL with what it printed; one line either way.
check() {  # what, command...
    local what=$1 out
    shift
    if "$@" >"$scratch/check.out" 2>&1; then
        out=$(tr -s '\n\t' '  ' <"$scratch/check.out" | sed 's/ $//')
        echo "PASS $what${out:+ ($out)}"
        passed=$((passed + 1))
    else
        out=$(tr -s '\n\t' '  ' <"$scratch/check.out" | sed 's/ $//' | cut -c1-400)
        echo "FAIL $what: $out"
        failed=$((failed + 1))
    fi
}
# What a check function prints when a value is not the one wanted.
expect() {  # what, want, got
    [ "$2" == "$3" ] || { echo "$1: want [$2], got [$3]"; return 1; }
}
# Retries a command every 0.1 s until it succeeds; the last try's output explains a timeout.
eventually() {  # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || { "$@"; return 1; }
        sleep 0.1
    done
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# The mirror of the suite in this machine's apt sources: one-line sources.list entries or deb822
# .sources stanzas, the first enabled one that serves it.
mirror() {
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -E 's/#.*//; s/\[[^]]*\]//' | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                types = uris = suites = ""; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^Types:/) types = " " substr($i, 7) " "
                    if ($i ~ /^URIs:/) uris = substr($i, 6)
                    if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
                    if ($i ~ /^Enabled:/) enabled = substr($i, 9)
                }
                gsub(/[ \t]+/, " ", types); gsub(/[ \t]+/, " ", suites); gsub(/[ \t]/, "", enabled)
                split(uris, uri, " ")
                if (types ~ / deb / && suites ~ " " suite " " && enabled != "no" && uri[1] != "") print uri[1]
            }'
    } | head -1
}

# The container's PID 1: the descendant of systemd-nspawn that is process 1 of its namespace.
find_init() {
    local queue=("$nspawn_pid") pid
    while [ ${#queue[@]} -gt 0 ]; do
        pid=${queue[0]}
        queue=("${queue[@]:1}")
        if [[ $(grep '^NSpid:' "/proc/$pid/status" 2>/dev/null) =~ ^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$ ]]; then
            echo "$pid"
            return 0
        fi
        queue+=($(cat /proc/"$pid"/task/*/children 2>/dev/null))
    done
    return 1
}
# A command in the container's namespaces and root, with a clean environment.
in_container() {
    nsenter --target "$init_pid" --all --root --wd \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= DEBIAN_FRONTEND=noninteractive "$@"
}
boot() {
    systemd-nspawn --quiet --directory="$root" --boot --private-network --register=no --keep-unit \
        --console=read-only </dev/null >>"$scratch/console.log" 2>&1 &
    nspawn_pid=$!
    eventually 30 find_init || return 1
    init_pid=$(find_init)
    # degraded is enough: some units of a full system have nothing to do in a container.
    local state
    state=$(timeout 60 nsenter --target "$init_pid" --all --root --wd systemctl is-system-running --wait)
    [[ $state == running || $state == degraded ]] || { echo "system state $state"; return 1; }
}
# An orderly poweroff (systemd-nspawn turns SIGTERM into one for a booted container), then force.
power_off() {
    [ -n "$nspawn_pid" ] || return 0
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 300); do
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        [ -n "$init_pid" ] && kill -KILL "$init_pid" 2>/dev/null  # ends every process of the container
        kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
    nspawn_pid='' init_pid=''
}
cleanup() {
    trap - EXIT INT TERM
    power_off
    # systemd-nspawn unmounts what it mounted; whatever is still mounted below is not removed.
    findmnt -rn -o TARGET | grep "^$scratch/" | sort -r | xargs -r umount -l
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- The package as lintian sees it, every tag shown: no error or warning, and the hardening of
# a network daemon (those tags are only informational).
lintian_report() {
    local report
    report=$(lintian --fail-on none --pedantic -I "$deb" 2>&1 | grep -E '^[EW]: |: hardening-')
    expect "errors, warnings and hardening tags" "" "$report"
}
check "lintian --pedantic -I: no error, warning or hardening tag" lintian_report

# --- A minimal Debian 12 with systemd, what the checks use (curl, man, bash completion) and the
# package's dependencies, so that it installs without a network.
make_root() {
    local source dependencies
    source=$(mirror)
    [ -n "$source" ] || { echo "no apt source serves $suite"; return 1; }
    dependencies=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//' | xargs | tr ' ' ',')
    debootstrap --variant=minbase --include="systemd,systemd-sysv,curl,man-db,bash-completion,$dependencies" \
        "$suite" "$root" "$source" >"$scratch/debootstrap.log" 2>&1 || { tail -5 "$scratch/debootstrap.log"; return 1; }
    cp "$deb" "$root/root/lumaris.deb"
    # The versioned binary of the build tree, for its JSON records.
    cp "$build/src/lumaris-versioned" "$root/usr/local/bin/"
}
check "debootstrap --variant=minbase $suite" make_root
[ -f "$root/root/lumaris.deb" ] || finish
check "the container boots (systemd-nspawn -b --private-network)" boot
[ -n "$init_pid" ] || finish

# --- Installing and enabling.
unit_state() { echo "$(in_container systemctl is-active lumaris) $(in_container systemctl is-enabled lumaris)"; }
installs_stopped() {
    in_container apt-get install -y -q /root/lumaris.deb </dev/null >"$scratch/apt.log" 2>&1 ||
        { tail -5 "$scratch/apt.log"; return 1; }
    expect "state after installation" "inactive disabled" "$(unit_state)"
}
check "apt install ./lumaris.deb leaves the service stopped and disabled" installs_stopped

http_status() {  # port, target
    in_container curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$1$2"
}
answers() {  # port
    [ "$(http_status "$1" /ping)" = 200 ]
}
enables() {
    local out
    out=$(in_container systemctl enable --now lumaris 2>&1) || { echo "$out"; return 1; }
    expect "state" "active enabled" "$(unit_state)" || return 1
    eventually 5 answers 80 || { echo "/ping on port 80 does not answer"; return 1; }
}
check "systemctl enable --now lumaris starts it" enables
ping_body() {
    expect "GET /ping" ". 200" "$(in_container curl -s -w ' %{http_code}' --max-time 5 http://127.0.0.1/ping)"
}
check "/ping answers 200 with its body" ping_body

journal() {  # journalctl arguments...: the service's records
    in_container journalctl --no-pager -q -u lumaris "$@"
}
logged_nothing() { journal -o cat | grep -q 'request completed.*"/nothing"'; }
request_record() {
    http_status 80 /nothing >/dev/null
    eventually 5 logged_nothing || { echo "no request record for /nothing"; return 1; }
}
check "the request record is in the journal" request_record
info_records() {
    journal -p info -o cat | grep -q 'request completed' || { echo "journalctl -p info shows no request record"; return 1; }
}
check "journalctl -u lumaris -p info shows the request records" info_records
# The server's own lines are entries of the journal too: the semicolon warning at warning
# priority, with its date prefix, and not among the info-only entries.
logged_semicolon() { journal -p warning -o cat | grep -q 'http: the query of a request from 127.0.0.1:.* contains a semicolon'; }
warning_line() {
    http_status 80 '/nothing?a=1;b=2' >/dev/null
    eventually 5 logged_semicolon || { echo "journalctl -p warning shows no semicolon line"; return 1; }
    ! journal -p err -o cat | grep -q 'contains a semicolon' || { echo "the warning is at error priority"; return 1; }
}
check "journalctl -u lumaris -p warning shows the server's own semicolon warning" warning_line

# --- The sandbox, as the kernel holds it for the running process.
main_pid() { in_container systemctl show -p MainPID --value lumaris; }
status_field() {  # name
    in_container sed -n "s/^$1:[[:space:]]*//p" "/proc/$(main_pid)/status"
}
dynamic_user() {
    local uid
    uid=$(status_field Uid | awk '{ print $1 }')
    # systemd allocates dynamic users from 61184 to 65519.
    [[ $uid =~ ^[0-9]+$ ]] && [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || { echo "Uid $uid"; return 1; }
    echo "uid $uid"
}
check "runs as a dynamic user" dynamic_user
only_bind_capability() {
    local field bad=0
    for field in CapPrm CapEff CapBnd CapAmb; do
        expect "$field" 0000000000000400 "$(status_field "$field")" || bad=1  # bit 10, CAP_NET_BIND_SERVICE
    done
    return $bad
}
check "holds CAP_NET_BIND_SERVICE only" only_bind_capability
no_new_privileges() { expect "NoNewPrivs" 1 "$(status_field NoNewPrivs)"; }
check "NoNewPrivs is set" no_new_privileges
seccomp() { expect "Seccomp" 2 "$(status_field Seccomp)"; }
check "a seccomp filter is in force" seccomp
exposure() {
    local rating
    rating=$(in_container systemd-analyze security --no-pager lumaris 2>&1 |
        sed -n 's/.*Overall exposure level for lumaris.service: \([0-9.]* [A-Z]*\).*/\1/p')
    expect "exposure" "1.4 OK" "$rating"  # as the README quotes it
}
check "systemd-analyze security lumaris rates it 1.4 OK" exposure

# --- systemd brings it back after a crash.
serves_anew() {  # the main PID before
    local pid
    pid=$(main_pid)
    [ "$pid" != 0 ] && [ "$pid" != "$1" ] && answers 80
}
comes_back() {
    local before start
    before=$(main_pid)
    start=$EPOCHREALTIME
    in_container sh -c "kill -KILL $before"  # the shell's kill: procps is not in a minimal root
    eventually 10 serves_anew "$before" || { echo "not back within 10 s"; return 1; }
    awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { printf "back in %.1f s", end - start }'
}
check "kill -9 of the main process: systemd restarts it" comes_back

# --- Every diagnostics route under the sandbox: each answers, and no system call the filter
# refuses ends the process (it would be killed by SIGSYS and restarted).
pid_before=$(main_pid)
restarts_before=$(in_container systemctl show -p NRestarts --value lumaris)
route_answers() { expect "status" 200 "$(http_status 80 "$1")"; }
for route in /profiler/pprof/ "/profiler/pprof/profile?seconds=1" "/profiler/pprof/trace?seconds=0.5" \
    /profiler/pprof/heap "/profiler/pprof/heap?gc=1" "/profiler/pprof/allocs?seconds=1" \
    "/profiler/pprof/tasks?debug=2" /profiler/pprof/threadcreate /profiler/pprof/mutex \
    /profiler/pprof/block /profiler/vars /profiler/pprof/cmdline "/profiler/pprof/symbol?0x1000"; do
    check "GET $route answers 200 under the sandbox" route_answers "$route"
done
same_process() {
    expect "main process" "$pid_before" "$(main_pid)" || return 1
    expect "restarts" "$restarts_before" "$(in_container systemctl show -p NRestarts --value lumaris)" || return 1
    ! journal -o cat | grep -E 'status=31/SYS|SIGSYS' || return 1
}
check "the diagnostics routes kill nothing (no SIGSYS, no restart)" same_process

# --- A stop or restart cuts the requests in flight.
cuts_requests() {
    local code
    in_container sh -c 'curl -s -o /dev/null --max-time 20 "http://127.0.0.1/profiler/pprof/profile?seconds=5"
        echo $? >/run/cut-request' &
    local client=$!
    sleep 1
    in_container systemctl restart lumaris
    wait "$client"
    code=$(in_container cat /run/cut-request)
    # 52: empty reply, 56: connection reset; 0 would mean the restart waited for the answer.
    [[ $code == 52 || $code == 56 || $code == 18 ]] || { echo "curl status $code"; return 1; }
    eventually 5 answers 80
}
check "a restart cuts the request in flight" cuts_requests

# --- The manual page and the bash completion, in an operator's login shell.
manual() {
    in_container bash -lic 'MANWIDTH=80 man -P cat lumaris' 2>/dev/null | grep -q '^SYNOPSIS' ||
        { echo "man lumaris shows no SYNOPSIS"; return 1; }
}
check "man lumaris in a login shell" manual
completion() {
    expect "completion" "complete -F _lumaris lumaris" \
        "$(in_container bash -lic '__load_completion lumaris && complete -p lumaris' 2>/dev/null)"
}
check "bash completion of lumaris in a login shell" completion

# --- The configuration: an edit and a restart, upgrades, port names, faults.
config=/etc/lumaris/.config/config.yaml
set_port() {  # port text
    in_container sed -i "s/^  Port: .*/  Port: \"$1\"/" "$config"
}
port_edit() {
    set_port 8080
    in_container systemctl restart lumaris || return 1
    eventually 5 answers 8080 || { echo "no answer on 8080"; return 1; }
    expect "port 80" 000 "$(http_status 80 /ping)"
}
check "a port edit and a restart move it to 8080" port_edit
upgrade_keeps_edit() {
    local before
    before=$(main_pid)
    in_container dpkg -i /root/lumaris.deb </dev/null >"$scratch/upgrade.log" 2>&1 || { tail -5 "$scratch/upgrade.log"; return 1; }
    in_container grep -q '^  Port: "8080"$' "$config" || { echo "the edited port is gone"; return 1; }
    eventually 5 answers 8080 || { echo "no answer on 8080 after the upgrade"; return 1; }
    [ "$(main_pid)" != "$before" ] || { echo "the running service was not restarted"; return 1; }
}
check "an upgrade keeps the edited conffile and restarts the service" upgrade_keeps_edit
service_name() {
    set_port http
    in_container systemctl restart lumaris || return 1
    eventually 5 answers 80 || { echo "Port \"http\" does not answer on 80: $(journal -n 3 -o cat)"; return 1; }
}
check "Port: \"http\" listens on port 80 (netbase)" service_name

exited_1() { [ "$(in_container systemctl show -p ExecMainCode,ExecMainStatus --value lumaris | xargs)" = "1 1" ]; }
# Waits until the start that was asked for has ended with exit status 1 and the journal says why.
failed_start() {  # text the journal shows
    eventually 10 exited_1 ||
        { echo "no exit with status 1: $(in_container systemctl show -p ExecMainCode,ExecMainStatus lumaris | xargs)"; return 1; }
    journal --after-cursor="$cursor" -o cat | grep -q "$1" || { echo "the journal does not show \"$1\""; return 1; }
}
mark() { cursor=$(in_container journalctl -q -n 1 -o cat --show-cursor | sed -n 's/^-- cursor: //p'); }
# Stops the restarts of a failing service and forgets its failures and its start count.
clear_failure() {
    in_container systemctl stop lumaris
    in_container systemctl reset-failed lumaris 2>/dev/null
}
broken_yaml() {
    mark
    in_container cp "$config" /root/config.yaml
    in_container sh -c "printf 'Server: [\n' >$config"
    in_container systemctl restart lumaris 2>/dev/null
    failed_start "did not find expected node content"
}
check "a broken YAML file fails the start with status 1" broken_yaml
clear_failure
unreadable() {
    mark
    in_container cp /root/config.yaml "$config"
    in_container chmod 0600 "$config"
    in_container systemctl start lumaris 2>/dev/null
    failed_start "open $config: permission denied"
}
check "a configuration file at mode 0600 fails the start: permission denied" unreadable
clear_failure
in_container chmod 0644 "$config"
set_port 80

# --- A port that another process holds: a second lumaris, started as root with the port from the
# environment (it searches for its configuration, so the variable applies).
taken_port() {
    local status
    in_container systemd-run -q --unit=port-holder -E SERVER_PORT=80 /usr/bin/lumaris serve
    eventually 5 answers 80 || { echo "the process meant to hold port 80 does not answer"; return 1; }
    mark
    in_container systemctl start lumaris >/dev/null 2>&1
    status=$?
    expect "systemctl start" 1 "$status" || return 1
    expect "exit status" "1" "$(in_container systemctl show -p ExecMainStatus --value lumaris)"
}
check "systemctl start on a taken port fails with status 1" taken_port
# systemd refuses the restart that would pass the limit; the unit's result stays the exit code.
limit_hit() {
    [ "$(in_container systemctl is-failed lumaris)" = failed ] &&
        journal --after-cursor="$cursor" -o cat | grep -q 'Start request repeated too quickly'
}
start_limit() {
    eventually 30 limit_hit ||
        { in_container systemctl show -p Result,ActiveState,SubState,NRestarts lumaris; return 1; }
    expect "starts before the limit" 5 "$(journal --after-cursor="$cursor" -o cat | grep -c 'server listen on address :80')"
}
check "the start limit stops it after five starts (four restarts)" start_limit
error_records() {
    local errors
    errors=$(journal --after-cursor="$cursor" -p err -o cat)
    [[ $errors == *"server error listen tcp :80: bind: address already in use"* ]] ||
        { echo "journalctl -p err shows no error record"; return 1; }
    [[ $errors != *"request completed"* && $errors != *"server listen on address"* ]] ||
        { echo "journalctl -p err shows info records"; return 1; }
}
check "journalctl -u lumaris -p err shows the error record and no info record" error_records
# The error record of a snapshot build carries its stack: one journal entry, the whole record.
one_entry_stack() {
    journal --after-cursor="$cursor" -o json --output-fields=MESSAGE | python3 -c '
import json, sys
messages = []
for line in sys.stdin:
    message = json.loads(line).get("MESSAGE", "")
    messages.append(bytes(message).decode() if isinstance(message, list) else message)
errors = [m for m in messages if "server error" in m]
if not errors:
    sys.exit("no error record")
if "\n" not in errors[0] or "serve.cpp:" not in errors[0]:
    sys.exit("the error entry holds no stack: " + repr(errors[0]))
stray = [m for m in messages if m.startswith("\t")]
if stray:
    sys.exit("%d entries are lines of a stack" % len(stray))'
}
check "an error record with its stack is one journal entry" one_entry_stack
in_container systemctl stop port-holder
clear_failure
in_container systemctl start lumaris
eventually 5 answers 80

# --- A versioned build writes JSON records.
json_records() {
    in_container mkdir -p /run/systemd/system/lumaris.service.d
    in_container sh -c "printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/lumaris-versioned --config $config serve\n' \
        >/run/systemd/system/lumaris.service.d/versioned.conf"
    in_container systemctl daemon-reload
    mark
    in_container systemctl restart lumaris
    eventually 5 answers 80 || return 1
    http_status 80 /nothing >/dev/null
    sleep 0.5
    journal --after-cursor="$cursor" -o cat | python3 -c '
import json, sys
records = [json.loads(line) for line in sys.stdin if line.startswith("{")]
requests = [r for r in records if r.get("msg") == "request completed" and r.get("request") == "/nothing"]
if not requests or requests[0].get("status") != 404 or requests[0].get("level") != "info":
    sys.exit("no JSON request record among %d records" % len(records))'
    local result=$?
    in_container rm -r /run/systemd/system/lumaris.service.d
    in_container systemctl daemon-reload
    in_container systemctl restart lumaris
    return $result
}
check "a versioned build's records are JSON objects in the journal" json_records

# --- The enabled unit starts at boot.
at_boot() {
    power_off
    boot || return 1
    expect "state after boot" "active enabled" "$(unit_state)" || return 1
    eventually 5 answers 80
}
check "the enabled service runs when the container boots again" at_boot
[ -n "$init_pid" ] || finish

# --- Removal stops it and keeps the configuration; purge takes the configuration and the link.
removes() {
    in_container apt-get remove -y -q lumaris </dev/null >"$scratch/remove.log" 2>&1 || { tail -5 "$scratch/remove.log"; return 1; }
    expect "state" inactive "$(in_container systemctl is-active lumaris)" || return 1
    ! in_container test -e /usr/bin/lumaris || { echo "the binary is left"; return 1; }
    in_container test -f "$config" || { echo "the configuration is gone"; return 1; }
    expect "port 80" 000 "$(http_status 80 /ping)"
}
check "apt remove stops the service and keeps the configuration" removes
purges() {
    in_container apt-get purge -y -q lumaris </dev/null >"$scratch/purge.log" 2>&1 || { tail -5 "$scratch/purge.log"; return 1; }
    ! in_container test -e /etc/lumaris || { echo "/etc/lumaris is left"; return 1; }
    ! in_container test -L /etc/systemd/system/multi-user.target.wants/lumaris.service || { echo "the enablement link is left"; return 1; }
    expect "unit files" "" "$(in_container systemctl list-unit-files --no-legend lumaris.service)"
}
check "apt purge removes the configuration and the enablement link" purges

finish
