#!/usr/bin/env bash
# Times whole-process `kestrel-sim radio` against SoX running the same three filters on a
# 2-minute 48 kHz stereo float WAV (made here), best of several runs each. Target: ours >= 3x.
# Usage: bench/radio/compare-sox.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
sim=$build/tools/kestrel-sim
[ -x "$sim" ] || { echo "compare-sox: no $sim (build the kestrel-sim target first)" >&2; exit 1; }
command -v sox >/dev/null || { echo "compare-sox: sox is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two minutes of speech-band noise and tones, stereo, 32-bit float.
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/in.wav" \
  synth 120 pinknoise synth 120 sine amod 3 30 remix - - gain -6 2>/dev/null || \
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/in.wav" synth 120 pinknoise gain -6

best() {  # best wall time in seconds of 5 runs of "$@"
  local best=""
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(echo "$t0 $t1 $best" | awk '{d=$2-$1; if ($3=="" || d<$3) print d; else print $3}')
  done
  echo "$best"
}

ours=$(best "$sim" radio "$work/in.wav" "$work/ours.wav")
theirs=$(best sox "$work/in.wav" -e floating-point -b 32 "$work/sox.wav" \
  highpass 220 0.707q lowpass 3600 0.707q equalizer 1800 0.9q 2)
echo "input: $(soxi -d "$work/in.wav") 48 kHz stereo float"
printf 'kestrel-sim radio: %.3f s\nsox:               %.3f s\n' "$ours" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "speed-up:          %.2fx (target >= 3x)\n", b / a }'
