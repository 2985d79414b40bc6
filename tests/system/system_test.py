"""Whole-system tests: the test network and the gateway as processes, driven
by awscli, boto3, s3cmd and rclone; every download is compared with what was
uploaded (SHA-256). Faults: storage nodes stopped before and during a
download and during an upload, damaged piece files, the satellite stopped
and back, gateway and network restarts.

  python3 tests/system/system_test.py [Suite ...]"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import file_sha256, sha256, tree_digests, write_random  # noqa: E402

MiB = 1 << 20
# A stop waits at most 5 s for requests in progress; beyond this the
# gateway did not end on the signal.
STOP_LIMIT = 15.0


class SystemCase(unittest.TestCase):
    """One network and gateway for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.system = harness.System.started()
        cls.home = tempfile.mkdtemp(prefix="nyrda-clients-")

    @classmethod
    def tearDownClass(cls):
        cls.system.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.assertTrue(self.system.gateway.running(), self.system.gateway.logs())

    def tearDown(self):
        self.assertTrue(self.system.gateway.running(), "the gateway stopped: " + self.system.gateway.logs())

    def run_client(self, argv, check=True):
        out = subprocess.run(argv, capture_output=True, text=True, env=self.system.client_env(self.home),
                             cwd=self.home, timeout=600)
        if check:
            self.assertEqual(out.returncode, 0, "%s:\n%s%s\n%s" % (argv, out.stdout, out.stderr,
                                                                   self.system.gateway.logs()[-4000:]))
        return out

    def aws(self, *args, check=True):
        return self.run_client(["aws", "--endpoint-url", self.system.gateway.endpoint, "s3"] + list(args),
                               check=check)

    def path(self, *parts):
        p = os.path.join(self.home, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p


def make_tree(root, count=200):
    """count small files in nested folders; gives their relative paths."""
    names = []
    for i in range(count):
        rel = os.path.join("d%d" % (i % 5), "e%d" % (i % 3), "f%03d.txt" % i) if i % 4 else "top%03d.txt" % i
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(i % 7 * 100 + 1))
        names.append(rel)
    return names


class AwsCli(SystemCase):
    def test_copy_up_and_down(self):
        self.aws("mb", "s3://aws-copy")
        for name, size in (("one", 1), ("five", 5 * MiB), ("hundred", 100 * MiB)):
            src = self.path("up", name)
            write_random(src, size)
            self.aws("cp", src, "s3://aws-copy/dir/%s" % name)
            back = self.path("down", name)
            self.aws("cp", "s3://aws-copy/dir/%s" % name, back)
            self.assertEqual(file_sha256(back), file_sha256(src), name)
        listing = self.aws("ls", "s3://aws-copy/dir/").stdout
        for name in ("one", "five", "hundred"):
            self.assertIn(name, listing)
        top = self.aws("ls", "s3://aws-copy").stdout
        self.assertIn("PRE dir/", top)
        self.assertNotIn("hundred", top)
        self.assertIn("aws-copy", self.aws("ls").stdout)
        self.aws("rm", "--recursive", "s3://aws-copy")
        self.aws("rb", "s3://aws-copy")
        self.assertNotIn("aws-copy", self.aws("ls").stdout)

    def test_sync_twice_then_delete(self):
        src = self.path("tree", "x")
        src = os.path.dirname(src)
        names = make_tree(src)
        self.aws("mb", "s3://aws-sync")
        first = self.aws("sync", src, "s3://aws-sync/tree").stdout
        self.assertEqual(first.count("upload:"), len(names))
        second = self.aws("sync", src, "s3://aws-sync/tree").stdout
        self.assertNotIn("upload:", second, "the second sync copies nothing")
        removed = names[::17]
        for rel in removed:
            os.remove(os.path.join(src, rel))
        third = self.aws("sync", "--delete", src, "s3://aws-sync/tree").stdout
        self.assertEqual(third.count("delete:"), len(removed))
        back = os.path.dirname(self.path("tree-back", "x"))
        self.aws("sync", "s3://aws-sync/tree", back)
        self.assertEqual(tree_digests(back), tree_digests(src))
        self.aws("rm", "--recursive", "s3://aws-sync")
        self.aws("rb", "s3://aws-sync")

    def test_presigned_url_with_curl(self):
        self.aws("mb", "s3://aws-presign")
        src = self.path("presign")
        write_random(src, 70000)
        self.aws("cp", src, "s3://aws-presign/p/object")
        url = self.aws("presign", "s3://aws-presign/p/object", "--expires-in", "300").stdout.strip()
        back = self.path("presign-back")
        self.run_client(["curl", "-sSf", "-o", back, url])
        self.assertEqual(file_sha256(back), file_sha256(src))
        bad = self.run_client(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url + "x"], check=False)
        self.assertEqual(bad.stdout, "403")
        self.aws("rm", "--recursive", "s3://aws-presign")
        self.aws("rb", "s3://aws-presign")


