#!/usr/bin/env bash
# Cross-builds the Windows program, build-win/brisalto-bridge.exe: one static .exe that
# needs no DLL beyond Windows' own. OpenSSL for Windows is built from Debian's source
# package once per version, configuration and toolchain, and kept for every clone on the
# machine in ~/.cache/brisalto-bridge/ (or $XDG_CACHE_HOME/brisalto-bridge/).
#
# The build is reproducible: the same commit gives the same bytes in any folder, at any
# time (no time stamp in the PE header, SOURCE_DATE_EPOCH for every date, no folder names
# in the binary, archives without dates). BRIDGE_WIN_OPENSSL names an OpenSSL built
# before, to build with instead of the kept one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

scripts/install-deps.sh windows

# Every date a build records is the commit's, so that two builds agree.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH

# OpenSSL keeps its install prefix in the library (OPENSSLDIR and the like); a fixed one
# keeps the folder it is kept in out of the .exe.
ssl_prefix=/opt/brisalto-openssl
# Nothing outside the .exe may change what it does: OpenSSL reads no configuration file
# by itself (the compiled-in folder is C:\opt\... on Windows, which any account may
# create), and cannot load an engine or provider DLL; the providers it needs are built in.
ssl_options="no-shared no-tests no-module no-dso no-engine no-autoload-config"
ssl_configure="mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix=$ssl_prefix --libdir=lib $ssl_options"

# Debian ships no OpenSSL for mingw: the static libraries are built from its source
# package. The newest upstream version among its sources is the one wanted (the security
# suite's, or bookworm's).
source_version() {
  apt-get source --print-uris -qq "$1" 2>/dev/null |
    sed -n "s/.* openssl_\([0-9][^ ]*\)\.orig\.tar\.gz .*/\1/p" | head -1
}
enable_sources() {
  if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    $sudo apt-get update -qq
  fi
}

# A kept build is named by its version and a hash of all else that shapes it: the
# configuration, the cross toolchain (compiler, binutils, the Windows headers and
# libraries) and this recipe (raise "recipe" when the steps below change).
ssl_key_text() {
  echo "recipe 1"
  echo "configure $ssl_configure"
  readlink -f "$(command -v x86_64-w64-mingw32-gcc)" "$(command -v x86_64-w64-mingw32-ar)"
  x86_64-w64-mingw32-gcc -v 2>&1 | tail -1
  dpkg-query -W -f='${Package} ${Version}\n' 'gcc-mingw-w64-x86-64*' binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev 2>/dev/null | sort
}
ssl_cache=${XDG_CACHE_HOME:-$HOME/.cache}/brisalto-bridge
ssl_hash=$(ssl_key_text | sha256sum | cut -c1-12)

if [ -n "${BRIDGE_WIN_OPENSSL:-}" ]; then
  ssl=$BRIDGE_WIN_OPENSSL
else
  enable_sources
  wanted=$(printf '%s\n' "$(source_version openssl)" "$(source_version openssl/bookworm)" | sort -V | tail -1)
  ssl=$ssl_cache/openssl-$wanted-$ssl_hash
  if [ -z "$wanted" ] || [ ! -f "$ssl/lib/libssl.a" ]; then
    mkdir -p "$ssl_cache"
    # Left by a run that was killed outright: a build is never taken from here.
    find "$ssl_cache" -maxdepth 1 -name '.building-*' -mmin +1440 -exec rm -rf {} + 2>/dev/null || true
    work=$(mktemp -d "$ssl_cache/.building-openssl.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    chmod 755 "$work"  # apt's download user writes here
    mkdir "$work/src"
    # The security suite's newest source is not always published; bookworm's always is.
    (cd "$work/src" && { apt-get source -qq --download-only openssl >/dev/null 2>&1 ||
                         apt-get source -qq --download-only openssl/bookworm >/dev/null; })
    tarball=$(ls "$work"/src/openssl_*.orig.tar.gz | sort -V | tail -1)
    version=${tarball##*/openssl_}
    version=${version%.orig.tar.gz}
    ssl=$ssl_cache/openssl-$version-$ssl_hash
    if [ ! -f "$ssl/lib/libssl.a" ]; then
      tar -xzf "$tarball" -C "$work/src"
      dir=$work/src/openssl-$version
      # OpenSSL records its build date (OPENSSL_BUILT_ON): the release's own date, so that
      # a kept build is the same whichever commit's build made it.
      ssl_date=$(find "$dir" -type f -printf '%T@\n' | sort -n | tail -1 | cut -d. -f1)
      (cd "$dir" &&
       # shellcheck disable=SC2086
       SOURCE_DATE_EPOCH=$ssl_date ./Configure $ssl_configure >/dev/null &&
       SOURCE_DATE_EPOCH=$ssl_date make -j"$(nproc)" build_libs >/dev/null &&
       make install_dev DESTDIR="$work/install" >/dev/null)
      ssl_key_text > "$work/install$ssl_prefix/key"
      # Only a whole build takes the kept name, in one rename; when another run got there
      # first, its build is the same and stays.
      mv -T "$work/install$ssl_prefix" "$ssl" 2>/dev/null || [ -f "$ssl/lib/libssl.a" ]
    fi
    rm -rf "$work"
    trap - EXIT
  fi
  # Kept builds that no build has used for a month go.
  touch "$ssl"
  find "$ssl_cache" -mindepth 1 -maxdepth 1 -name 'openssl-*' -mtime +30 -exec rm -rf {} + 2>/dev/null || true
fi
# scripts/check-reproducible.sh builds its second .exe with the same OpenSSL.
mkdir -p "$out"
echo "$ssl" > "$out/openssl-dir"

# Only Boost from the system's include folder: the rest of it would shadow mingw's headers.
mkdir -p "$out/boost-include"
ln -sfn /usr/include/boost "$out/boost-include/boost"

cmake -S . -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_CCACHE_ANY_FOLDER=OFF -DBRIDGE_WINDOWS_BOOST="$out/boost-include" \
  -DOPENSSL_ROOT_DIR="$ssl" -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$ssl/include" \
  -DOPENSSL_SSL_LIBRARY="$ssl/lib/libssl.a" -DOPENSSL_CRYPTO_LIBRARY="$ssl/lib/libcrypto.a" \
  -DSSL_EAY="$ssl/lib/libssl.a" -DLIB_EAY="$ssl/lib/libcrypto.a" >/dev/null
cmake --build "$out/cmake" -j"$(nproc)" --target brisalto-bridge
cp "$out/cmake/brisalto-bridge.exe" "$out/brisalto-bridge.exe"
echo "$out/brisalto-bridge.exe"
