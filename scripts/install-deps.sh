#!/usr/bin/env bash
# Installs what building, testing and the demo need, with apt-get, when any of it is missing
# (libjpeg-turbo-progs: jpegtran, which makes the progressive photos of the card tests; heif-enc
# and ffmpeg make the phone photos and videos of the whole-card tests from real photographs; LibRaw
# and FFmpeg's libraries check RAW sensor data and video frames).
set -euo pipefail
packages=(cmake ninja-build g++ make pkg-config qt6-base-dev libjpeg62-turbo-dev libturbojpeg0-dev libtsk-dev libcli11-dev
          libxml2-dev libxml2-utils libssl-dev libgtest-dev libgmock-dev libbenchmark-dev dosfstools mtools libjpeg-turbo-progs exfatprogs ntfs-3g fdisk gdisk
          clang clang-format libclang-rt-14-dev xvfb xauth help2man dpkg-dev file strace lintian
          libheif-dev libheif-examples ffmpeg libraw-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev)
# ewf-tools makes E01 images for one test, gddrescue checks the mapfile with ddrescuelog; taken
# when Debian offers them.
optional=(ewf-tools gddrescue)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p?")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]//\?/}; run as root or install them with apt-get." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
required=()
for p in "${missing[@]}"; do [[ "$p" == *\? ]] || required+=("$p"); done
if [ ${#required[@]} -gt 0 ]; then apt-get install -y -qq --no-install-recommends "${required[@]}"; fi
for p in "${missing[@]}"; do
  if [[ "$p" == *\? ]]; then apt-get install -y -qq --no-install-recommends "${p%\?}" || true; fi
done
