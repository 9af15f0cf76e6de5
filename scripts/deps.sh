# Installs the Debian packages named in "$@" that are missing. Sourced by the other scripts.
install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing natively needs (strace and faketime for the fault-injection tier).
NATIVE_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
                 libcurl4-openssl-dev nlohmann-json3-dev openssl ca-certificates python3
                 nghttp2-server tinyproxy clang-format clang-tidy unicode-data strace faketime)

# What the Windows run adds: the mingw-w64 cross compiler, Wine to run its programs, and the
# GoogleTest sources that the cross build compiles.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine wine64 googletest)

# What scripts/package adds: dpkg-shlibdeps, and `file` that CPack uses to find the programs,
# for the Debian package's dependencies; gzip for the manual page and the changelog. The
# packaging test (tests/package/deb_test.sh) also runs lintian and man on the package.
PACKAGE_PACKAGES=(dpkg-dev file gzip lintian man-db)

# What the fuzz targets add: clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