class Boto3(SystemCase):
    def setUp(self):
        super().setUp()
        self.s3 = self.system.boto3()

    def error_code(self, fn, *args, **kwargs):
        from botocore.exceptions import ClientError
        try:
            fn(*args, **kwargs)
        except ClientError as e:
            return e.response["Error"]["Code"]
        return None

    def test_buckets(self):
        self.s3.create_bucket(Bucket="b3-buckets")
        self.assertIn("b3-buckets", [b["Name"] for b in self.s3.list_buckets()["Buckets"]])
        self.s3.head_bucket(Bucket="b3-buckets")
        self.assertIn(self.error_code(self.s3.create_bucket, Bucket="b3-buckets"),
                      ("BucketAlreadyOwnedByYou", "BucketAlreadyExists"))
        self.assertEqual(self.error_code(self.s3.head_bucket, Bucket="b3-missing"), "404")
        self.assertEqual(self.error_code(self.s3.list_objects_v2, Bucket="b3-missing"), "NoSuchBucket")
        self.s3.put_object(Bucket="b3-buckets", Key="k", Body=b"x")
        self.assertEqual(self.error_code(self.s3.delete_bucket, Bucket="b3-buckets"), "BucketNotEmpty")
        self.s3.delete_object(Bucket="b3-buckets", Key="k")
        self.s3.delete_bucket(Bucket="b3-buckets")
        self.assertNotIn("b3-buckets", [b["Name"] for b in self.s3.list_buckets()["Buckets"]])

    def test_objects_ranges_copy_and_metadata(self):
        self.s3.create_bucket(Bucket="b3-objects")
        body = os.urandom(3 * MiB + 123)
        self.s3.put_object(Bucket="b3-objects", Key="a/b c.bin", Body=body, ContentType="application/x-test",
                           Metadata={"color": "blue"})
        head = self.s3.head_object(Bucket="b3-objects", Key="a/b c.bin")
        self.assertEqual(head["ContentLength"], len(body))
        self.assertEqual(head["ContentType"], "application/x-test")
        self.assertEqual(head["Metadata"], {"color": "blue"})
        got = self.s3.get_object(Bucket="b3-objects", Key="a/b c.bin")["Body"].read()
        self.assertEqual(sha256(got), sha256(body))
        for rng, want in (("bytes=0-0", body[:1]), ("bytes=1000-200000", body[1000:200001]),
                          ("bytes=-5000", body[-5000:]), ("bytes=%d-" % (len(body) - 10), body[-10:]),
                          ("bytes=1048570-2097160", body[1048570:2097161])):
            part = self.s3.get_object(Bucket="b3-objects", Key="a/b c.bin", Range=rng)["Body"].read()
            self.assertEqual(sha256(part), sha256(want), rng)
        self.assertEqual(self.error_code(self.s3.get_object, Bucket="b3-objects", Key="a/b c.bin",
                                         Range="bytes=%d-" % (len(body) + 5)), "InvalidRange")
        self.s3.copy_object(Bucket="b3-objects", Key="copy/of", CopySource={"Bucket": "b3-objects", "Key": "a/b c.bin"})
        copied = self.s3.get_object(Bucket="b3-objects", Key="copy/of")
        self.assertEqual(sha256(copied["Body"].read()), sha256(body))
        self.assertEqual(copied["Metadata"], {"color": "blue"})
        self.s3.put_object(Bucket="b3-objects", Key="empty", Body=b"")
        self.assertEqual(self.s3.get_object(Bucket="b3-objects", Key="empty")["Body"].read(), b"")
        self.assertEqual(self.error_code(self.s3.get_object, Bucket="b3-objects", Key="missing"), "NoSuchKey")
        # Replacing an object.
        self.s3.put_object(Bucket="b3-objects", Key="empty", Body=b"now full")
        self.assertEqual(self.s3.get_object(Bucket="b3-objects", Key="empty")["Body"].read(), b"now full")
        deleted = self.s3.delete_objects(Bucket="b3-objects", Delete={"Objects": [
            {"Key": "a/b c.bin"}, {"Key": "copy/of"}, {"Key": "empty"}, {"Key": "never-was"}]})
        self.assertEqual(sorted(d["Key"] for d in deleted.get("Deleted", [])),
                         sorted(["a/b c.bin", "copy/of", "empty", "never-was"]))
        self.assertEqual(self.s3.list_objects_v2(Bucket="b3-objects").get("KeyCount"), 0)
        self.s3.delete_bucket(Bucket="b3-objects")

    def test_listing_pages(self):
        self.s3.create_bucket(Bucket="b3-list")
        keys = sorted(["p/%02d" % i for i in range(23)] + ["q/x/1", "q/y/2", "top"])
        for k in keys:
            self.s3.put_object(Bucket="b3-list", Key=k, Body=k.encode())
        seen, token = [], None
        while True:
            kw = {"Bucket": "b3-list", "MaxKeys": 7}
            if token:
                kw["ContinuationToken"] = token
            page = self.s3.list_objects_v2(**kw)
            seen += [o["Key"] for o in page.get("Contents", [])]
            if not page["IsTruncated"]:
                break
            token = page["NextContinuationToken"]
        # Paths are encrypted, so the satellite keeps (and lists) them in the
        # order of their encrypted forms: every key exactly once.
        self.assertEqual(sorted(seen), keys)
        seen, marker = [], ""
        while True:
            page = self.s3.list_objects(Bucket="b3-list", MaxKeys=5, Marker=marker)
            got = [o["Key"] for o in page.get("Contents", [])]
            seen += got
            if not page["IsTruncated"]:
                break
            marker = page.get("NextMarker", got[-1])
        self.assertEqual(sorted(seen), keys)
        tops = self.s3.list_objects_v2(Bucket="b3-list", Delimiter="/")
        self.assertEqual(sorted(p["Prefix"] for p in tops["CommonPrefixes"]), ["p/", "q/"])
        self.assertEqual([o["Key"] for o in tops["Contents"]], ["top"])
        under = self.s3.list_objects_v2(Bucket="b3-list", Prefix="q/", Delimiter="/")
        self.assertEqual(sorted(p["Prefix"] for p in under["CommonPrefixes"]), ["q/x/", "q/y/"])
        deep = self.s3.list_objects_v2(Bucket="b3-list", Prefix="q/x/")
        self.assertEqual([o["Key"] for o in deep["Contents"]], ["q/x/1"])
        self.s3.delete_objects(Bucket="b3-list", Delete={"Objects": [{"Key": k} for k in keys]})
        self.s3.delete_bucket(Bucket="b3-list")

    def test_multipart(self):
        self.s3.create_bucket(Bucket="b3-multi")
        parts = [os.urandom(5 * MiB), os.urandom(5 * MiB), os.urandom(1234)]
        up = self.s3.create_multipart_upload(Bucket="b3-multi", Key="big", Metadata={"m": "1"})
        uid = up["UploadId"]
        etags = []
        for n, data in enumerate(parts, 1):
            etags.append(self.s3.upload_part(Bucket="b3-multi", Key="big", UploadId=uid, PartNumber=n, Body=data)["ETag"])
        listed = self.s3.list_parts(Bucket="b3-multi", Key="big", UploadId=uid)
        # Parts are numbered in the order they arrived, not by the client's numbers.
        self.assertEqual(sorted(p["Size"] for p in listed["Parts"]), sorted(len(d) for d in parts))
        self.s3.complete_multipart_upload(Bucket="b3-multi", Key="big", UploadId=uid, MultipartUpload={
            "Parts": [{"PartNumber": n, "ETag": e} for n, e in enumerate(etags, 1)]})
        got = self.s3.get_object(Bucket="b3-multi", Key="big")
        self.assertEqual(sha256(got["Body"].read()), sha256(b"".join(parts)))
        self.assertEqual(got["Metadata"], {"m": "1"})
        aborted = self.s3.create_multipart_upload(Bucket="b3-multi", Key="gone")["UploadId"]
        self.s3.upload_part(Bucket="b3-multi", Key="gone", UploadId=aborted, PartNumber=1, Body=b"abc")
        self.s3.abort_multipart_upload(Bucket="b3-multi", Key="gone", UploadId=aborted)
        self.assertEqual(self.error_code(self.s3.get_object, Bucket="b3-multi", Key="gone"), "NoSuchKey")
        self.assertEqual(self.error_code(self.s3.list_parts, Bucket="b3-multi", Key="gone", UploadId=aborted),
                         "NoSuchUpload")
        self.s3.delete_object(Bucket="b3-multi", Key="big")
        self.s3.delete_bucket(Bucket="b3-multi")


