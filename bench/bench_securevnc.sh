#!/usr/bin/env bash
# SecureVNC's cost, side by side in one run: a 1080p frame after a pause (plain against
# SecureVNC with the keystream made ahead) and raw frames back to back against
# `openssl speed -evp aes-256-ofb` (16 KiB blocks; its figures are 1000s of bytes per second),
# the serial limit of the cipher.
# Usage: bench/bench_securevnc.sh [build dir, default build-bench] [repetitions, default 5]
set -euo pipefail
dir=${1:-build-bench}
reps=${2:-5}
bench="$dir/bin/bench_decoders"
[ -x "$bench" ] || { echo "build $bench first (see README, Performance)" >&2; exit 1; }

echo "cores: $(nproc)   load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== openssl speed -evp aes-256-ofb (16 KiB blocks, one per repetition) =="
speeds=()
for _ in $(seq "$reps"); do
    # The last figure of the AES-256-OFB line is kB/s at 16 KiB blocks.
    k=$(openssl speed -seconds 1 -bytes 16384 -evp aes-256-ofb 2>/dev/null |
        awk '/^AES-256-OFB|^aes-256-ofb/ {v=$NF} END {sub(/k$/, "", v); print v}')
    speeds+=("$k")
done
openssl_mb=$(printf '%s\n' "${speeds[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)]/1000}')
echo "median: $openssl_mb MB/s"
echo

echo "== bench_decoders, median of $reps =="
out=$("$bench" --benchmark_filter='Decode/(Raw|Hextile|ZRLE)/24bit/(plain|plain-after-pause|SecureVNC-after-pause)/|AfterPause/|Throughput/' \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true 2>/dev/null |
    grep '_median')
echo "$out"
echo

ms() { echo "$out" | awk -v n="$1/real_time_median" '$1 == n {print $2}'; }
# A counter of the paired benchmark (plain and SecureVNC in turns), median over the repetitions.
paired() { echo "$out" | awk -v n="AfterPause/$1/24bit/SecureVNC-against-plain/iterations:1/real_time_median" -v c="$2" '$1 == n {for (i = 1; i <= NF; i++) if (index($i, c "=") == 1) {sub(c "=", "", $i); print $i}}'; }
rate() { echo "$out" | awk -v n="$1/real_time_median" '$1 == n {for (i = 1; i <= NF; i++) if ($i ~ /^MB\/s=/) {sub(/MB\/s=/, "", $i); sub(/\/s$/, "", $i); v = $i; if (v ~ /k$/) {sub(/k$/, "", v); v *= 1000}; print v}}'; }

printf '%-8s %11s %18s %22s %15s %8s\n' encoding "plain (ms)" "plain-after-pause" \
    "SecureVNC-after-pause" "paired (ms)" ratio
for e in Raw Hextile ZRLE; do
    w=$(ms "Decode/$e/24bit/plain")
    p=$(ms "Decode/$e/24bit/plain-after-pause")
    s=$(ms "Decode/$e/24bit/SecureVNC-after-pause")
    pp=$(paired "$e" plain_ms)
    ps=$(paired "$e" SecureVNC_ms)
    printf '%-8s %11s %18s %22s %6.2f / %6.2f %7.0f%%\n' "$e" "$w" "$p" "$s" "$pp" "$ps" \
        "$(awk -v r="$(paired "$e" ratio)" 'BEGIN {print r * 100}')"
done
echo "(paired: plain and SecureVNC after the pause in turns, 31 pairs a repetition; ratio: the"
echo " median over the repetitions of SecureVNC's median against plain's in the same repetition)"
echo
b2b=$(rate Throughput/Raw/24bit/SecureVNC-back-to-back)
evp=$(rate Throughput/AES-256-OFB/EVP)
printf 'Raw back to back over SecureVNC: %.0f MB/s = %.0f%% of openssl speed (%s MB/s); EVP in process %.0f MB/s\n' \
    "$b2b" "$(awk -v a="$b2b" -v b="$openssl_mb" 'BEGIN {print a / b * 100}')" "$openssl_mb" "$evp"
