#!/bin/sh
# The Windows package, as a studio deploys it: builds the zip of the Windows build folder with
# CPack, unpacks it into a fresh folder, checks that it holds crashreport.exe,
# crashreport.example.ini and README.md side by side, and runs the program from there under Wine
# with --version, which must print the project's version and end with status 0.
#   zip_test.sh <Windows build folder> <project version> [<cpack>]
# TODO(--check): once `crashreport --check` exists, also run it from the unpacked folder (with a
# crashreport.ini beside the exe naming a loopback webhook and a temporary repository root) and
# check its status and its "ok"/"warn"/"FAIL" lines.
set -eu
build=$1
version=$2
cpack=${3:-cpack}
work=$(mktemp -d "${TMPDIR:-/tmp}/crashreport_zip_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "zip_test: $*" >&2
  exit 1
}

(cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
zip="$work/out/crashreport-$version-win64.zip"
[ -f "$zip" ] || fail "no $zip; cpack made: $(ls "$work/out")"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
folder="$work/unpacked/crashreport-$version-win64"
for file in crashreport.exe crashreport.example.ini README.md; do
  [ -f "$folder/$file" ] || fail "$file is not in the zip: $(cd "$work/unpacked" && find . -type f)"
done
extra=$(cd "$folder" && find . -type f ! -name crashreport.exe ! -name crashreport.example.ini ! -name README.md)
[ -z "$extra" ] || fail "the zip holds more than it should: $extra"

# The program from the unpacked folder, in that folder, as the engine would start it beside its
# binaries; no settings file and no outbox, so that it touches nothing of this machine's.
status=0
out=$(cd "$folder" && WINEDEBUG=-all CRASHREPORT_OUTBOX_DIR= CRASHREPORT_LOG_FILE= \
  wine ./crashreport.exe --version 2>"$work/err") || status=$?
[ "$status" -eq 0 ] || fail "crashreport.exe --version ended with status $status: $out $(cat "$work/err")"
case "$out" in
  *"$version"*) ;;
  *) fail "crashreport.exe --version printed no version $version: $out" ;;
esac
echo "zip_test: $zip holds the three files; crashreport.exe --version from it: $out"
