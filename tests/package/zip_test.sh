#!/bin/sh
# The Windows package, as a studio deploys it: builds the zip of the Windows build folder with
# CPack, unpacks it into a fresh folder, checks that it holds crashreport.exe,
# crashreport.example.ini, README.md and administration.md side by side, and runs the program from there under Wine
# with --version, which must print the project's version and end with status 0, and with
# --check, as the engine would start it from its binaries' folder, which must find everything in
# place (status 0, every line "ok" or "warn").
#   zip_test.sh <Windows build folder> <project version> [<cpack>]
set -eu
build=$1
version=$2
cpack=${3:-cpack}
work=$(mktemp -d "${TMPDIR:-/tmp}/crashreport_zip_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'zip_test: %s\n' "$*" >&2
  exit 1
}

(cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
zip="$work/out/crashreport-$version-win64.zip"
[ -f "$zip" ] || fail "no $zip; cpack made: $(ls "$work/out")"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
folder="$work/unpacked/crashreport-$version-win64"
for file in crashreport.exe crashreport.example.ini README.md administration.md; do
  [ -f "$folder/$file" ] || fail "$file is not in the zip: $(cd "$work/unpacked" && find . -type f)"
done
extra=$(cd "$folder" && find . -type f ! -name crashreport.exe ! -name crashreport.example.ini \
  ! -name README.md ! -name administration.md)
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
echo "zip_test: $zip holds the four files; crashreport.exe --version from it: $out"

# --check, started as the engine starts the client: from the crashed application's binaries
# folder, with the diagnostics tool (the build's stand-in) three levels up in the engine's
# folder, a repository root and an outbox of its own, and a well-formed webhook URL that is never
# posted to (--check posts nothing without --send-test).
app="$work/Game/Binaries/Win64"
mkdir -p "$app" "$work/Engine/Binaries/Win64" "$work/repository"
cp "$build/tests/standin_diag.exe" "$work/Engine/Binaries/Win64/MinidumpDiagnostics.exe"
status=0
check=$(cd "$app" && WINEDEBUG=-all CRASHREPORT_REPOSITORY_ROOT="$work/repository" \
  CRASHREPORT_OUTBOX_DIR="$work/outbox" CRASHREPORT_LOG_FILE= \
  CRASHREPORT_DEFAULT_WEBHOOK_URL=http://127.0.0.1:9/services/T0/B0/not-a-token \
  CRASHREPORT_AUTOMATION_WEBHOOK_URL=http://127.0.0.1:9/services/T0/B1/not-a-token \
  wine "$folder/crashreport.exe" --check 2>"$work/err") || status=$?
[ "$status" -eq 0 ] || fail "crashreport.exe --check ended with status $status: $check $(cat "$work/err")"
bad=$(printf '%s\n' "$check" | grep -v -e '^ok ' -e '^warn ' || true)
[ -z "$bad" ] || fail "crashreport.exe --check printed lines that are not ok or warn: $bad"
case "$check" in
  *"ok   diagnostics tool"*) ;;
  *) fail "crashreport.exe --check did not find the diagnostics tool: $check" ;;
esac
case "$check" in
  *not-a-token*) fail "crashreport.exe --check showed a webhook's token: $check" ;;
esac
echo "zip_test: crashreport.exe --check from it: every check ok or warn"
