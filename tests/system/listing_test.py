"""Whole-system tests of listings in S3's key order: the test network and the
gateway as processes (default path cipher), driven by awscli, boto3 and
rclone. aws s3 sync merges two sorted listings, so an unchanged tree synced
again with --delete must change nothing, in either direction.

  python3 tests/system/listing_test.py [Suite ...]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import tree_digests  # noqa: E402


def make_tree(root, count):
    """count small files in nested folders, with names that sort differently
    plain and encrypted: mixed case, digits, "-", "~", non-ASCII, and a file
    beside a folder that its name starts with ("x-1" < "x/" < "x0")."""
    stems = ["f", "F", "f-", "f~", "fé", "0f"]
    names = []
    for i in range(count):
        stem = stems[i % len(stems)]
        if i % 10 == 0:
            rel = "%s%04d.txt" % (stem, i)
        elif i % 10 == 1:
            rel = os.path.join("x", "%s%04d" % (stem, i))
        elif i % 10 == 2:
            rel = "x-%d" % i if i % 20 == 2 else "x0-%d" % i
        else:
            rel = os.path.join("d%d" % (i % 7), "e%d" % (i % 3), "%s%04d.bin" % (stem, i))
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(i % 5 * 100 + 1))
        names.append(rel)
    return names


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = harness.System.started()
        cls.home = tempfile.mkdtemp(prefix="nyrda-listing-")
        cls.s3 = cls.system.boto3()

    @classmethod
    def tearDownClass(cls):
        cls.system.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def tearDown(self):
        self.assertTrue(self.system.gateway.running(), "the gateway stopped: " + self.system.gateway.logs())

    def run_client(self, argv):
        out = subprocess.run(argv, capture_output=True, text=True, env=self.system.client_env(self.home),
                             cwd=self.home, timeout=1200)
        self.assertEqual(out.returncode, 0, "%s:\n%s%s\n%s" % (argv, out.stdout[-4000:], out.stderr[-4000:],
                                                               self.system.gateway.logs()[-4000:]))
        return out.stdout

    def aws(self, *args):
        return self.run_client(["aws", "--endpoint-url", self.system.gateway.endpoint, "s3"] + list(args))

    def rclone(self, *args):
        conf = os.path.join(self.home, "rclone.conf")
        if not os.path.exists(conf):
            with open(conf, "w") as f:
                f.write("[gw]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = %s\n"
                        "secret_access_key = %s\nendpoint = %s\nregion = us-east-1\nforce_path_style = true\n" %
                        (self.system.gateway.access_key, self.system.gateway.secret_key,
                         self.system.gateway.endpoint))
        return self.run_client(["rclone", "--retries", "1", "--low-level-retries", "1"] + list(args))

    def assertNothingDone(self, out, *actions):
        done = [line for line in out.splitlines() if line.startswith(actions)]
        self.assertEqual(len(done), 0, "\n".join(done[:20]))

    def test_sync_of_an_unchanged_tree_changes_nothing(self):
        src = os.path.join(self.home, "tree")
        names = make_tree(src, 3000)
        self.aws("mb", "s3://sync")
        first = self.aws("sync", src, "s3://sync/tree")
        self.assertEqual(first.count("upload:"), len(names))
        listed = self.aws("ls", "--recursive", "s3://sync/tree/")
        self.assertEqual(len(listed.splitlines()), len(names))
        again = self.aws("sync", "--delete", src, "s3://sync/tree")
        self.assertNothingDone(again, "upload:", "delete:")
        back = os.path.join(self.home, "back")
        self.aws("sync", "s3://sync/tree", back)
        self.assertEqual(tree_digests(back), tree_digests(src))
        down = self.aws("sync", "--delete", "s3://sync/tree", back)
        self.assertNothingDone(down, "download:", "delete:")
        self.assertEqual(tree_digests(back), tree_digests(src))
        self.rclone("check", src, "gw:sync/tree")
        listed = json.loads(self.rclone("lsjson", "--recursive", "--files-only", "gw:sync/tree"))
        self.assertEqual(sorted(e["Path"] for e in listed), sorted(tree_digests(src)))

    def test_prefixes_that_end_inside_names(self):
        self.s3.create_bucket(Bucket="names")
        keys = ["photo-notes.txt", "photos/a.jpg", "photos/2024/x.jpg", "photos/2025/y.jpg", "other"]
        for k in keys:
            self.s3.put_object(Bucket="names", Key=k, Body=k.encode())
        top = self.aws("ls", "s3://names/pho")
        self.assertIn("PRE photos/", top)
        self.assertIn("photo-notes.txt", top)
        self.assertNotIn("other", top)
        years = self.aws("ls", "s3://names/photos/20")
        self.assertIn("PRE 2024/", years)
        self.assertIn("PRE 2025/", years)
        self.assertNotIn("a.jpg", years)

    def test_pages_in_key_order(self):
        self.s3.create_bucket(Bucket="pages")
        keys = sorted(["k%02d" % i for i in range(20)] + ["K", "k-", "k/1", "k~", "\u00e9"])
        for k in keys:
            self.s3.put_object(Bucket="pages", Key=k, Body=b"x")
        first = self.s3.list_objects(Bucket="pages", MaxKeys=3)
        self.assertEqual([o["Key"] for o in first["Contents"]], keys[:3])
        self.assertTrue(first["IsTruncated"])
        # A marker that is not a key: the keys after it.
        after = self.s3.list_objects(Bucket="pages", Marker="k05x")
        self.assertEqual([o["Key"] for o in after["Contents"]], [k for k in keys if k > "k05x"])
        after = self.s3.list_objects_v2(Bucket="pages", StartAfter="k0")
        self.assertEqual([o["Key"] for o in after["Contents"]], [k for k in keys if k > "k0"])
        seen, token = [], None
        while True:
            kw = {"Bucket": "pages", "MaxKeys": 4}
            if token:
                kw["ContinuationToken"] = token
            page = self.s3.list_objects_v2(**kw)
            seen += [o["Key"] for o in page.get("Contents", [])]
            if not page["IsTruncated"]:
                break
            token = page["NextContinuationToken"]
        self.assertEqual(seen, keys)
        empty = self.s3.list_objects_v2(Bucket="pages", MaxKeys=0)
        self.assertFalse(empty["IsTruncated"])
        self.assertEqual(empty["KeyCount"], 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
