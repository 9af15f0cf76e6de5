#!/bin/sh
# HTTPS for the Windows program under Wine, with the test certificate authority trusted.
#
#   wine_tls.sh prepare DIR     makes DIR/certs (webhook_server.py make-certs), DIR/bundle.crt
#                               (the system's bundle with the test CA appended) and a fresh Wine
#                               prefix DIR/prefix; on success writes DIR/ready. On failure
#                               DIR/unavailable and the last line of standard error say why,
#                               and the status is 77.
#   wine_tls.sh run DIR CMD...  runs CMD with WINEPREFIX=DIR/prefix in a mount namespace of its
#                               own, where DIR/bundle.crt stands in for the system's bundle.
#
# Every Wine process copies the host's root certificates from the system's bundle into the
# prefix's root store when it starts, and drops from that store what the bundle no longer holds.
# So the test CA cannot simply be imported once: each run of the program must see a bundle that
# holds it. Binding a copy over the bundle in a private mount namespace does that without
# touching the machine's own file; it needs root (or CAP_SYS_ADMIN) and unshare(1).
set -eu

BUNDLE=/etc/ssl/certs/ca-certificates.crt

usage() {
  sed -n '2,9p' "$0" >&2
  exit 2
}

fail() {
  echo "$*" >&2
  if [ -n "${dir-}" ] && mkdir -p "$dir" 2>/dev/null; then echo "$*" >"$dir/unavailable"; fi
  exit 77
}

prepare() {
  dir=$1
  rm -f "$dir/ready" "$dir/unavailable"
  [ "$(id -u)" = 0 ] || fail "binding the certificate bundle in a mount namespace needs root"
  command -v unshare >/dev/null || fail "unshare(1) is not installed (util-linux)"
  [ -f "$BUNDLE" ] || fail "no system certificate bundle at $BUNDLE for Wine to read"
  mkdir -p "$dir"
  [ -f "$dir/certs/ca.pem" ] ||
    python3 "$(dirname "$0")/webhook_server.py" make-certs "$dir/certs" ||
    fail "cannot make the test certificates"
  cat "$BUNDLE" "$dir/certs/ca.pem" >"$dir/bundle.crt"
  if ! why=$(unshare --mount sh -c 'mount --bind "$0" "$1"' "$dir/bundle.crt" "$BUNDLE" 2>&1); then
    fail "cannot bind a certificate bundle in a private mount namespace: $why"
  fi
  # A fresh prefix: the first Wine process in it takes seconds to set it up. Until the Wine
  # server that set it up has ended, programs started in it see that user's USERNAME, not theirs.
  (run "$dir" wineboot -i) >/dev/null 2>&1 || fail "cannot set up a Wine prefix in $dir/prefix"
  WINEPREFIX="$dir/prefix" wineserver -w
  touch "$dir/ready"
}

run() {
  dir=$1
  shift
  WINEPREFIX="$dir/prefix"
  export WINEPREFIX
  exec unshare --mount sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' \
    "$dir/bundle.crt" "$BUNDLE" "$@"
}

case "${1-}:$#" in
  prepare:2) prepare "$2" ;;
  run:1 | run:2) usage ;;
  run:*) shift && run "$@" ;;
  *) usage ;;
esac
