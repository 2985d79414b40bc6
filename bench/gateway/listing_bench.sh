#!/usr/bin/env bash
# Listings through the whole system against the bare S3 framework: KEYS
# small objects stored through the gateway (cmd/gateway, default path
# cipher, development redundancy, in front of a local test network of 10
# storage nodes, each program in its own process) and through the in-memory
# S3 server (s3memd), twice: as one flat folder, and as a tree of 10 folders
# of 10 folders of KEYS/100 keys. For each: the time of `aws s3 ls
# --recursive` (pages of 1,000 keys), and of paging the keys 1,000 at a time
# with boto3 (list_objects_v2): the first page, the median of the later
# ones, and all of them. Medians of RUNS runs, gateway and in-memory
# alternating.
#
#   bench/gateway/listing_bench.sh [BUILD_DIR] [--keys N] [--runs N]
#
# BUILD_DIR defaults to build/release and must hold the testnet, gateway and
# s3memd programs (cmake --build BUILD_DIR --target testnet gateway s3memd).
# Everything the script writes is under one temporary directory, removed at
# the end; the programs it started are stopped by their process IDs.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)

BUILD=build/release
KEYS=10000
RUNS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --keys) KEYS=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) BUILD=$1; shift ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
command -v aws >/dev/null || { echo "aws is not installed" >&2; exit 1; }
python3 -c 'import boto3' || { echo "boto3 is not installed" >&2; exit 1; }

# The test network, the gateway in front of it and the in-memory server.
. "$ROOT/bench/gateway/servers.sh"

export AWS_CONFIG_FILE="$WORK/aws-config" AWS_SHARED_CREDENTIALS_FILE="$WORK/aws-credentials"
export AWS_DEFAULT_REGION=us-east-1 AWS_PAGER="" AWS_EC2_METADATA_DISABLED=true
awsat() {  # endpoint access secret args...
  local ep=$1 ak=$2 sk=$3
  shift 3
  AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk aws --endpoint-url "http://$ep" "$@"
}

# The keys, as local files: one flat folder and one tree.
python3 - "$WORK/src" "$KEYS" <<'PY'
import os, sys
root, keys = sys.argv[1], int(sys.argv[2])
for layout in ("flat", "tree"):
    for i in range(keys):
        if layout == "flat":
            rel = "k%06d" % i
        else:
            rel = os.path.join("d%d" % (i % 10), "e%d" % (i // 10 % 10), "k%06d" % i)
        p = os.path.join(root, layout, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"x")
PY
aws configure set default.s3.max_concurrent_requests 32
for target in gateway memory; do
  if [ $target = gateway ]; then set -- "$GW_ADDR" "$GW_ACCESS" "$GW_SECRET"; else set -- "$MEM_ADDR" "$MEM_ACCESS" "$MEM_SECRET"; fi
  awsat "$@" s3 mb s3://bench >/dev/null
  start=$(date +%s.%N)
  awsat "$@" s3 sync --only-show-errors "$WORK/src" s3://bench/ >/dev/null
  echo "$target: $((2 * KEYS)) keys stored in $(python3 -c "print(f'{$(date +%s.%N) - $start:.1f}')") s"
done

python3 - "$RUNS" "$KEYS" "$GW_ADDR" "$GW_ACCESS" "$GW_SECRET" "$MEM_ADDR" "$MEM_ACCESS" "$MEM_SECRET" <<'PY'
import os, statistics, subprocess, sys, time
import boto3
from botocore.config import Config
runs, keys = int(sys.argv[1]), int(sys.argv[2])
targets = {"gateway": sys.argv[3:6], "in-memory": sys.argv[6:9]}

def client(addr, ak, sk):
    return boto3.client("s3", endpoint_url="http://" + addr, aws_access_key_id=ak, aws_secret_access_key=sk,
                        region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))

def ls(addr, ak, sk, prefix):
    env = dict(os.environ, AWS_ACCESS_KEY_ID=ak, AWS_SECRET_ACCESS_KEY=sk)
    start = time.monotonic()
    out = subprocess.run(["aws", "--endpoint-url", "http://" + addr, "s3", "ls", "--recursive",
                          "s3://bench/" + prefix], env=env, capture_output=True, text=True, check=True).stdout
    took = time.monotonic() - start
    assert len(out.splitlines()) == keys, len(out.splitlines())
    return took

def pages(s3, prefix):
    times, seen, token = [], [], None
    while True:
        kw = {"Bucket": "bench", "Prefix": prefix, "MaxKeys": 1000}
        if token:
            kw["ContinuationToken"] = token
        start = time.monotonic()
        page = s3.list_objects_v2(**kw)
        times.append(time.monotonic() - start)
        seen += [o["Key"] for o in page.get("Contents", [])]
        if not page["IsTruncated"]:
            break
        token = page["NextContinuationToken"]
    assert seen == sorted(seen) and len(seen) == keys, len(seen)
    return times

res = {}
for run in range(runs):
    for name, (addr, ak, sk) in targets.items():
        s3 = client(addr, ak, sk)
        for layout in ("flat/", "tree/"):
            r = res.setdefault((name, layout), {"ls": [], "first": [], "rest": [], "all": []})
            r["ls"].append(ls(addr, ak, sk, layout))
            t = pages(s3, layout)
            r["first"].append(t[0])
            r["rest"].append(statistics.median(t[1:]))
            r["all"].append(sum(t))
print(f"{keys} keys, medians of {runs} runs, seconds")
print(f"{'':20}{'aws s3 ls -r':>14}{'first page':>12}{'later page':>12}{'all pages':>11}")
for (name, layout), r in res.items():
    print(f"{name + ' ' + layout.rstrip('/'):20}" + "".join(
        f"{statistics.median(r[k]):{w}.3f}" for k, w in (("ls", 14), ("first", 12), ("rest", 12), ("all", 11))))
PY
