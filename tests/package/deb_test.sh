#!/bin/sh
# The Linux packages, as an administrator installs them: builds the Debian package and the tar.gz
# of the native build folder with CPack, and checks that
#   - Debian 12's lintian reports no error and no warning on the .deb (default profile);
#   - the .deb depends on ca-certificates, lists /etc/crashreport.ini as its one conffile, and
#     holds the program, the manual page (gzip -9n: no name, no time), the copyright file, the
#     changelog, the administrator's guide and the settings readable by every user (0644);
#   - the tar.gz holds the program, the manual page and the administrator's guide, and no etc/;
#   - installed into a dpkg root of its own (as root only: dpkg sets owners), `man -w
#     crashreport` finds the page, the page renders without a warning, the program runs, dpkg
#     knows /etc/crashreport.ini as the package's conffile, a removal keeps it and a purge removes
#     it, also after the administrator has put a webhook URL in it.
# Exits 77 (skipped) when a tool it needs is missing; scripts/deps.sh installs them.
#   deb_test.sh <native build folder> <project version> [<cpack>]
set -eu
build=$1
version=$2
cpack=${3:-cpack}
work=$(mktemp -d "${TMPDIR:-/tmp}/crashreport_deb_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'deb_test: %s\n' "$*" >&2
  exit 1
}

for tool in lintian dpkg-deb dpkg-shlibdeps man gzip; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "deb_test: skipped: $tool is missing (scripts/deps.sh installs it)"
    exit 77
  }
done

(cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/out" \
  >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name "crashreport_${version}_*.deb")
tgz="$work/out/crashreport-$version-Linux.tar.gz"
[ -n "$deb" ] && [ -f "$deb" ] || fail "no crashreport_${version}_*.deb; cpack made: $(ls "$work/out")"
[ -f "$tgz" ] || fail "no $tgz; cpack made: $(ls "$work/out")"

# lintian, as Debian 12 ships it, with its default profile.
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 ||
  fail "lintian reports on $(basename "$deb"): $(grep -v 'running with root privileges' "$work/lintian")"
echo "deb_test: lintian: no error, no warning"

# The control files.
depends=$(dpkg-deb -f "$deb" Depends)
case ", $depends," in
  *", ca-certificates,"* | *", ca-certificates ("*) ;;
  *) fail "the package does not depend on ca-certificates: $depends" ;;
esac
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/crashreport.ini ] ||
  fail "conffiles is not /etc/crashreport.ini alone: $(cat "$work/control/conffiles" 2>&1)"

# The files.
dpkg-deb -c "$deb" >"$work/contents"
for entry in "-rwxr-xr-x root/root .* ./usr/bin/crashreport$" \
  "-rw-r--r-- root/root .* ./etc/crashreport.ini$" \
  "-rw-r--r-- root/root .* ./usr/share/man/man1/crashreport.1.gz$" \
  "-rw-r--r-- root/root .* ./usr/share/doc/crashreport/copyright$" \
  "-rw-r--r-- root/root .* ./usr/share/doc/crashreport/changelog.gz$" \
  "-rw-r--r-- root/root .* ./usr/share/doc/crashreport/administration.md$" \
  "-rw-r--r-- root/root .* ./usr/share/doc/crashreport/README.md$"; do
  grep -q -e "^$entry" "$work/contents" || fail "the package has no '$entry': $(cat "$work/contents")"
done
mkdir "$work/data"
dpkg-deb -x "$deb" "$work/data"
# gzip -9n: the header's flags (byte 4) name no file, and its time (bytes 5-8) is zero.
for page in usr/share/man/man1/crashreport.1.gz usr/share/doc/crashreport/changelog.gz; do
  header=$(od -A n -t x1 -j 3 -N 5 "$work/data/$page" | tr -d ' \n')
  [ "$header" = 0000000000 ] || fail "$page is not compressed with gzip -n: header $header"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/data/usr/share/doc/crashreport/copyright" || fail "the copyright file is not machine-readable"