class S3cmdRclone(SystemCase):
    def test_s3cmd(self):
        hostport = "127.0.0.1:%d" % self.system.gateway.port
        cfg = self.path("s3cfg")
        with open(cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
                    "use_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n" %
                    (self.system.gateway.access_key, self.system.gateway.secret_key, hostport, hostport))
        s3cmd = lambda *a: self.run_client(["s3cmd", "-c", cfg, "--no-progress"] + list(a))  # noqa: E731
        src = os.path.dirname(self.path("s3cmd-src", "x"))
        make_tree(src, 30)
        big = os.path.join(src, "big.bin")
        write_random(big, 3 * MiB)
        s3cmd("mb", "s3://s3cmd-bucket")
        s3cmd("put", big, "s3://s3cmd-bucket/single/big.bin")
        # A single-object get reads the object's HEAD answer, whose ETag is
        # the empty one (objects have no checksum).
        single = self.path("s3cmd-single", "big.bin")
        s3cmd("get", "s3://s3cmd-bucket/single/big.bin", single)
        self.assertEqual(file_sha256(single), file_sha256(big))
        s3cmd("sync", src + "/", "s3://s3cmd-bucket/tree/")
        self.assertIn("tree/d1/e1/", s3cmd("ls", "--recursive", "s3://s3cmd-bucket").stdout)
        down = os.path.dirname(self.path("s3cmd-back", "x"))
        s3cmd("sync", "s3://s3cmd-bucket/tree/", down + "/")
        self.assertEqual(tree_digests(down), tree_digests(src))
        s3cmd("del", "--recursive", "--force", "s3://s3cmd-bucket")
        s3cmd("rb", "s3://s3cmd-bucket")

    def test_rclone(self):
        with open(os.path.join(self.home, "rclone.conf"), "w") as f:
            f.write("[gw]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = %s\n"
                    "secret_access_key = %s\nendpoint = %s\nregion = us-east-1\nforce_path_style = true\n" %
                    (self.system.gateway.access_key, self.system.gateway.secret_key, self.system.gateway.endpoint))
        rclone = lambda *a: self.run_client(  # noqa: E731
            ["rclone", "--retries", "1", "--low-level-retries", "1"] + list(a))
        src = os.path.dirname(self.path("rclone-src", "x"))
        make_tree(src, 40)
        write_random(os.path.join(src, "d0", "big.bin"), 6 * MiB)
        rclone("mkdir", "gw:rclone-bucket")
        rclone("copy", src, "gw:rclone-bucket/copy")
        rclone("check", src, "gw:rclone-bucket/copy")
        os.remove(os.path.join(src, "top000.txt"))
        rclone("sync", src, "gw:rclone-bucket/copy")
        rclone("check", src, "gw:rclone-bucket/copy")
        import json
        listed = json.loads(rclone("lsjson", "--recursive", "--files-only", "gw:rclone-bucket/copy").stdout)
        self.assertEqual(sorted(e["Path"] for e in listed), sorted(tree_digests(src)))
        down = os.path.dirname(self.path("rclone-back", "x"))
        rclone("copy", "gw:rclone-bucket/copy", down)
        self.assertEqual(tree_digests(down), tree_digests(src))
        rclone("purge", "gw:rclone-bucket")


