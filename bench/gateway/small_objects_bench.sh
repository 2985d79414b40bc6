#!/usr/bin/env bash
# Small objects through the whole system beside the bare S3 framework: PUT,
# then GET, then DELETE of many keys (4 KiB and 256 KiB, from 1 and from 16
# parallel boto3 clients) through the gateway (cmd/gateway, development
# redundancy, in front of a local test network of 10 storage nodes, each
# program in its own process) and, in the same run, through the in-memory S3
# server (s3memd). Prints ops/s, p50 and p99 latency, and the CPU milliseconds
# per operation of the gateway and of the test network (its nodes and
# satellite), or of the in-memory server.
#
#   bench/gateway/small_objects_bench.sh [BUILD_DIR] [--keys N] [--sizes "4096 262144"] [--clients "1 16"]
#
# BUILD_DIR defaults to build/release and must hold the testnet, gateway and
# s3memd programs (cmake --build BUILD_DIR --target testnet gateway s3memd).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)

BUILD=build/release
KEYS=1000
SIZES="4096 262144"
CLIENTS="1 16"
while [ $# -gt 0 ]; do
  case "$1" in
    --keys) KEYS=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) BUILD=$1; shift ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
python3 -c 'import boto3' 2>/dev/null || { echo "boto3 is not installed" >&2; exit 1; }
. "$ROOT/bench/gateway/servers.sh"

DRIVER="$ROOT/bench/gateway/small_objects.py"
AWS_ACCESS_KEY_ID=$GW_ACCESS AWS_SECRET_ACCESS_KEY=$GW_SECRET AWS_DEFAULT_REGION=us-east-1 \
  python3 -c 'import boto3,sys; boto3.client("s3", endpoint_url=sys.argv[1]).create_bucket(Bucket="small")' "http://$GW_ADDR"
AWS_ACCESS_KEY_ID=$MEM_ACCESS AWS_SECRET_ACCESS_KEY=$MEM_SECRET AWS_DEFAULT_REGION=us-east-1 \
  python3 -c 'import boto3,sys; boto3.client("s3", endpoint_url=sys.argv[1]).create_bucket(Bucket="small")' "http://$MEM_ADDR"
for size in $SIZES; do
  for clients in $CLIENTS; do
    python3 "$DRIVER" "$GW_ADDR" "$GW_ACCESS" "$GW_SECRET" small --size "$size" --clients "$clients" \
      --keys "$KEYS" --label gateway --pid "gateway=$GATEWAY_PID" --pid "nodes=$TESTNET_PID"
    python3 "$DRIVER" "$MEM_ADDR" "$MEM_ACCESS" "$MEM_SECRET" small --size "$size" --clients "$clients" \
      --keys "$KEYS" --label in-memory --pid "server=$S3MEM_PID"
  done
done
