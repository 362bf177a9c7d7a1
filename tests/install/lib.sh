# Shared by the install tests: a scratch directory, checks that count failures, and a service
# started from an installed binary. BUILD_DIR and SOURCE_DIR come from ctest.
set -uo pipefail

: "${BUILD_DIR:?set by ctest}" "${SOURCE_DIR:?set by ctest}"
scratch=$(mktemp -d /tmp/lumaris-install-XXXXXX)
service_pid=
cleanup() {
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() {  # what, want, got
    [ "$2" == "$3" ] || fail "$1: want [$2], got [$3]"
}
expect_contains() {  # what, needle, haystack
    [[ $3 == *"$2"* ]] || fail "$1: [$2] not in [$3]"
}
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}

# Installs the build tree below prefix (with DESTDIR when given a second argument).
install_tree() {  # prefix [destdir]
    DESTDIR=${2:-} cmake --install "$BUILD_DIR" --prefix "$1" >"$scratch/install.log" 2>&1 ||
        { cat "$scratch/install.log" >&2; fail "cmake --install --prefix $1"; }
}

# A port free on every local address, picked at random below the kernel's own range, as the C++
# tests pick theirs, so that no client connection of a test beside this one takes it first.
free_port() {
    python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randint(20000, 32767)
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind(("::", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}

# Starts binary serve on a free loopback port; sets service_port, waits for the listen line.
start_service() {  # binary
    service_port=$(free_port)
    SERVER_PORT=$service_port "$1" serve 2>"$scratch/service.log" &
    service_pid=$!
    for _ in $(seq 100); do
        curl -fs "http://127.0.0.1:$service_port/ping" >/dev/null && return 0
        sleep 0.05
    done
    fail "service from $1 did not answer: $(cat "$scratch/service.log")"
}
stop_service() {
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    service_pid=
}

# The stacks of the running service, symbolized in process, name functions and source lines.
expect_symbolized() {  # binary
    start_service "$1"
    local stacks
    stacks=$(curl -fs --max-time 10 "http://127.0.0.1:$service_port/profiler/pprof/tasks?debug=2")
    expect_contains "function names in the stacks of $1" "server::Serve()" "$stacks"
    # Paths of the source tree itself, whichever directory it was built in.
    expect_contains "source lines in the stacks of $1" $'\t./src/lumaris/server/serve.cpp:' "$stacks"
    [[ $stacks != *"$SOURCE_DIR"* ]] || fail "the stacks of $1 name the build directory $SOURCE_DIR"
    stop_service
}