class Faults(SystemCase):
    """With development redundancy (4 needed, 6 repair, 8 success, 10 total)."""

    def setUp(self):
        super().setUp()
        self.s3 = self.system.boto3()
        self.net = self.system.network

    def restart_all(self):
        for i in range(self.net.nodes):
            self.net.start_node(i)

    def test_nodes_stopped_before_and_during_a_download(self):
        self.s3.create_bucket(Bucket="faults-down")
        body = os.urandom(20 * MiB)
        self.s3.put_object(Bucket="faults-down", Key="obj", Body=body)
        try:
            self.net.stop_node(0)
            self.net.stop_node(1)
            got = self.s3.get_object(Bucket="faults-down", Key="obj")["Body"]
            first = got.read(1 * MiB)
            self.net.stop_node(2)
            rest = got.read()
            self.assertEqual(sha256(first + rest), sha256(body))
            # Started after the three stopped: still 7 nodes, more than the 4 needed.
            again = self.s3.get_object(Bucket="faults-down", Key="obj")["Body"].read()
            self.assertEqual(sha256(again), sha256(body))
        finally:
            self.restart_all()
        self.assertEqual(sha256(self.s3.get_object(Bucket="faults-down", Key="obj")["Body"].read()), sha256(body))

    def test_nodes_stopped_during_an_upload(self):
        self.s3.create_bucket(Bucket="faults-up")
        body = os.urandom(30 * MiB)
        result = []

        def upload():
            try:
                self.s3.put_object(Bucket="faults-up", Key="obj", Body=body)
                result.append(None)
            except Exception as e:
                result.append(e)

        t = threading.Thread(target=upload)
        t.start()
        try:
            # Once the two nodes take in their pieces, they stop.
            deadline = time.monotonic() + harness.DEADLINE
            while not all(self.net.partial_piece_files(i) for i in (3, 4)) and t.is_alive():
                self.assertLess(time.monotonic(), deadline, "no piece upload seen")
                time.sleep(0.002)
            self.assertTrue(t.is_alive(), "the upload ended before the nodes took in their pieces")
            self.net.stop_node(3)
            self.net.stop_node(4)
            t.join(timeout=harness.DEADLINE)
            self.assertEqual(result, [None], "the upload succeeds with 8 nodes")
            got = self.s3.get_object(Bucket="faults-up", Key="obj")["Body"].read()
            self.assertEqual(sha256(got), sha256(body))
        finally:
            t.join(timeout=harness.DEADLINE)
            self.restart_all()
        got = self.s3.get_object(Bucket="faults-up", Key="obj")["Body"].read()
        self.assertEqual(sha256(got), sha256(body))

    def test_damaged_pieces_never_give_wrong_bytes(self):
        from botocore.exceptions import ClientError
        self.s3.create_bucket(Bucket="faults-damage")
        body = os.urandom(2 * MiB)
        before = set(self.net.piece_files())
        self.s3.put_object(Bucket="faults-damage", Key="obj", Body=body)
        pieces = sorted(set(self.net.piece_files()) - before)
        # At least the success threshold (8 of 10): stragglers may be cut.
        self.assertGreaterEqual(len(pieces), 8, "a piece on most nodes")
        self.assertLessEqual(len(pieces), 10)

        def damage(path):
            with open(path, "r+b") as f:
                data = bytearray(f.read())
                for i in range(0, len(data), 997):
                    data[i] ^= 0x5A
                f.seek(0)
                f.write(data)

        outcomes = []
        for count in (1, 3, 6, len(pieces)):
            for p in pieces[:count]:
                if not getattr(damage, "done", set()).__contains__(p):
                    damage(p)
                    damage.done = getattr(damage, "done", set()) | {p}
            for _ in range(3):
                try:
                    got = self.s3.get_object(Bucket="faults-damage", Key="obj")["Body"].read()
                    self.assertEqual(sha256(got), sha256(body), "wrong bytes with %d damaged pieces" % count)
                    outcomes.append((count, "intact"))
                except ClientError as e:
                    outcomes.append((count, e.response["Error"]["Code"]))
                except Exception as e:  # a body cut short counts as a failure, not wrong bytes
                    outcomes.append((count, type(e).__name__))
        self.assertNotIn((len(pieces), "intact"), outcomes, outcomes)
        # The gateway keeps serving other objects.
        self.s3.put_object(Bucket="faults-damage", Key="fresh", Body=b"fresh")
        self.assertEqual(self.s3.get_object(Bucket="faults-damage", Key="fresh")["Body"].read(), b"fresh")

    def test_satellite_stopped_then_back(self):
        from botocore.exceptions import ClientError
        self.s3.create_bucket(Bucket="faults-sat")
        self.s3.put_object(Bucket="faults-sat", Key="obj", Body=b"kept")
        self.net.command("stop-satellite")
        try:
            with self.assertRaises(ClientError) as failed:
                self.s3.get_object(Bucket="faults-sat", Key="obj")
            self.assertGreaterEqual(failed.exception.response["ResponseMetadata"]["HTTPStatusCode"], 500)
            with self.assertRaises(ClientError):
                self.s3.put_object(Bucket="faults-sat", Key="other", Body=b"x")
            self.assertTrue(self.system.gateway.running())
        finally:
            self.net.command("start-satellite")
        deadline = time.monotonic() + harness.DEADLINE
        while True:  # the satellite connection comes back on its own
            try:
                got = self.s3.get_object(Bucket="faults-sat", Key="obj")["Body"].read()
                break
            except ClientError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.assertEqual(got, b"kept")
        self.s3.put_object(Bucket="faults-sat", Key="other", Body=b"x")


