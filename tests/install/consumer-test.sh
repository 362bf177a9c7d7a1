#!/usr/bin/env bash
# The libraries as another project uses them, run as README's "The libraries in another project"
# shows them: the install's development component found as a CMake package in a scratch prefix,
# and the source tree added with add_subdirectory, which needs no test framework and brings no
# tests, no daemon and none of its install rules. Each consumer (tests/install/consumer/) serves
# requests in process and logs a JSON record of each answer.
source "$(dirname "$0")/lib.sh"

consumer=$scratch/consumer
cp -r "$SOURCE_DIR/tests/install/consumer" "$consumer"
jobs=$(nproc)
((jobs > 8)) && jobs=8

# The README's indented blocks in its part on the libraries, the nth of them.
readme_block() {  # n
    awk -v want="$1" '
        /^#/ { inside = ($0 == "### The libraries in another project"); next }
        inside && /^    / { if (!inblock) { block++; inblock = 1 } if (block == want) print substr($0, 5); next }
        { inblock = 0 }' "$SOURCE_DIR/README.md"
}
# Every line of a README block stands as it is in the consumer's file.
expect_block_in() {  # n, file
    local block line
    block=$(readme_block "$1")
    [ -n "$block" ] || fail "README block $1 is missing"
    while IFS= read -r line; do
        grep -qxF -- "$line" "$2" || fail "README's [$line] is not in ${2#"$consumer"/}"
    done <<<"$block"
}

# Found as a package: the README's commands, as printed, in a directory where build/release is
# this build tree and app/ the consumer project.
expect_block_in 2 "$consumer/find-package/CMakeLists.txt"
mkdir "$scratch/home" "$scratch/build"
ln -s "$BUILD_DIR" "$scratch/build/release"
ln -s "$consumer/find-package" "$scratch/app"
(cd "$scratch" && HOME=$scratch/home bash -ec "$(readme_block 1)") >"$scratch/find-package.log" 2>&1 ||
    { cat "$scratch/find-package.log" >&2; fail "README's install and consumer build"; }

# The component holds every header under its library's prefix, the static libraries and the
# package files, and nothing else.
prefix=$scratch/home/lumaris
expect_eq "installed headers" "$( (cd "$SOURCE_DIR/lib" && find lumaris -name '*.h'
    cd "$SOURCE_DIR/src" && find lumaris -name '*.h') | sort)" \
    "$(cd "$prefix/include" && find . -type f -printf '%P\n' | sort)"
libraries=$(for dir in "$SOURCE_DIR"/lib/lumaris/*/; do
    compgen -G "$dir*.cpp" >/dev/null && basename "$dir"
done)
expect_eq "installed libraries and package files" "$(printf '%s\n' cmake/Lumaris/LumarisConfig.cmake \
    cmake/Lumaris/LumarisConfigVersion.cmake cmake/Lumaris/LumarisTargets-CONFIG.cmake \
    cmake/Lumaris/LumarisTargets.cmake $(printf 'liblumaris_%s.a\n' $libraries service version) | sort)" \
    "$(cd "$prefix/lib" && find . -type f -printf '%P\n' | sed 's/Targets-[a-z]*\./Targets-CONFIG./' | sort)"

out=$("$scratch/app/build/app" 2>&1) || fail "find-package consumer exited with $?: $out"
expect_contains "the daemon's router answers the probe" '"msg":"probe answered","status":200,"body":"."' "$out"
[[ $out =~ \"requestId\":\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\" ]] ||
    fail "no request identifier in [$out]"

# The example service, a project of its own, on the same installed package: it builds, and its
# route answers beside the daemon's probe.
cmake -S "$SOURCE_DIR/examples/hello" -B "$scratch/hello-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/hello.log" 2>&1 &&
    cmake --build "$scratch/hello-build" -j "$jobs" >>"$scratch/hello.log" 2>&1 ||
    { cat "$scratch/hello.log" >&2; fail "the example service builds on the installed package"; finish; }
mkdir "$scratch/hello-run"
cd "$scratch/hello-run"
start_service "$scratch/hello-build/hello"
expect_eq "the example service's route" "hello, world" \
    "$(curl -fs --max-time 10 "http://127.0.0.1:$service_port/hello")"
stop_service
cd "$scratch"

# Added as a subdirectory, with the test frameworks made unfindable.
sub=$consumer/add-subdirectory
expect_block_in 3 "$sub/CMakeLists.txt"
ln -s "$SOURCE_DIR" "$sub/lumaris"
cmake -S "$sub" -B "$scratch/sub-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON >"$scratch/sub.log" 2>&1 ||
    { cat "$scratch/sub.log" >&2; fail "add_subdirectory consumer configures without GoogleTest"; finish; }
# Its targets are the consumer's, CMake's own and the libraries': no test, benchmark or fuzz
# target, no daemon, no package.
extra=$(cmake --build "$scratch/sub-build" --target help | sed -n 's/^\([^/]*\): .*/\1/p' |
    grep -vxE 'app|all|edit_cache|rebuild_cache|list_install_components|install|build\.ninja|clean|help|(lib)?lumaris_[a-z]+(\.a)?')
expect_eq "targets beside the libraries" "" "$extra"
cmake --build "$scratch/sub-build" -j "$jobs" >>"$scratch/sub.log" 2>&1 ||
    { cat "$scratch/sub.log" >&2; fail "add_subdirectory consumer builds"; finish; }
# The libraries' include roots are lib/ and src/, never the repository root.
expect_eq "include paths" "$(printf -- '-I%s\n' "$sub/lumaris/lib" "$sub/lumaris/src")" \
    "$(grep -oE -- '(^|[ "])-I[^ "]*' "$scratch/sub-build/compile_commands.json" | sed 's/^[ "]//' | sort -u)"

out=$("$scratch/sub-build/app" 2>&1) || fail "add_subdirectory consumer exited with $?: $out"
for answer in '"path":"/hello","status":200,"servedBy":"consumer","body":"hello from a consumer"' \
    '"method":"GET","path":"/elsewhere","status":404' '"method":"PUT","path":"/hello","status":405'; do
    expect_contains "add_subdirectory consumer's answers" "$answer" "$out"
done

# Installing the consumer installs nothing of Lumaris: neither the daemon nor the libraries.
cmake --install "$scratch/sub-build" --prefix "$scratch/sub-prefix" >>"$scratch/sub.log" 2>&1 ||
    fail "cmake --install of the add_subdirectory consumer"
expect_eq "files the consumer's install put down" "" "$(find "$scratch/sub-prefix" -type f 2>/dev/null)"

finish
