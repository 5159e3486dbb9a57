#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$CMAKE" --install "$build" --prefix "$scratch/prefix" >/dev/null
libdir=$(dirname "$(find "$scratch/prefix" -name dpf.pc)")/..

export PKG_CONFIG_PATH="$libdir/pkgconfig"
"$CC" ${CONSUMER_CFLAGS:-} "$src/consumer.c" $(pkg-config --cflags --libs dpf) -o "$scratch/by_pkg_config"
LD_LIBRARY_PATH="$libdir" "$scratch/by_pkg_config"

mkdir "$scratch/cmake"
cat > "$scratch/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(dpf REQUIRED)
add_executable(by_find_package "$src/consumer.c")
target_link_libraries(by_find_package dpf::dpf_static)
CMAKE
"$CMAKE" -S "$scratch/cmake" -B "$scratch/cmake/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_C_FLAGS="${CONSUMER_CFLAGS:-}" >/dev/null
"$CMAKE" --build "$scratch/cmake/build" >/dev/null
"$scratch/cmake/build/by_find_package"
echo "installed library links through pkg-config and find_package"