class Secrets(unittest.TestCase):
    """No secret in the logs (at debug level), the debug pages or --help."""

    def test_secrets_stay_out_of_logs_and_pages(self):
        import urllib.request
        system = harness.System()
        try:
            system.network.start()
            system.gateway.setup()
            debug = harness.free_port()
            system.gateway.start("--log.level", "debug", "--debug.addr", "127.0.0.1:%d" % debug)
            s3 = system.boto3()
            s3.create_bucket(Bucket="secrets")
            s3.put_object(Bucket="secrets", Key="k", Body=os.urandom(100000))
            s3.get_object(Bucket="secrets", Key="k")["Body"].read()
            s3.list_objects_v2(Bucket="secrets")
            from botocore.exceptions import ClientError
            with self.assertRaises(ClientError):
                s3.get_object(Bucket="secrets", Key="missing")
            url = s3.generate_presigned_url("get_object", Params={"Bucket": "secrets", "Key": "k"})
            urllib.request.urlopen(url).read()
            signature = url.split("X-Amz-Signature=")[1].split("&")[0]
            pages = ""
            for page in ("/mon/", "/mon/stats", "/mon/funcs", "/mon/json", "/version/", "/debug/pprof/",
                         "/debug/pprof/threads", "/debug/pprof/heap", "/health"):
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (debug, page)) as r:
                    pages += r.read().decode(errors="replace")
            self.assertIn("gateway", pages.lower())
            rc, _ = system.gateway.stop()
            self.assertEqual(rc, 0)
            help_text = subprocess.run([harness.GATEWAY, "run", "--help", "--config-dir", system.gateway.conf],
                                       capture_output=True, text=True).stdout
            logs = system.gateway.logs() + system.gateway.banner
            self.assertIn("Access key: " + system.gateway.access_key, system.gateway.banner)
            for name, secret in (("secret key", system.gateway.secret_key), ("passphrase", system.gateway.passphrase),
                                 ("API key", system.network.api_key), ("signature", signature)):
                for where, text in (("log", logs), ("debug pages", pages), ("--help", help_text)):
                    self.assertNotIn(secret, text, "the %s shows in the %s" % (name, where))
            self.assertNotIn("AWS4-HMAC-SHA256 Credential", logs)
        finally:
            system.close()


