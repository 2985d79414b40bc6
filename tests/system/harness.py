"""The whole system as processes: the test network (cmd/testnet) and the
gateway (cmd/gateway) on free loopback ports in a temporary directory, and
the real S3 clients run against them with a private environment.

The programs come from NYRDA_TESTNET and NYRDA_GATEWAY (set by CTest)."""

import hashlib
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TESTNET = os.environ.get("NYRDA_TESTNET", "build/release/cmd/testnet/testnet")
GATEWAY = os.environ.get("NYRDA_GATEWAY", "build/release/cmd/gateway/gateway")
REGION = "us-east-1"
# Longest wait for a process to come up or to end; a failing test says so
# instead of hanging.
DEADLINE = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def tree_digests(root):
    """The SHA-256 of every file below root, by its path relative to root."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            out[os.path.relpath(p, root)] = file_sha256(p)
    return out


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Network:
    """cmd/testnet with a data directory, driven through its control commands."""

    def __init__(self, root, nodes=10):
        self.dir = os.path.join(root, "network")
        self.nodes = nodes
        self.satellite_port = free_port()
        self.proc = None
        self.log = os.path.join(root, "testnet.log")

    def start(self):
        self.logfile = open(self.log, "ab")
        self.proc = subprocess.Popen(
            [TESTNET, "--nodes", str(self.nodes), "--dir", self.dir, "--satellite-port", str(self.satellite_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.logfile, text=True, bufsize=1)
        self.banner = {}
        self.node_ids = []
        for line in self.proc.stdout:
            key, _, value = line.rstrip("\n").partition(": ")
            if key == "storage-node":
                self.node_ids.append(value.split()[0])
            else:
                self.banner[key] = value
            if key == "data":
                break
        if "data" not in self.banner:
            raise RuntimeError("the test network did not start: " + read(self.log))
        self.satellite = self.banner["satellite"]
        self.api_key = self.banner["api-key"]

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        if answer != "ok " + line:
            raise RuntimeError("testnet: " + answer)

    def stop_node(self, i):
        self.command("stop-node %d" % i)

    def start_node(self, i):
        self.command("start-node %d" % i)

    def piece_files(self, i=None):
        """The stored piece files of node i (of every node when None)."""
        out = []
        for n in range(self.nodes) if i is None else [i]:
            d = os.path.join(self.dir, "node%03d" % n, "pieces")
            if os.path.isdir(d):
                out += [os.path.join(d, f) for f in sorted(os.listdir(d)) if "." not in f]
        return out

    def partial_piece_files(self, i):
        """The pieces node i is taking in right now."""
        d = os.path.join(self.dir, "node%03d" % i, "pieces")
        return [f for f in os.listdir(d) if ".partial." in f] if os.path.isdir(d) else []

    def stop(self):
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=DEADLINE)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.logfile.close()
        self.proc = None
        return rc


class Gateway:
    """cmd/gateway configured by `setup --non-interactive` for a network."""

    def __init__(self, root, network):
        self.root = root
        self.conf = os.path.join(root, "gateway")
        self.port = free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.network = network
        self.proc = None
        self.log = os.path.join(root, "gateway.log")

    def setup(self, *extra):
        self.passphrase = secrets.token_urlsafe(24)
        out = subprocess.run(
            [GATEWAY, "setup", "--config-dir", self.conf, "--non-interactive", "--defaults", "dev",
             "--satellite-addr", self.network.satellite, "--api-key", self.network.api_key,
             "--enc.key", self.passphrase, "--server.address", "127.0.0.1:%d" % self.port,
             "--metrics.addr", ""] + list(extra),
            capture_output=True, text=True, env=self.env())
        if out.returncode != 0:
            raise RuntimeError("setup failed: " + out.stdout + out.stderr)
        self.access_key = self.config_value("s3.access-key")
        self.secret_key = self.config_value("s3.secret-key")

    def config_value(self, key):
        with open(os.path.join(self.conf, "config.yaml")) as f:
            for line in f:
                if line.startswith(key + ": "):
                    return line[len(key) + 2:].strip().strip('"')
        return None

    def env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": self.root, "NYRDA_METRICS_ADDR": ""}

    def start(self, *extra):
        self.logfile = open(self.log, "ab")
        # The program binds the release defaults unless told otherwise at
        # start-up (the file's "defaults" entry comes too late for that): the
        # local network wants the development scheme.
        self.proc = subprocess.Popen([GATEWAY, "run", "--config-dir", self.conf, "--defaults", "dev"] + list(extra),
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.logfile, env=self.env())
        deadline = time.monotonic() + DEADLINE
        while not accepts(self.port):
            if self.proc.poll() is not None:
                raise RuntimeError("the gateway ended: " + self.proc.stdout.read().decode() + read(self.log))
            if time.monotonic() > deadline:
                raise RuntimeError("the gateway did not start listening")
            time.sleep(0.05)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Stops the gateway; gives its exit status and the seconds it took."""
        if self.proc is None:
            return 0, 0.0
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=DEADLINE)
        finally:
            self.banner = self.proc.stdout.read().decode()
            self.proc.stdout.close()
            self.logfile.close()
            self.proc = None
        return rc, time.monotonic() - start

    def logs(self):
        return read(self.log) if os.path.exists(self.log) else ""


class System:
    """A network and a gateway in front of it, in a fresh temporary directory."""

    def __init__(self, nodes=10):
        self.root = tempfile.mkdtemp(prefix="nyrda-system-")
        self.network = Network(self.root, nodes)
        self.gateway = Gateway(self.root, self.network)

    def start(self):
        self.network.start()
        self.gateway.setup()
        self.gateway.start()
        return self

    @classmethod
    def started(cls, *setup_args):
        """A System whose network and gateway run, the gateway set up with setup_args; what
        started is stopped again when a step fails."""
        system = cls()
        try:
            system.network.start()
            system.gateway.setup(*setup_args)
            system.gateway.start()
        except Exception:
            system.close()
            raise
        return system

    def close(self):
        try:
            self.gateway.stop()
        finally:
            self.network.stop()
            shutil.rmtree(self.root, ignore_errors=True)

    def client_env(self, home):
        """A private environment for the command-line clients."""
        return {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "AWS_ACCESS_KEY_ID": self.gateway.access_key,
            "AWS_SECRET_ACCESS_KEY": self.gateway.secret_key,
            "AWS_DEFAULT_REGION": REGION,
            "AWS_CONFIG_FILE": os.path.join(home, "aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "aws-credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_PAGER": "",
            "RCLONE_CONFIG": os.path.join(home, "rclone.conf"),
            "LANG": "C.UTF-8",
        }

    def boto3(self):
        import boto3
        from botocore.config import Config
        return boto3.client(
            "s3", endpoint_url=self.gateway.endpoint, aws_access_key_id=self.gateway.access_key,
            aws_secret_access_key=self.gateway.secret_key, region_name=REGION,
            config=Config(signature_version="s3v4", retries={"max_attempts": 1, "mode": "standard"},
                          s3={"addressing_style": "path"},
                          connect_timeout=10, read_timeout=120))
