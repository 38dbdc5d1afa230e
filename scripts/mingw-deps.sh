#!/usr/bin/env bash
# Builds the libraries that Debian does not package for 64-bit Windows (OpenSSL 3, libcurl,
# libyaml, ncursesw, qrcodegen, and for the desktop window GLFW and Dear ImGui) with Debian's mingw-w64 compiler, from Debian's own source
# packages, into a prefix that is kept on this machine and reused until a source version or this
# recipe changes. Prints the prefix's path as its last line.
#
#   scripts/mingw-deps.sh          (VARDUNE_MINGW_CACHE picks the cache folder)
set -euo pipefail
cd "$(dirname "$0")/.."

host=x86_64-w64-mingw32
cache=${VARDUNE_MINGW_CACHE:-/var/cache/vardune-mingw}
sources=(openssl curl libyaml ncurses qr-code-generator glfw3 imgui)
jobs=${VARDUNE_JOBS:-$(nproc)}

log() { echo "mingw-deps: $*" >&2; }

# Source packages need deb-src lines next to the binary ones.
if ! apt-get source --print-uris --tar-only libyaml >/dev/null 2>&1; then
  log "adding deb-src entries to apt's sources"
  list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$list" ] && ! grep -q '^Types:.*deb-src' "$list"; then
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$list"
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/vardune-src.list
  fi
  apt-get update -qq
fi

# The key: every source tarball's name (which carries its version) and this script itself.
key=$({
  for s in "${sources[@]}"; do apt-get source --print-uris --tar-only "$s" | grep -o "'[^']*'" | head -1; done
  cat "$0"
} | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  log "using the cached prefix $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d)
# A run that stopped half-way goes on with the libraries that are not built yet.
mkdir -p "$prefix/lib" "$prefix/include"
# Each library's build log stays after the run (the work folder does not), under logs/.
logs=$cache/logs
mkdir -p "$logs"
rm -f "$logs/.stopped"
log "building into $prefix (logs in $logs)"

# Stopped from outside (scripts/test.sh stops it when the Linux leg fails): the builds beside it
# are ended first, then the work folder goes; a build that ends that way says "stopped", not
# that it failed, and its log is kept.
children=()
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
stop() {
  touch "$logs/.stopped"
  local pid
  for pid in "${children[@]}"; do kill_tree "$pid"; done
  wait 2>/dev/null || true
  log "stopped before the libraries were all built"
  rm -rf "$work"
  exit 143
}
trap stop TERM INT HUP
trap 'rm -rf "$work"' EXIT

unpack() {  # unpack SOURCE-PACKAGE FOLDER-PREFIX: the orig tarball's top folder
  mkdir -p "$work/$1"
  (cd "$work/$1" && apt-get source --tar-only -qq "$1" >/dev/null 2>&1 && tar -xf "$(ls "$1"_*.orig.tar.* | head -1)")
  local dir; dir=$(find "$work/$1" -mindepth 1 -maxdepth 1 -type d -iname "$2*" | head -1)
  [ -n "$dir" ] || { log "no folder $2* in the source of $1"; return 1; }
  echo "$dir"
}

build_openssl() {
  local src; src=$(unpack openssl openssl-) || return 1
  # The folders where the library looks for its configuration file and loadable parts: ones that
  # only an administrator can write to on Windows. Left to Configure they would sit under the
  # build prefix, a path such as \var\cache on the program's current drive, which any user may
  # create and fill. Configure treats a drive path as relative, so the Makefile is set directly.
  # Only libcrypto and libssl are built (build_libs), without the algorithms and protocols that
  # neither our code, Asio's TLS streams nor libcurl (built without NTLM) ever use: a good part
  # of a cold CI run's compile time. TLS 1.2/1.3 with the usual ciphers, X.509, EC keys and
  # SHA-1/SHA-2 stay.
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-legacy no-engine no-dso \
      no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-des no-dsa no-dtls \
      no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt \
      no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool \
      -O2 >/dev/null &&
    sed -i -e 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|' \
      -e 's|^ENGINESDIR=.*|ENGINESDIR=C:/Program Files/Common Files/SSL/engines-3|' \
      -e 's|^MODULESDIR=.*|MODULESDIR=C:/Program Files/Common Files/SSL/ossl-modules|' Makefile &&
    make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)
}

build_curl() {
  local src; src=$(unpack curl curl-) || return 1
  (cd "$src" && CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lcrypt32 -lws2_32 -lbcrypt" \
    ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --with-openssl="$prefix" --without-zlib --without-brotli --without-zstd --without-libpsl \
      --without-libidn2 --without-nghttp2 --without-libssh2 --without-librtmp --disable-ldap \
      --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
      --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-ftp \
      --disable-file --disable-manual --disable-docs --disable-ntlm --disable-ntlm-wb \
      --enable-ipv6 >/dev/null &&
    make -j"$jobs" -C lib >/dev/null && make -C lib install >/dev/null &&
    make -C include install >/dev/null && make install-pkgconfigDATA >/dev/null)
}

