# Sourced by the gateway benchmarks: starts the test network (cmd/testnet, 10
# storage nodes), the gateway in front of it (development redundancy) and the
# in-memory S3 server (s3memd), each in its own process, under the temporary
# directory $WORK. Needs $BUILD; sets TESTNET_PID, GATEWAY_PID, S3MEM_PID,
# GW_ADDR, GW_ACCESS, GW_SECRET, MEM_ADDR, MEM_ACCESS, MEM_SECRET, and the
# cleanup trap that stops the programs by their process IDs and removes $WORK.

TESTNET="$BUILD/cmd/testnet/testnet"
GATEWAY="$BUILD/cmd/gateway/gateway"
S3MEMD="$BUILD/testing/s3mem/s3memd"
for p in "$TESTNET" "$GATEWAY" "$S3MEMD"; do
  [ -x "$p" ] || { echo "missing $p (cmake --build $BUILD --target testnet gateway s3memd)" >&2; exit 1; }
done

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
TESTNET_PID=$!
PIDS+=($TESTNET_PID)
for _ in $(seq 1 600); do
  grep -q '^data: ' "$WORK/testnet.log" 2>/dev/null && break
  kill -0 "$TESTNET_PID" 2>/dev/null || { cat "$WORK/testnet.log" >&2; exit 1; }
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
GATEWAY_PID=$!
PIDS+=($GATEWAY_PID)
wait_port "$GW_ADDR" "$GATEWAY_PID" "$WORK/gateway.log"

# The in-memory server.
MEM_ADDR="127.0.0.1:$(free_port)"
MEM_ACCESS=benchaccesskey
MEM_SECRET=benchsecretkeybenchsecretkey
mkdir -p "$WORK/s3mem"
NYRDA_S3_ACCESS_KEY=$MEM_ACCESS NYRDA_S3_SECRET_KEY=$MEM_SECRET \
  "$S3MEMD" --address "$MEM_ADDR" --config-dir "$WORK/s3mem" --quiet </dev/null >"$WORK/s3mem.log" 2>&1 &
S3MEM_PID=$!
PIDS+=($S3MEM_PID)
wait_port "$MEM_ADDR" "$S3MEM_PID" "$WORK/s3mem.log"

# CPU milliseconds (user + system, all threads) a process has used so far.
cpu_ms() {
  python3 -c 'import os,sys; f=open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")",1)[1].split(); print((int(f[11])+int(f[12]))*1000//os.sysconf("SC_CLK_TCK"))' "$1"
}
