"""Whole-system test: keys as long and as deep as S3 allows (1,024 bytes, 30
folders) under each path cipher, stored, listed and read back through the
gateway, and again after the network and the gateway restart on their data.

Under an encrypting path cipher every component of a key grows, so such keys
become segment paths far longer than the key itself at the satellite.

  python3 tests/system/long_keys_test.py"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import sha256  # noqa: E402

# enc.path-type values: 0 unencrypted, 1 AES-GCM, 2 secretbox.
CIPHERS = {"none": 0, "aesgcm": 1, "secretbox": 2}


def deep_key(folders, total):
    """folders folders and a file name, total bytes in all."""
    parts = ["f%02d-" % i for i in range(folders)]
    width = (total - folders) // (folders + 1)  # each part and its "/"
    parts = [p + "x" * (width - len(p)) for p in parts]
    name = "file-"
    head = "/".join(parts) + "/"
    return head + name + "y" * (total - len(head) - len(name))


KEYS = {
    "long": "k" * 1020 + ".bin",  # one component of 1,024 bytes
    "deep": deep_key(30, 1024),  # 30 folders, 1,024 bytes
    "wide utf-8": "\u00e9" * 500 + "/" + "\u00fc" * 9 + "x.txt",  # 1,024 bytes of two-byte characters
    "typical": "projects/website/assets/images/2024/summer/holiday/photos/originals/IMG_0001.jpg",
}


class LongKeys(unittest.TestCase):
    def test_long_and_deep_keys_under_each_path_cipher(self):
        for name, key in KEYS.items():
            self.assertLessEqual(len(key.encode()), 1024, name)
        self.assertEqual(len(KEYS["deep"].encode()), 1024)
        self.assertEqual(KEYS["deep"].count("/"), 30)
        self.assertEqual(len(KEYS["wide utf-8"].encode()), 1024)

        system = harness.System()
        try:
            system.network.start()
            system.gateway.setup()
            bodies = {}
            for cipher, path_type in CIPHERS.items():
                # New buckets take the gateway's path cipher; the bucket keeps it.
                system.gateway.start("--enc.path-type", str(path_type))
                s3 = system.boto3()
                bucket = "keys-" + cipher
                s3.create_bucket(Bucket=bucket)
                for i, (name, key) in enumerate(KEYS.items()):
                    # Inline and remote objects alike.
                    body = os.urandom(100 if i % 2 == 0 else 300 * 1024)
                    s3.put_object(Bucket=bucket, Key=key, Body=body)
                    bodies[(bucket, key)] = body
                self.check(s3, bucket, bodies)
                rc, _ = system.gateway.stop()
                self.assertEqual(rc, 0, system.gateway.logs())

            # Everything is kept across restarts of the network and the gateway.
            self.assertEqual(system.network.stop(), 0)
            system.network.start()
            system.gateway.start()
            s3 = system.boto3()
            for cipher in CIPHERS:
                self.check(s3, "keys-" + cipher, bodies)
        finally:
            system.close()

    def check(self, s3, bucket, bodies):
        keys = sorted(k for (b, k) in bodies if b == bucket)
        listed = []
        token = None
        while True:  # in pages of two, so that the cursors are long keys too
            args = {"Bucket": bucket, "MaxKeys": 2}
            if token:
                args["ContinuationToken"] = token
            page = s3.list_objects_v2(**args)
            listed += [o["Key"] for o in page.get("Contents", [])]
            if not page["IsTruncated"]:
                break
            token = page["NextContinuationToken"]
        self.assertEqual(sorted(listed), keys, bucket)
        self.assertEqual(len(listed), len(set(listed)), bucket)
        for key in keys:
            got = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
            self.assertEqual(sha256(got), sha256(bodies[(bucket, key)]), "%s/%s" % (bucket, key[:40]))
            self.assertEqual(s3.head_object(Bucket=bucket, Key=key)["ContentLength"], len(got))
        # Walking down the deep key one folder at a time finds it at the bottom.
        deep = KEYS["deep"]
        folders = deep.split("/")[:-1]
        prefix = ""
        for folder in folders:
            page = s3.list_objects_v2(Bucket=bucket, Prefix=prefix, Delimiter="/")
            self.assertIn(prefix + folder + "/", [p["Prefix"] for p in page.get("CommonPrefixes", [])],
                          "%s: below %r" % (bucket, prefix[:40]))
            prefix += folder + "/"
        page = s3.list_objects_v2(Bucket=bucket, Prefix=prefix, Delimiter="/")
        self.assertEqual([o["Key"] for o in page.get("Contents", [])], [deep], bucket)


if __name__ == "__main__":
    unittest.main(verbosity=2)
