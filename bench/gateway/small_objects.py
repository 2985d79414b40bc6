"""PUT, then GET, then DELETE of many small objects through one S3 endpoint
from parallel client processes (boto3, one client per process); prints ops/s,
p50 and p99 latency and, for every given server process, its CPU
milliseconds per operation.

  small_objects.py ENDPOINT ACCESS SECRET BUCKET --size BYTES --clients N
                   --keys N [--pid NAME=PID ...]
"""
import argparse
import multiprocessing as mp
import os
import statistics
import time


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


def worker(args, w, start, results):
    import boto3
    from botocore.config import Config

    s3 = boto3.client("s3", endpoint_url=f"http://{args.endpoint}", aws_access_key_id=args.access,
                      aws_secret_access_key=args.secret, region_name="us-east-1",
                      config=Config(retries={"max_attempts": 1}, max_pool_connections=2))
    body = os.urandom(args.size)
    keys = [f"obj-{i:06d}" for i in range(w, args.keys, args.clients)]
    for phase in ("PUT", "GET", "DELETE"):
        start.wait()
        lat, errors = [], 0
        for k in keys:
            t = time.perf_counter()
            try:
                if phase == "PUT":
                    s3.put_object(Bucket=args.bucket, Key=k, Body=body)
                elif phase == "GET":
                    got = s3.get_object(Bucket=args.bucket, Key=k)["Body"].read()
                    if got != body:
                        errors += 1
                else:
                    s3.delete_object(Bucket=args.bucket, Key=k)
            except Exception:
                errors += 1
            lat.append(time.perf_counter() - t)
        results.put((phase, lat, errors))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("endpoint")
    p.add_argument("access")
    p.add_argument("secret")
    p.add_argument("bucket")
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--keys", type=int, default=1000)
    p.add_argument("--label", default="")
    p.add_argument("--pid", action="append", default=[])
    args = p.parse_args()
    pids = [tuple(x.split("=", 1)) for x in args.pid]

    start = mp.Barrier(args.clients + 1)
    results = mp.Queue()
    procs = [mp.Process(target=worker, args=(args, w, start, results)) for w in range(args.clients)]
    for pr in procs:
        pr.start()
    for phase in ("PUT", "GET", "DELETE"):
        cpu0 = {n: cpu_ms(pid) for n, pid in pids}
        start.wait()
        t0 = time.perf_counter()
        lat, errors = [], 0
        for _ in procs:
            ph, l, e = results.get()
            assert ph == phase
            lat += l
            errors += e
        wall = time.perf_counter() - t0
        cpu = {n: cpu_ms(pid) - cpu0[n] for n, pid in pids}
        lat.sort()
        p50 = statistics.median(lat) * 1000
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000
        cpus = "".join(f" {n}_cpu_ms/op={cpu[n] / len(lat):.2f}" for n, _ in pids)
        print(f"{args.label} {phase:6} size={args.size} clients={args.clients} ops/s={len(lat) / wall:.0f}"
              f" p50_ms={p50:.1f} p99_ms={p99:.1f} errors={errors}{cpus}", flush=True)
    for pr in procs:
        pr.join()


if __name__ == "__main__":
    main()
