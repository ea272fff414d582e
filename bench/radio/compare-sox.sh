#!/usr/bin/env bash
# Times whole-process `kestrel-sim radio` against SoX running the same three filters, best of
# several runs each, on two 48 kHz stereo float WAVs made here:
#   noise:   2 minutes of speech-band noise and tones;
#   silence: 1 s of fixtures/voice.wav, then 60 s of digital silence (the filter state decays
#            towards zero, where some CPUs take a slow path).
# Reports wall time and CPU time (user + sys of the process), each the best of the runs.
# Target: ours >= 3x faster than SoX in both cases.
# Usage: bench/radio/compare-sox.sh [BUILD_DIR] [RUNS]   (default build/default, 7 runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
runs=${2:-7}
sim=$build/tools/kestrel-sim
[ -x "$sim" ] || { echo "compare-sox: no $sim (build the kestrel-sim target first)" >&2; exit 1; }
command -v sox >/dev/null || { echo "compare-sox: sox is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two minutes of speech-band noise and tones, stereo, 32-bit float.
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/noise.wav" \
  synth 120 pinknoise synth 120 sine amod 3 30 remix - - gain -6 2>/dev/null || \
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/noise.wav" synth 120 pinknoise gain -6
# One second of voice on both channels, then exactly 60 s of zeros.
sox "$root/fixtures/voice.wav" -r 48000 -c 2 -e floating-point -b 32 "$work/silence.wav" \
  trim 0 1 pad 0 60

# Prints "WALL CPU" in seconds: the best of $runs runs of "$@" for each, taken separately.
best() {
  local TIMEFORMAT='%3R %3U %3S' wall="" cpu=""
  for ((i = 0; i < runs; ++i)); do
    local t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    read -r w u s <<<"$t"
    wall=$(awk -v a="$w" -v b="$wall" 'BEGIN { print (b == "" || a < b) ? a : b }')
    cpu=$(awk -v a="$u" -v s="$s" -v b="$cpu" 'BEGIN { c = a + s; print (b == "" || c < b) ? c : b }')
  done
  echo "$wall $cpu"
}

echo "48 kHz stereo float; best of $runs runs each; seconds"
printf '%-8s %-9s %18s %18s %18s\n' case length "ours wall / cpu" "sox wall / cpu" "speed-up wall/cpu"
for case in noise silence; do
  in=$work/$case.wav
  read -r ow oc <<<"$(best "$sim" radio "$in" "$work/ours.wav")"
  read -r sw sc <<<"$(best sox "$in" -e floating-point -b 32 "$work/sox.wav" \
    highpass 220 0.707q lowpass 3600 0.707q equalizer 1800 0.9q 2)"
  awk -v c="$case" -v d="$(soxi -D "$in")" -v ow="$ow" -v oc="$oc" -v sw="$sw" -v sc="$sc" \
    'function r(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
     BEGIN { printf "%-8s %-9s %8.3f / %-7.3f %8.3f / %-7.3f %8s / %-7s\n",
             c, sprintf("%.0f s", d), ow, oc, sw, sc, r(sw, ow), r(sc, oc) }'
done
echo "target: ours >= 3x faster than sox"