grep -q '^# outbox_dir = ~/.local/state/crashreport/outbox$' "$work/data/etc/crashreport.ini" ||
  fail "/etc/crashreport.ini does not show the Linux outbox: $(cat "$work/data/etc/crashreport.ini")"
if grep -n -e '%LOCALAPPDATA%' -e '\\\\' "$work/data/etc/crashreport.ini"; then
  fail "/etc/crashreport.ini shows Windows values"
fi
echo "deb_test: control files and contents as expected"

# The tar.gz: the same program, page and guide, and no /etc.
tar -tzf "$tgz" >"$work/tgz"
for file in bin/crashreport share/man/man1/crashreport.1.gz \
  share/doc/crashreport/administration.md share/doc/crashreport/crashreport.example.ini; do
  grep -q -x -e "$file" -e "crashreport-$version-Linux/$file" "$work/tgz" ||
    fail "the tar.gz has no $file: $(cat "$work/tgz")"
done
if grep -e '^etc/' -e '/etc/' "$work/tgz"; then fail "the tar.gz holds /etc"; fi
echo "deb_test: the tar.gz holds the program, the manual page and the guide"

if [ "$(id -u)" -ne 0 ]; then
  echo "deb_test: installing into a dpkg root skipped: dpkg sets files' owners, which needs root"
  exit 0
fi

# Installed into a root of its own. The package has no maintainer scripts, so dpkg runs nothing
# in it; --path-include undoes any path-exclude of this machine's dpkg settings (containers
# often leave out /usr/share/man and /usr/share/doc).
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/etc"
# An /etc that holds other things, as every system's does, so that the purge cannot take it.
: >"$root/etc/hostname"
: >"$admin/status"
: >"$admin/available"
dpkg_root() {
  dpkg --root="$root" --force-depends --force-script-chrootless --path-include='*' "$@" \
    >>"$work/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.log")"
}
dpkg_root --install "$deb"

page=$(MANPATH="$root/usr/share/man" man -w crashreport) || fail "man -w crashreport finds nothing"
[ "$page" = "$root/usr/share/man/man1/crashreport.1.gz" ] || fail "man -w crashreport gives $page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS OPTIONS SETTINGS ENVIRONMENT FILES "EXIT STATUS"; do
  printf '%s\n' "$rendered" | grep -q -x "$section" || fail "the manual page has no $section section"
done
out=$("$root/usr/bin/crashreport" --version) || fail "the installed program's --version failed"
[ "$out" = "crashreport $version" ] || fail "the installed program says $out"
owner=$(dpkg-query --admindir="$admin" -S /etc/crashreport.ini) ||
  fail "dpkg does not know /etc/crashreport.ini"
[ "$owner" = "crashreport: /etc/crashreport.ini" ] || fail "dpkg -S /etc/crashreport.ini: $owner"
dpkg-query --admindir="$admin" -W -f='${Conffiles}\n' crashreport | grep -q '^ /etc/crashreport.ini ' ||
  fail "dpkg lists no conffile /etc/crashreport.ini"
[ "$(stat -c %a "$root/etc/crashreport.ini")" = 644 ] || fail "/etc/crashreport.ini is not 0644"
echo "deb_test: installed: man -w crashreport finds the page; /etc/crashreport.ini is a conffile"

# The administrator's settings stay through a removal, and go with the purge.
printf 'default_webhook_url = http://127.0.0.1:9/services/T0/B0/not-a-token\n' \
  >>"$root/etc/crashreport.ini"
dpkg_root --remove crashreport
[ -f "$root/etc/crashreport.ini" ] || fail "a removal took /etc/crashreport.ini"
[ ! -e "$root/usr/bin/crashreport" ] || fail "a removal left /usr/bin/crashreport"
dpkg_root --purge crashreport
leftover=$(find "$root/etc" -name 'crashreport.ini*')
[ -z "$leftover" ] || fail "the purge left $leftover"
echo "deb_test: a removal keeps /etc/crashreport.ini, the purge removes it"
