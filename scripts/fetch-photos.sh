#!/usr/bin/env bash
# Real photographs and camera files for tests and benchmarks, from Debian's archive: wallpaper
# packages (large photographs), a photo album's demo (small JPEGs with camera Exif and thumbnails) and a
# Canon CR2. Unpacked once into CACHE (default build/test-cache/photos); prints CACHE/x on success.
# Exits 3 when the archive cannot be reached, so callers can skip cleanly.
set -euo pipefail
cache="${1:-build/test-cache/photos}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$cache/.ready" ]; then
  cd "$cache"
  rm -rf x ./*.deb
  if ! timeout 300 apt-get download mate-backgrounds plasma-workspace-wallpapers kphotoalbum rawtran-doc >download.log 2>&1; then
    # A stale package list gives 404s; one update is worth a try before giving up.
    if [ "$(id -u)" -eq 0 ]; then timeout 300 apt-get update -qq >>download.log 2>&1 || true; fi
    timeout 300 apt-get download mate-backgrounds plasma-workspace-wallpapers kphotoalbum rawtran-doc >>download.log 2>&1 || {
      echo "photo packages not reachable (see $cache/download.log)" >&2; exit 3; }
  fi
  for d in ./*.deb; do dpkg-deb -x "$d" x; done
  rm -f ./*.deb
  touch .ready
fi
echo "$cache/x"