build_libyaml() {
  # The release tarball has no configure script; its eight sources need no configuration.
  local src; src=$(unpack libyaml libyaml-) || return 1
  local version; version=$(basename "$src" | sed 's/^libyaml-//')
  local major minor patch
  IFS=. read -r major minor patch <<<"$version"
  mkdir -p "$work/yaml"
  for c in "$src"/src/*.c; do
    $host-gcc -O2 -DYAML_DECLARE_STATIC -DYAML_VERSION_MAJOR="$major" -DYAML_VERSION_MINOR="$minor" \
      -DYAML_VERSION_PATCH="$patch" -DYAML_VERSION_STRING="\"$version\"" -I"$src/include" -c "$c" \
      -o "$work/yaml/$(basename "$c" .c).o"
  done
  $host-ar rcs "$prefix/lib/libyaml.a" "$work"/yaml/*.o
  cp "$src/include/yaml.h" "$prefix/include/"
}

build_ncurses() {
  local src; src=$(unpack ncurses ncurses-) || return 1
  (cd "$src" && ./configure --host=$host --prefix="$prefix" --without-shared --with-normal --without-debug \
      --without-ada --without-cxx-binding --without-manpages --without-progs --without-tests \
      --enable-widec --enable-term-driver --enable-sp-funcs --disable-home-terminfo --disable-database \
      --with-fallbacks=ms-terminal --with-tic-path=/usr/bin/tic --with-infocmp-path=/usr/bin/infocmp \
      --disable-db-install >/dev/null &&
    # Only libncursesw itself: not the panel, menu and form libraries beside it.
    make -C include >/dev/null && make -j"$jobs" -C ncurses libs >/dev/null &&
    make -C include install >/dev/null && make -C ncurses install.libs >/dev/null)
}

build_qr-code-generator() {
  local src; src=$(unpack qr-code-generator qr-code-generator) || return 1
  mkdir -p "$prefix/include/qrcodegen" "$prefix/lib/pkgconfig"
  cp "$src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
  $host-g++-posix -std=c++17 -O2 -c "$src/cpp/qrcodegen.cpp" -o "$work/qrcodegen.o"
  $host-ar rcs "$prefix/lib/libqrcodegencpp.a" "$work/qrcodegen.o"
  cat >"$prefix/lib/pkgconfig/qrcodegencpp.pc" <<PC
prefix=$prefix
Name: qrcodegencpp
Description: QR Code generator library (C++)
Version: 1
Cflags: -I\${prefix}/include -I\${prefix}/include/qrcodegen
Libs: -L\${prefix}/lib -lqrcodegencpp
PC
}

build_glfw3() {
  # Only the library: no examples, tests or documentation, no Vulkan or EGL loader to configure.
  local src; src=$(unpack glfw3 glfw-) || return 1
  cmake -S "$src" -B "$work/glfw-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
      -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF \
      -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON >/dev/null &&
    ninja -C "$work/glfw-build" -j"$jobs" install >/dev/null
}

build_imgui() {
  # The core, its std::string helpers and the two back-ends the window uses (GLFW for input,
  # OpenGL 3 for drawing), in the layout of Debian's own package: headers under include/imgui,
  # back-ends in backends/.
  local src; src=$(unpack imgui imgui-) || return 1
  local inc="$prefix/include/imgui"
  mkdir -p "$inc/backends" "$work/imgui"
  printf '%s\n' imgui imgui_draw imgui_tables imgui_widgets misc/cpp/imgui_stdlib backends/imgui_impl_glfw \
      backends/imgui_impl_opengl3 |
    xargs -P "$jobs" -I{} sh -c "$host-g++-posix -std=c++17 -O2 -I'$src' -I'$prefix/include' \
      -c '$src/{}.cpp' -o '$work/imgui/'\$(basename {}).o" || return 1
  $host-ar rcs "$prefix/lib/libimgui.a" "$work"/imgui/*.o
  cp "$src"/imgui.h "$src"/imconfig.h "$src"/imgui_internal.h "$src"/imstb_*.h "$src"/misc/cpp/imgui_stdlib.h "$inc/"
  cp "$src"/backends/imgui_impl_glfw.h "$src"/backends/imgui_impl_opengl3.h "$src"/backends/imgui_impl_opengl3_loader.h "$inc/backends/"
}

build() {  # build SOURCE-PACKAGE, unless an earlier run did
  [ -f "$prefix/.built-$1" ] && return 0
  log "building $1"
  local start=$SECONDS
  if ! "build_$1" >"$logs/$1.log" 2>&1; then
    if [ -f "$logs/.stopped" ]; then
      log "$1 stopped (its log so far: $logs/$1.log)"
    else
      log "$1 failed to build (its log: $logs/$1.log):"; tail -n 40 "$logs/$1.log" >&2
    fi
    return 1
  fi
  touch "$prefix/.built-$1"
  log "$1 took $((SECONDS - start)) s"
}
# libcurl links OpenSSL, so it comes after it; the other three build meanwhile, so that their
# single-threaded configure scripts overlap with OpenSSL's compile.
(build openssl && build curl) &
tls=$!
(build ncurses && build libyaml && build qr-code-generator && build glfw3 && build imgui) &
rest=$!
children=("$tls" "$rest")
failed=0
wait "$tls" || failed=1
wait "$rest" || failed=1
((failed == 0)) || exit 1
touch "$prefix/.complete"
# Older prefixes are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name logs -exec rm -rf {} +
echo "$prefix"
