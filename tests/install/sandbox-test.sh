#!/usr/bin/env bash
# The installed binary keeps inside the sandbox of its unit while it serves every route: the
# system calls it makes pass the unit's SystemCallFilter lines, it maps no memory both writable
# and executable (MemoryDenyWriteExecute), its sockets are of the RestrictAddressFamilies, and it
# writes only in its temporary directory (ProtectSystem=strict with PrivateTmp) and through its
# own descriptors. There is no systemd to run the unit here, so
# strace records what the sandbox would meet, with the environment the unit's manager gives: a
# notification socket (absent here, the service's sends fail unseen) and standard error named as
# the journal's stream (no journal here either: the records fall back to standard error).
source "$(dirname "$0")/lib.sh"

prefix=$scratch/prefix
install_tree "$prefix"
unit=$prefix/lib/systemd/system/lumaris.service

port=$(free_port)
: >"$scratch/service.log"
SERVER_PORT=$port NOTIFY_SOCKET=$scratch/notify JOURNAL_STREAM=$(stat -c %d:%i "$scratch/service.log") \
    strace -f -qq -o "$scratch/trace" "$prefix/bin/lumaris" serve >/dev/null 2>"$scratch/service.log" &
tracer=$!
for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/ping" >/dev/null && break
    sleep 0.05
done
for route in /ping /profiler/pprof/ "/profiler/pprof/profile?seconds=1" "/profiler/pprof/trace?seconds=0.5" \
    /profiler/pprof/heap "/profiler/pprof/heap?gc=1" "/profiler/pprof/allocs?seconds=1" \
    "/profiler/pprof/tasks?debug=2" /profiler/pprof/threadcreate /profiler/pprof/mutex /profiler/pprof/block \
    /profiler/vars /profiler/pprof/cmdline "/profiler/pprof/symbol?0x1000" /nothing; do
    status=$(curl -s --compressed --max-time 20 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$route")
    case $route in
        /nothing) expect_eq "$route" 404 "$status" ;;
        /profiler/pprof/heap* | /profiler/pprof/allocs*)
            [[ $status == 200 || $status == 500 ]] || fail "$route: $status" ;;  # 500 without jemalloc
        *) expect_eq "$route" 200 "$status" ;;
    esac
done
# strace holds off fatal signals while it writes a trace file; it ends with the service, which
# is the first process of the trace.
kill "$(awk 'NR == 1 { print $1 }' "$scratch/trace")"
wait "$tracer"

# The names a filter line allows, its groups expanded.
expand() {
    local word
    for word in "$@"; do
        case $word in
            @*) systemd-analyze syscall-filter "$word" | tail -n +2 | sed 's/^ *//; s/ *#.*//' |
                    while read -r name; do [ -n "$name" ] && expand "$name"; done ;;
            *) echo "$word" ;;
        esac
    done
}
allowed=() denied=()
while read -r line; do
    value=${line#SystemCallFilter=}
    if [[ $value == "~"* ]]; then
        mapfile -t -O "${#denied[@]}" denied < <(expand ${value#"~"})
    else
        mapfile -t -O "${#allowed[@]}" allowed < <(expand $value)
    fi
done < <(grep '^SystemCallFilter=' "$unit")
used=$(sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$scratch/trace" | sort -u)
outside=$(comm -23 <(echo "$used") <(printf '%s\n' "${allowed[@]}" | sort -u))
expect_eq "system calls the filter does not allow" "" "$(echo $outside)"
refused=$(comm -12 <(echo "$used") <(printf '%s\n' "${denied[@]}" | sort -u))
expect_eq "system calls the filter refuses" "" "$(echo $refused)"

# MemoryDenyWriteExecute: no mapping both writable and executable, no code made executable later.
wx=$(grep -E ' (mmap|mprotect|pkey_mprotect)\(' "$scratch/trace" |
    grep -E 'PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE|^[0-9]+ +(pkey_)?mprotect\(.*PROT_EXEC')
expect_eq "writable and executable memory" "" "$wx"

grep -q 'sendmsg(.*"READY=1"' "$scratch/trace" || fail "no readiness notification was sent"
grep -q 'connect(.*sun_path="/run/systemd/journal/socket"' "$scratch/trace" || fail "the journal's socket was not sought"
grep -q 'server listen on address' "$scratch/service.log" || fail "the records did not fall back to standard error"

families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in $(sed -n 's/^[0-9]* *socket(\([A-Z_0-9]*\),.*/\1/p' "$scratch/trace" | sort -u); do
    [[ " $families " == *" $family "* ]] || fail "socket of family $family outside RestrictAddressFamilies=$families"
done

# Writes: files it creates or opens for writing lie in its temporary directory or are its own
# descriptors.
writes=$(grep -E ' (creat\(|open(at)?\(.*O_(WRONLY|RDWR|CREAT))' "$scratch/trace" | grep -v ' = -1 ' |
    sed -n 's/[^"]*"\([^"]*\)".*/\1/p' | sort -u)
for path in $writes; do
    [[ $path == /tmp/* || $path == /proc/self/fd/* ]] || fail "writes $path outside /tmp"
done
grep -q '/tmp/lumaris-profile-' <<<"$writes" || fail "the CPU profile's temporary file was not seen"

finish
