#!/usr/bin/env bash
# The whole system against the bare S3 framework: `aws s3 cp` of one file up
# and back down through the gateway (cmd/gateway, development redundancy, in
# front of a local test network of 10 storage nodes, each program in its own
# process) and, in the same run, the same client against the in-memory S3
# server (s3memd). Reports MB/s of every copy, the medians, and gateway /
# in-memory for both directions.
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
TESTNET="$BUILD/cmd/testnet/testnet"
GATEWAY="$BUILD/cmd/gateway/gateway"
S3MEMD="$BUILD/testing/s3mem/s3memd"
for p in "$TESTNET" "$GATEWAY" "$S3MEMD"; do
  [ -x "$p" ] || { echo "missing $p (cmake --build $BUILD --target testnet gateway s3memd)" >&2; exit 1; }
done
command -v aws >/dev/null || { echo "aws is not installed" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-gateway-XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
umask 077

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # host:port pid log
  local host=${1%:*} port=${1##*:}
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { cat "$3" >&2; return 1; }
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  return 1
}

# The test network.
"$TESTNET" --nodes 10 --dir "$WORK/network" </dev/null >"$WORK/testnet.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 600); do
  grep -q '^data: ' "$WORK/testnet.log" 2>/dev/null && break
  kill -0 "${PIDS[0]}" 2>/dev/null || { cat "$WORK/testnet.log" >&2; exit 1; }
  sleep 0.1
done
SATELLITE=$(sed -n 's/^satellite: //p' "$WORK/testnet.log")
APIKEY=$(sed -n 's/^api-key: //p' "$WORK/testnet.log")
[ -n "$SATELLITE" ] || { echo "the test network did not start" >&2; cat "$WORK/testnet.log" >&2; exit 1; }

# The gateway in front of it.
GW_ADDR="127.0.0.1:$(free_port)"
"$GATEWAY" setup --config-dir "$WORK/gateway" --non-interactive --defaults dev \
  --satellite-addr "$SATELLITE" --api-key "$APIKEY" \
  --enc.key "$(head -c 24 /dev/urandom | base64)" --server.address "$GW_ADDR" >/dev/null
conf() { sed -n "s/^$1: \"\(.*\)\"\$/\1/p" "$WORK/gateway/config.yaml" | head -n1; }
GW_ACCESS=$(conf s3.access-key)
GW_SECRET=$(conf s3.secret-key)
"$GATEWAY" run --config-dir "$WORK/gateway" --defaults dev </dev/null >"$WORK/gateway.log" 2>&1 &
PIDS+=($!)
wait_port "$GW_ADDR" "${PIDS[1]}" "$WORK/gateway.log"

# The in-memory server.
MEM_ADDR="127.0.0.1:$(free_port)"
MEM_ACCESS=benchaccesskey
MEM_SECRET=benchsecretkeybenchsecretkey
mkdir -p "$WORK/s3mem"
NYRDA_S3_ACCESS_KEY=$MEM_ACCESS NYRDA_S3_SECRET_KEY=$MEM_SECRET \
  "$S3MEMD" --address "$MEM_ADDR" --config-dir "$WORK/s3mem" --quiet </dev/null >"$WORK/s3mem.log" 2>&1 &
PIDS+=($!)
wait_port "$MEM_ADDR" "${PIDS[2]}" "$WORK/s3mem.log"

export AWS_CONFIG_FILE="$WORK/aws-config" AWS_SHARED_CREDENTIALS_FILE="$WORK/aws-credentials"
export AWS_DEFAULT_REGION=us-east-1 AWS_PAGER="" AWS_EC2_METADATA_DISABLED=true
awsat() {  # endpoint access secret args...
  local ep=$1 ak=$2 sk=$3
  shift 3
  AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk aws --endpoint-url "http://$ep" "$@"
}

head -c $((SIZE_MIB << 20)) /dev/urandom >"$WORK/object"
BYTES=$((SIZE_MIB << 20))

# One copy; prints MB/s (10^6 bytes per second).
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$BYTES / ($end - $start) / 1e6:.1f}')"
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
    up=$(timed awsat "$@" s3 cp "$WORK/object" s3://bench/object)
    down=$(timed awsat "$@" s3 cp s3://bench/object "$WORK/back")
    cmp -s "$WORK/object" "$WORK/back" || { echo "$target: the object read back differs" >&2; exit 1; }
    rm -f "$WORK/back"
    awsat "$@" s3 rm s3://bench/object >/dev/null
    RATES[$target-up]="${RATES[$target-up]:-} $up"
    RATES[$target-down]="${RATES[$target-down]:-} $down"
    echo "run $run $target: up $up MB/s, down $down MB/s"
  done
done

python3 - "$SIZE_MIB" "$RUNS" "${RATES[gateway-up]}" "${RATES[memory-up]}" \
  "${RATES[gateway-down]}" "${RATES[memory-down]}" <<'EOF'
import statistics, sys
size, runs = sys.argv[1], sys.argv[2]
gu, mu, gd, md = ([float(x) for x in a.split()] for a in sys.argv[3:7])
print(f"aws s3 cp of {size} MiB, medians of {runs} runs (MB/s)")
print(f"{'':10}{'gateway':>10}{'in-memory':>12}{'gateway / in-memory':>22}")
for name, g, m in (("upload", gu, mu), ("download", gd, md)):
    g, m = statistics.median(g), statistics.median(m)
    print(f"{name:10}{g:10.1f}{m:12.1f}{g / m:22.2f}")
EOF
