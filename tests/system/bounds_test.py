"""Whole-system tests of the gateway's bounds, through cmd/gateway and
cmd/testnet with boto3 and raw requests: a slow writer and a slow reader of
a key never make other requests of that key wait without bound; pending
multipart uploads are capped and end when idle, with their threads; a PUT
that fails its digest keeps the object it was to replace; the multipart
answers clients retry (parts of an aborted upload, a repeated completion, a
part sent again) and the ETags clients are given; GETs under concurrent
overwrites get whole objects.

  python3 tests/system/bounds_test.py [Case ...]"""

import base64
import hashlib
import os
import socket
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MiB = 1 << 20
# The idle time and the cap this gateway runs with.
IDLE = "3s"
CAP = 10
# A failing wait says so after this many seconds instead of hanging.
GUARD = 120.0


def wait_for(what, cond):
    """Waits until cond() holds; fails after GUARD seconds."""
    deadline = time.monotonic() + GUARD
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def error_code(call):
    """The S3 error code of a boto3 call that fails, or None."""
    from botocore.exceptions import ClientError
    try:
        call()
    except ClientError as e:
        return e.response["Error"]["Code"]
    return None


class RawRequest:
    """A presigned request on a socket of its own, sent and read at the
    test's pace."""

    def __init__(self, s3, method, bucket, key, length=None):
        op = {"PUT": "put_object", "GET": "get_object"}[method]
        url = s3.generate_presigned_url(op, Params={"Bucket": bucket, "Key": key}, ExpiresIn=600)
        u = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=GUARD)
        head = "%s %s?%s HTTP/1.1\r\nHost: %s\r\n" % (method, u.path, u.query, u.netloc)
        if length is not None:
            head += "Content-Length: %d\r\n" % length
        self.sock.sendall((head + "\r\n").encode())

    def send(self, data):
        self.sock.sendall(data)

    def answer(self):
        """The status code of the answer."""
        f = self.sock.makefile("rb")
        line = f.readline().decode()
        return int(line.split()[1])

    def close(self):
        self.sock.close()


class Bounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = harness.System.started("--s3.upload-idle-time", IDLE, "--s3.max-pending-uploads", str(CAP))
        cls.s3 = cls.system.boto3()
        cls.s3.create_bucket(Bucket="bounds")

    @classmethod
    def tearDownClass(cls):
        cls.system.close()

    def tearDown(self):
        self.assertTrue(self.system.gateway.running(), "the gateway stopped: " + self.system.gateway.logs())

    def put(self, key, data):
        return self.s3.put_object(Bucket="bounds", Key=key, Body=data)

    def get(self, key):
        return self.s3.get_object(Bucket="bounds", Key=key)["Body"].read()

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.system.gateway.proc.pid))

    def test_a_slow_writer_keeps_no_reader_waiting(self):
        old = os.urandom(100 * 1024)
        self.put("slow-put", old)
        new = os.urandom(3 * MiB)
        w = RawRequest(self.s3, "PUT", "bounds", "slow-put", len(new))
        try:
            w.send(new[:64 * 1024])
            # The PUT cannot end before the rest is sent: these answers come
            # while it is in progress.
            self.assertEqual(self.s3.head_object(Bucket="bounds", Key="slow-put")["ContentLength"], len(old))
            self.assertEqual(self.get("slow-put"), old)
            w.send(new[64 * 1024:])
            self.assertEqual(w.answer(), 200)
        finally:
            w.close()
        self.assertEqual(self.get("slow-put"), new)

    def test_a_slow_reader_holds_a_writer_a_bounded_time(self):
        old = os.urandom(24 * MiB)
        self.put("slow-get", old)
        r = RawRequest(self.s3, "GET", "bounds", "slow-get")
        try:
            # The reader reads nothing: once the socket's buffers are full the
            # GET holds the key. A writer gives up after its wait with 503.
            self.assertEqual(r.answer(), 200)
            code = error_code(lambda: self.put("slow-get", b"new"))
            self.assertEqual(code, "SlowDown")
            self.assertEqual(self.s3.head_object(Bucket="bounds", Key="slow-get")["ContentLength"], len(old))
        finally:
            r.close()
        # With the reader gone, the write goes through.
        wait_for("the PUT to go through", lambda: error_code(lambda: self.put("slow-get", b"new")) is None)
        self.assertEqual(self.get("slow-get"), b"new")

    def test_idle_uploads_against_the_cap(self):
        before = self.threads()
        ids = [self.s3.create_multipart_upload(Bucket="bounds", Key="idle%d" % i)["UploadId"]
               for i in range(CAP)]
        self.assertGreaterEqual(self.threads(), before + CAP)
        self.assertEqual(error_code(lambda: self.s3.create_multipart_upload(Bucket="bounds", Key="one-more")),
                         "SlowDown")
        # No part comes: after the idle time the uploads end, with their
        # threads, and their IDs are gone.
        wait_for("the idle uploads to end", lambda: error_code(
            lambda: self.s3.upload_part(Bucket="bounds", Key="idle0", UploadId=ids[0], PartNumber=1,
                                        Body=b"x")) == "NoSuchUpload")
        for i, upload_id in enumerate(ids):
            self.assertEqual(error_code(lambda: self.s3.list_parts(Bucket="bounds", Key="idle%d" % i,
                                                                   UploadId=upload_id)), "NoSuchUpload")
        wait_for("their threads to end", lambda: self.threads() <= before + 2)
        upload_id = self.s3.create_multipart_upload(Bucket="bounds", Key="one-more")["UploadId"]
        self.s3.abort_multipart_upload(Bucket="bounds", Key="one-more", UploadId=upload_id)

    def test_a_put_failing_its_content_md5_keeps_the_object(self):
        old = os.urandom(2 * MiB)
        self.put("md5", old)
        wrong = base64.b64encode(hashlib.md5(b"something else").digest()).decode()
        code = error_code(lambda: self.s3.put_object(Bucket="bounds", Key="md5", Body=b"new bytes",
                                                     ContentMD5=wrong))
        self.assertEqual(code, "BadDigest")
        self.assertEqual(self.get("md5"), old)

    def test_parts_of_an_aborted_upload_answer_no_such_upload(self):
        upload_id = self.s3.create_multipart_upload(Bucket="bounds", Key="aborted")["UploadId"]
        # Part 2 waits for part 1, which never comes, until the abort.
        url = self.s3.generate_presigned_url("upload_part", Params={
            "Bucket": "bounds", "Key": "aborted", "UploadId": upload_id, "PartNumber": 2}, ExpiresIn=600)
        u = urllib.parse.urlsplit(url)
        sock = socket.create_connection((u.hostname, u.port), timeout=GUARD)
        try:
            sock.sendall(("PUT %s?%s HTTP/1.1\r\nHost: %s\r\nContent-Length: 3\r\n\r\ntwo"
                          % (u.path, u.query, u.netloc)).encode())
            self.s3.abort_multipart_upload(Bucket="bounds", Key="aborted", UploadId=upload_id)
            answer = sock.makefile("rb").read(4096).decode(errors="replace")
        finally:
            sock.close()
        self.assertTrue(answer.startswith("HTTP/1.1 404"), answer)
        self.assertIn("NoSuchUpload", answer)

    def test_retried_parts_and_completions_and_their_etags(self):
        one = os.urandom(5 * MiB)
        two = os.urandom(1 * MiB)
        upload_id = self.s3.create_multipart_upload(Bucket="bounds", Key="retried")["UploadId"]
        p1 = self.s3.upload_part(Bucket="bounds", Key="retried", UploadId=upload_id, PartNumber=1, Body=one)
        self.assertEqual(p1["ETag"], '"%s"' % hashlib.md5(one).hexdigest())
        again = self.s3.upload_part(Bucket="bounds", Key="retried", UploadId=upload_id, PartNumber=1, Body=one)
        self.assertEqual(again["ETag"], p1["ETag"])
        self.assertIsNotNone(error_code(lambda: self.s3.upload_part(
            Bucket="bounds", Key="retried", UploadId=upload_id, PartNumber=1, Body=two)))
        p2 = self.s3.upload_part(Bucket="bounds", Key="retried", UploadId=upload_id, PartNumber=2, Body=two)
        listed = self.s3.list_parts(Bucket="bounds", Key="retried", UploadId=upload_id)["Parts"]
        self.assertEqual([p["ETag"] for p in listed], [p1["ETag"], p2["ETag"]])
        parts = {"Parts": [{"PartNumber": 1, "ETag": p1["ETag"]}, {"PartNumber": 2, "ETag": p2["ETag"]}]}
        first = self.s3.complete_multipart_upload(Bucket="bounds", Key="retried", UploadId=upload_id,
                                                  MultipartUpload=parts)
        second = self.s3.complete_multipart_upload(Bucket="bounds", Key="retried", UploadId=upload_id,
                                                   MultipartUpload=parts)
        self.assertEqual(second["ETag"], first["ETag"])
        head = self.s3.head_object(Bucket="bounds", Key="retried")
        # The same ETag, the empty one, whether quoted in a header or not.
        self.assertEqual(head["ETag"].strip('"'), first["ETag"].strip('"'))
        self.assertEqual(head["ETag"], '""')
        self.assertEqual(head["ContentLength"], len(one) + len(two))
        # The ETags a client was given work as conditions.
        for etag in {head["ETag"], '"%s"' % first["ETag"].strip('"')}:
            got = self.s3.get_object(Bucket="bounds", Key="retried", IfMatch=etag)["Body"].read()
            self.assertEqual(got, one + two)
            self.assertEqual(error_code(lambda: self.s3.get_object(Bucket="bounds", Key="retried",
                                                                   IfNoneMatch=etag)), "304")

    def test_gets_under_concurrent_overwrites_get_whole_objects(self):
        # Small objects (kept inline at the satellite) are overwritten fast
        # enough to fall between the two calls of a GET; a large one mixes in
        # segments on the storage nodes.
        versions = {i: os.urandom(s) for i, s in enumerate([100, 1500, 3000, 700 * 1024])}
        digests = {hashlib.sha256(v).hexdigest() for v in versions.values()}
        keys = ["shared%d" % k for k in range(2)]
        for k in keys:
            self.put(k, versions[0])
        problems = []
        stop = threading.Event()
        s3s = [self.system.boto3() for _ in range(16)]

        def writer(s3, n):
            i = 0
            while not stop.is_set():
                i += 1
                code = error_code(lambda: s3.put_object(Bucket="bounds", Key=keys[(n + i) % 2],
                                                        Body=versions[(n + i) % 4]))
                if code not in (None, "SlowDown"):
                    problems.append("put: %s" % code)

        def reader(s3, n):
            from botocore.exceptions import ClientError
            for i in range(150):
                try:
                    body = s3.get_object(Bucket="bounds", Key=keys[(n + i) % 2])["Body"].read()
                    if hashlib.sha256(body).hexdigest() not in digests:
                        problems.append("a GET gave bytes of no version (%d bytes)" % len(body))
                except ClientError as e:
                    if e.response["Error"]["Code"] not in ("NoSuchKey", "SlowDown"):
                        problems.append("get: %s" % e.response["Error"]["Code"])
                except Exception as e:  # a cut answer
                    problems.append("get: %r" % e)

        writers = [threading.Thread(target=writer, args=(s3s[n], n)) for n in range(6)]
        readers = [threading.Thread(target=reader, args=(s3s[6 + n], n)) for n in range(10)]
        for t in writers + readers:
            t.start()
        for t in readers:
            t.join()
        stop.set()
        for t in writers:
            t.join()
        self.assertEqual(problems, [])
        self.assertNotIn("longer than its Content-Length", self.system.gateway.logs())


if __name__ == "__main__":
    unittest.main(verbosity=2)
