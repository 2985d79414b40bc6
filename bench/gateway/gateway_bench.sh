#!/usr/bin/env bash
# The whole system against the bare S3 framework: `aws s3 cp` of one file up
# and back down through the gateway (cmd/gateway, development redundancy, in
# front of a local test network of 10 storage nodes, each program in its own
# process) and, in the same run, the same client against the in-memory S3
# server (s3memd). Reports MB/s of every copy, the medians, gateway /
# in-memory for both directions, and the CPU seconds per GiB that the gateway
# and the test network (its nodes and satellite) spent on the gateway's copies.
#
#   bench/gateway/gateway_bench.sh [BUILD_DIR] [--size MiB] [--runs N]
#
# BUILD_DIR defaults to build/release and must hold the testnet, gateway and
# s3memd programs (cmake --build BUILD_DIR --target testnet gateway s3memd).
# Everything the script writes is under one temporary directory, removed at
# the end; the programs it started are stopped by their process IDs.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)

BUILD=build/release
SIZE_MIB=1024
RUNS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE_MIB=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) BUILD=$1; shift ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
command -v aws >/dev/null || { echo "aws is not installed" >&2; exit 1; }
. "$ROOT/bench/gateway/servers.sh"

export AWS_CONFIG_FILE="$WORK/aws-config" AWS_SHARED_CREDENTIALS_FILE="$WORK/aws-credentials"
export AWS_DEFAULT_REGION=us-east-1 AWS_PAGER="" AWS_EC2_METADATA_DISABLED=true
awsat() {  # endpoint access secret args...
  local ep=$1 ak=$2 sk=$3
  shift 3
  AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk aws --endpoint-url "http://$ep" "$@"
}

head -c $((SIZE_MIB << 20)) /dev/urandom >"$WORK/object"
BYTES=$((SIZE_MIB << 20))

# One copy of target; sets RATE to its MB/s (10^6 bytes per second) and,
# for the gateway, adds its and the test network's CPU milliseconds to CPU.
declare -A CPU
RATE=
timed() {  # target direction command...
  local target=$1 dir=$2 start end g0 n0
  shift 2
  g0=$(cpu_ms "$GATEWAY_PID")
  n0=$(cpu_ms "$TESTNET_PID")
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  if [ "$target" = gateway ]; then
    CPU[$dir-gateway]=$(( ${CPU[$dir-gateway]:-0} + $(cpu_ms "$GATEWAY_PID") - g0 ))
    CPU[$dir-nodes]=$(( ${CPU[$dir-nodes]:-0} + $(cpu_ms "$TESTNET_PID") - n0 ))
  fi
  RATE=$(python3 -c "print(f'{$BYTES / ($end - $start) / 1e6:.1f}')")
}

declare -A RATES
for target in gateway memory; do
  if [ $target = gateway ]; then set -- "$GW_ADDR" "$GW_ACCESS" "$GW_SECRET"; else set -- "$MEM_ADDR" "$MEM_ACCESS" "$MEM_SECRET"; fi
  awsat "$@" s3 mb s3://bench >/dev/null
done
for run in $(seq 1 "$RUNS"); do
  # Alternating, so that a machine whose speed drifts spoils neither side.
  for target in gateway memory; do
    if [ $target = gateway ]; then set -- "$GW_ADDR" "$GW_ACCESS" "$GW_SECRET"; else set -- "$MEM_ADDR" "$MEM_ACCESS" "$MEM_SECRET"; fi
    timed $target up awsat "$@" s3 cp "$WORK/object" s3://bench/object; up=$RATE
    timed $target down awsat "$@" s3 cp s3://bench/object "$WORK/back"; down=$RATE
    cmp -s "$WORK/object" "$WORK/back" || { echo "$target: the object read back differs" >&2; exit 1; }
    rm -f "$WORK/back"
    awsat "$@" s3 rm s3://bench/object >/dev/null
    RATES[$target-up]="${RATES[$target-up]:-} $up"
    RATES[$target-down]="${RATES[$target-down]:-} $down"
    echo "run $run $target: up $up MB/s, down $down MB/s"
  done
done

python3 - "$SIZE_MIB" "$RUNS" "${RATES[gateway-up]}" "${RATES[memory-up]}" \
  "${RATES[gateway-down]}" "${RATES[memory-down]}" \
  "${CPU[up-gateway]}" "${CPU[up-nodes]}" "${CPU[down-gateway]}" "${CPU[down-nodes]}" <<'EOF'
import statistics, sys
size, runs = sys.argv[1], sys.argv[2]
gu, mu, gd, md = ([float(x) for x in a.split()] for a in sys.argv[3:7])
cpu = [int(x) for x in sys.argv[7:11]]
print(f"aws s3 cp of {size} MiB, medians of {runs} runs (MB/s)")
print(f"{'':10}{'gateway':>10}{'in-memory':>12}{'gateway / in-memory':>22}")
for name, g, m in (("upload", gu, mu), ("download", gd, md)):
    g, m = statistics.median(g), statistics.median(m)
    print(f"{name:10}{g:10.1f}{m:12.1f}{g / m:22.2f}")
gib = int(size) * int(runs) / 1024
print("CPU seconds per GiB moved through the gateway (all runs)")
print(f"{'':10}{'gateway':>10}{'nodes':>12}{'together':>12}")
for name, g, n in (("upload", cpu[0], cpu[1]), ("download", cpu[2], cpu[3])):
    print(f"{name:10}{g / 1000 / gib:10.1f}{n / 1000 / gib:12.1f}{(g + n) / 1000 / gib:12.1f}")
EOF