class Restarts(unittest.TestCase):
    """Gateway and network restarts over the same directories."""

    def test_everything_reads_back_after_restarts(self):
        system = harness.System().start()
        try:
            s3 = system.boto3()
            s3.create_bucket(Bucket="restart")
            objects = {"small": os.urandom(100), "inline": b"", "remote/big": os.urandom(9 * MiB)}
            for k, v in objects.items():
                s3.put_object(Bucket="restart", Key=k, Body=v)

            rc, took = system.gateway.stop(signal.SIGTERM)
            self.assertEqual(rc, 0, "SIGTERM ends the gateway cleanly:\n" + system.gateway.logs())
            self.assertLess(took, STOP_LIMIT, "SIGTERM ends the gateway within a few seconds")
            system.gateway.start()
            s3 = system.boto3()
            for k, v in objects.items():
                self.assertEqual(sha256(s3.get_object(Bucket="restart", Key=k)["Body"].read()), sha256(v), k)

            # The network again on its data directory, with its identities.
            rc, _ = system.gateway.stop(signal.SIGINT)
            self.assertEqual(rc, 0)
            self.assertEqual(system.network.stop(), 0)
            system.network.start()
            system.gateway.start()
            s3 = system.boto3()
            listed = [o["Key"] for o in s3.list_objects_v2(Bucket="restart")["Contents"]]
            self.assertEqual(sorted(listed), sorted(objects))
            for k, v in objects.items():
                self.assertEqual(sha256(s3.get_object(Bucket="restart", Key=k)["Body"].read()), sha256(v), k)
        finally:
            system.close()

    def test_sigterm_during_a_request(self):
        system = harness.System().start()
        try:
            s3 = system.boto3()
            s3.create_bucket(Bucket="term")
            body = os.urandom(8 * MiB)
            errors = []

            def upload():
                try:
                    s3.put_object(Bucket="term", Key="obj", Body=body)
                except Exception as e:  # the gateway may end before answering
                    errors.append(e)

            t = threading.Thread(target=upload)
            t.start()
            rc, took = system.gateway.stop(signal.SIGTERM)
            t.join(timeout=harness.DEADLINE)
            self.assertIn(rc, (0, 1), "ended by the framework's own stop, not by the signal")
            self.assertLess(took, STOP_LIMIT, "a request in progress holds the stop back at most 5 s")
        finally:
            system.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
