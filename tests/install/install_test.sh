#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR
# Installs into a scratch prefix, then builds and runs a C program that makes
# and evaluates keys: shared through pkg-config with an rpath, static through
# `pkg-config --static` (a fully static program; not with the sanitizers,
# which cannot link one), and through the CMake package, dpf::dpf and
# dpf::dpf_static (the package found without components: it needs neither
# the JSON reader nor the server component's targets), and, when the package
# holds the server component, a C++ program through dpf::posting_server. None
# of them sees the build tree.
set -euo pipefail
build=$1 src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$CMAKE" --install "$build" --prefix "$scratch/prefix" >/dev/null
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$scratch/prefix" -name dpf.pc)")
libdir=$(pkg-config --variable=libdir dpf)

# run NAME shared|static: runs the program; a shared one must load the
# installed libdpf.so, a static one none.
run() {
  local program=$scratch/$1 loaded
  "$program"
  loaded=$(ldd "$program" 2>/dev/null | sed -n 's/^\s*libdpf\.so[^ ]* => \(\S*\).*/\1/p' || true)
  if [ "$2" = shared ] && [ "$(dirname "$(realpath "${loaded:-/none}")")" != "$(realpath "$libdir")" ]; then
    echo "$1 does not load libdpf.so from $libdir (but '$loaded')" >&2; exit 1
  fi
  if [ "$2" = static ] && [ -n "$loaded" ]; then
    echo "$1 loads $loaded although linked statically" >&2; exit 1
  fi
}

# shellcheck disable=SC2046,SC2086
"$CC" ${CONSUMER_CFLAGS:-} "$src/consumer.c" $(pkg-config --cflags --libs dpf) -Wl,-rpath,"$libdir" \
  -o "$scratch/pkg_config_shared"
run pkg_config_shared shared
if [ -z "${CONSUMER_CFLAGS:-}" ]; then
  # shellcheck disable=SC2046
  "$CC" -static "$src/consumer.c" $(pkg-config --cflags --static --libs dpf) -o "$scratch/pkg_config_static" \
    2> "$scratch/static.log" || { cat "$scratch/static.log" >&2; exit 1; }
  run pkg_config_static static
fi

mkdir "$scratch/cmake"
cat > "$scratch/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(dpf REQUIRED)
if(TARGET dpf::posting_server)
  message(FATAL_ERROR "the package without components brings the server component")
endif()
add_executable(cmake_shared "$src/consumer.c")
target_link_libraries(cmake_shared dpf::dpf)
add_executable(cmake_static "$src/consumer.c")
target_link_libraries(cmake_static dpf::dpf_static)
CMAKE
"$CMAKE" -S "$scratch/cmake" -B "$scratch/cmake/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="${CONSUMER_CFLAGS:-}" >/dev/null
"$CMAKE" --build "$scratch/cmake/build" >/dev/null
cp "$scratch/cmake/build/cmake_shared" "$scratch/cmake/build/cmake_static" "$scratch"
run cmake_shared shared
run cmake_static static

if [ -f "$(dirname "$(find "$scratch/prefix" -name dpfConfig.cmake)")/dpfServerTargets.cmake" ]; then
  mkdir "$scratch/server"
  cat > "$scratch/server/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(server_consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(dpf REQUIRED COMPONENTS server)
add_executable(server_consumer "$src/server_consumer.cpp")
target_link_libraries(server_consumer dpf::posting_server)
CMAKE
  "$CMAKE" -S "$scratch/server" -B "$scratch/server/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="${CONSUMER_CFLAGS:-}" >/dev/null
  "$CMAKE" --build "$scratch/server/build" >/dev/null
  "$scratch/server/build/server_consumer"
  echo "the installed server library links and runs through the component server, dpf::posting_server"
fi
echo "the installed library links and runs through pkg-config (shared and static) and the CMake package"
