#!/usr/bin/env bash
# Cross-builds the Windows program, build-win/brisalto-bridge.exe: one static .exe that
# needs no DLL beyond Windows' own. OpenSSL for Windows is built from Debian's source
# package on the first run and reused afterwards.
#
# The build is reproducible: the same commit gives the same bytes in any folder, at any
# time (no time stamp in the PE header, SOURCE_DATE_EPOCH for every date, no folder names
# in the binary, archives without dates). BRIDGE_WIN_OPENSSL names an OpenSSL built
# before, to build with instead of building it again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

need=()
for p in g++-mingw-w64-x86-64-posix dpkg-dev make perl libboost1.81-dev cmake; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi

# Every date a build records is the commit's, so that two builds agree.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH

# OpenSSL keeps its install prefix in the library (OPENSSLDIR and the like); a fixed one,
# installed under the build folder, keeps the folder's name out of the .exe.
ssl_prefix=/opt/brisalto-openssl
ssl=${BRIDGE_WIN_OPENSSL:-$out/openssl$ssl_prefix}
# Nothing outside the .exe may change what it does: OpenSSL reads no configuration file
# by itself (the compiled-in folder is C:\opt\... on Windows, which any account may
# create), and cannot load an engine or provider DLL; the providers it needs are built in.
ssl_options="no-shared no-tests no-module no-dso no-engine no-autoload-config"
if [ ! -f "$ssl/lib/libssl.a" ] || [ "$(cat "$ssl/options" 2>/dev/null)" != "$ssl_options" ]; then
  # Debian ships no OpenSSL for mingw: build the static libraries from its source package.
  if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    $sudo apt-get update -qq
  fi
  src=$out/openssl-src
  rm -rf "$src" "$out/openssl" && mkdir -p "$src"
  # The security suite's newest source is not always published; bookworm's always is.
  (cd "$src" && { apt-get source -qq --download-only openssl >/dev/null 2>&1 ||
                  apt-get source -qq --download-only openssl/bookworm >/dev/null; })
  tarball=$(ls "$src"/openssl_*.orig.tar.gz | sort -V | tail -1)
  tar -xzf "$tarball" -C "$src"
  dir=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -1)
  (cd "$dir" &&
   # shellcheck disable=SC2086
   ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$ssl_prefix" --libdir=lib \
     $ssl_options >/dev/null &&
   make -j"$(nproc)" build_libs >/dev/null &&
   make install_dev DESTDIR="$out/openssl" >/dev/null)
  echo "$ssl_options" > "$ssl/options"
fi

# Only Boost from the system's include folder: the rest of it would shadow mingw's headers.
mkdir -p "$out/boost-include"
ln -sfn /usr/include/boost "$out/boost-include/boost"

cmake -S . -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_WINDOWS_BOOST="$out/boost-include" \
  -DOPENSSL_ROOT_DIR="$ssl" -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$ssl/include" \
  -DOPENSSL_SSL_LIBRARY="$ssl/lib/libssl.a" -DOPENSSL_CRYPTO_LIBRARY="$ssl/lib/libcrypto.a" \
  -DSSL_EAY="$ssl/lib/libssl.a" -DLIB_EAY="$ssl/lib/libcrypto.a" >/dev/null
cmake --build "$out/cmake" -j"$(nproc)" --target brisalto-bridge
cp "$out/cmake/brisalto-bridge.exe" "$out/brisalto-bridge.exe"
echo "$out/brisalto-bridge.exe"
