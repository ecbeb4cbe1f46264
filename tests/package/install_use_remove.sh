#!/usr/bin/env bash
# install_use_remove.sh BUILD VERSION: builds the Debian package, installs it on this machine, runs the
# installed programs from their installed paths (version, a scan of the sample card, the manual pages
# and the completion), and removes the package again, also when a step fails.
# Exits 77 (skipped) when not root or without dpkg, and when a quarrix package is installed already:
# that one is not ours to replace or remove.
set -euo pipefail
build="$(cd "$1" && pwd)"
version="$2"
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
command -v dpkg >/dev/null || { echo "skipped: no dpkg on this machine"; exit 77; }

# Build trees on one machine take turns: one install at a time, and each sees the others' removal.
exec 9>/tmp/quarrix-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' quarrix 2>/dev/null | grep -q 'ok installed'; then
  echo "skipped: a quarrix package is installed on this machine already; leaving it alone"
  exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$build/packages"
cmake --build "$build" --target package >"$build/package-build.log" 2>&1 || { cat "$build/package-build.log"; fail "make package"; }
deb=$(ls "$build"/packages/quarrix_"$version"_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no quarrix_${version}_*.deb in $build/packages"
echo "== $(basename "$deb")"
dpkg-deb --info "$deb" | sed -n 's/^ *\(Package\|Version\|Depends\):/&/p'
# Debian's own checks of a package: no error (no copyright, no changelog, a broken control field).
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" || fail "lintian reports errors"
else
  echo "note: lintian is not installed, the package's Debian checks were not run"
fi
summary=$(dpkg-deb --field "$deb" Description)
for kind in JPEG CR2 CR3 NEF DNG HEIC AVIF MP4 MOV MTS; do
  [[ "$summary" == *"$kind"* ]] || fail "the description does not name $kind"
done
homepage=$(dpkg-deb --field "$deb" Homepage)
[[ "$homepage" != *.example.* ]] || fail "the home page is the build's placeholder: $homepage"
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libjpeg62-turbo libtsk libqt6widgets6 libc6; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

tmp=$(mktemp -d)
cleanup() {
  dpkg --purge quarrix >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
dpkg -i "$deb" || fail "dpkg -i"

for f in /usr/bin/quarrix /usr/bin/quarrix-cli /usr/share/applications/quarrix.desktop \
         /usr/share/icons/hicolor/scalable/apps/quarrix.svg /usr/share/man/man1/quarrix.1.gz \
         /usr/share/man/man1/quarrix-cli.1.gz /usr/share/bash-completion/completions/quarrix-cli; do
  [ -f "$f" ] || fail "not installed: $f"
done
grep -q '^Exec=quarrix' /usr/share/applications/quarrix.desktop || fail "desktop entry does not start quarrix"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate /usr/share/applications/quarrix.desktop; fi

out=$(/usr/bin/quarrix-cli --version)
[ "$out" = "quarrix-cli $version" ] || fail "--version says '$out'"
echo "== $out"

"$build/tests/quarrix-sample-card" "$tmp/card.img" >/dev/null
rc=0
/usr/bin/quarrix-cli scan "$tmp/card.img" --output "$tmp/out" >"$tmp/scan.out" 2>"$tmp/scan.err" || rc=$?
[ "$rc" -eq 0 ] || { cat "$tmp/scan.err"; fail "the installed quarrix-cli scan exited $rc"; }
found=$(find "$tmp/out" -maxdepth 1 -name '*.JPG' | wc -l)
[ "$found" -ge 10 ] || { cat "$tmp/scan.err"; fail "the installed scan recovered $found photos, not 10 or more"; }
echo "== installed quarrix-cli recovered $found photos from the sample card"

zcat /usr/share/man/man1/quarrix-cli.1.gz | grep -q -- 'resume' || fail "the manual page lacks --resume"
words=$(bash -c 'source /usr/share/bash-completion/completions/quarrix-cli
  COMP_WORDS=(quarrix-cli scan --re); COMP_CWORD=2; _quarrix_cli; echo "${COMPREPLY[*]}"')
[[ " $words " == *" --resume "* ]] || fail "completion of 'scan --re' gave '$words'"
# The window starts from its installed path and shows itself (offscreen, no splash).
QT_QPA_PLATFORM=offscreen QUARRIX_NO_SPLASH=1 timeout 3 /usr/bin/quarrix "$tmp/card.img" >/dev/null 2>&1 && wrc=0 || wrc=$?
[ "$wrc" -eq 124 ] || fail "the installed window ended with $wrc instead of running until stopped"

dpkg --purge quarrix >/dev/null || fail "dpkg --purge"
[ ! -e /usr/bin/quarrix-cli ] || fail "/usr/bin/quarrix-cli is still there after the removal"
echo "== removed again"
