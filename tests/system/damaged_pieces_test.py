"""Whole-system test: an object whose pieces are removed from the storage
nodes' disks or damaged there, up to what the erasure code corrects, reads
back exactly through the gateway; past that it fails, never with wrong bytes.

With the development redundancy (4 needed, 6 repair, 10 total; the success
threshold raised from 8 to the total, so that every stored piece file is one
of the pointer's) a read starts with 5 pieces chosen at random, so most damage lands where the
chosen pieces cannot give the data and the read must go on over the others.

  python3 tests/system/damaged_pieces_test.py"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402
from harness import sha256  # noqa: E402

MiB = 1 << 20
REQUIRED = 4
READS = 6  # each read chooses its pieces afresh


class DamagedPieces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every piece an upload sends is in the segment's pointer: with the
        # success threshold below the total, the upload cancels stragglers
        # that may still have stored their piece, and a piece file the
        # pointer does not name would be counted as one of the segment's
        # (removing it removes nothing the read could use).
        cls.system = harness.System.started("--rs.success-threshold", "10")
        cls.s3 = cls.system.boto3()
        cls.net = cls.system.network

    @classmethod
    def tearDownClass(cls):
        cls.system.close()

    def store(self, bucket, size):
        """Puts one single-segment object; gives its body and its pieces' files and bytes."""
        self.s3.create_bucket(Bucket=bucket)
        body = os.urandom(size)
        before = set(self.net.piece_files())
        self.s3.put_object(Bucket=bucket, Key="obj", Body=body)
        files = sorted(set(self.net.piece_files()) - before)
        self.assertEqual(len(files), 10, "a piece on every node")
        original = {}
        for f in files:
            with open(f, "rb") as fh:
                original[f] = fh.read()
        return body, files, original

    def restore(self, original):
        for f, data in original.items():
            with open(f, "wb") as fh:
                fh.write(data)

    def damage(self, path, offset):
        """Flips 64 bytes of a piece file at offset."""
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            for i in range(offset, offset + 64):
                data[i] ^= 0xFF
            f.seek(0)
            f.write(data)

    def reads(self, bucket):
        """The outcome of READS whole reads and READS ranged reads: "exact", an error code, or "wrong"."""
        outcomes = set()
        for i in range(READS):
            for ranged in (False, True):
                args = {"Bucket": bucket, "Key": "obj"}
                if ranged:
                    args["Range"] = "bytes=%d-%d" % (1000 + 7919 * i, 1000 + 7919 * i + 300000)
                try:
                    got = self.s3.get_object(**args)["Body"].read()
                except ClientError as e:
                    outcomes.add(e.response["Error"]["Code"])
                    continue
                except Exception as e:  # a body cut short is a failure, not wrong bytes
                    outcomes.add(type(e).__name__)
                    continue
                want = self.body
                if ranged:
                    start = 1000 + 7919 * i
                    want = self.body[start:start + 300001]
                outcomes.add("exact" if sha256(got) == sha256(want) else "wrong")
        return outcomes

    def test_reads_back_up_to_what_the_code_corrects(self):
        self.body, files, original = self.store("damaged", 2 * MiB)
        stored = len(files)
        # Damage lies at a different offset in each piece: at one byte
        # position of a stripe at most one share is wrong, which the decoder
        # always detects (two wrong shares at one position could, rarely,
        # look like a valid stripe to a decoder with one share to spare).
        cases = [
            # (what, pieces removed, pieces damaged, reads back)
            ("5 of 10 removed", stored - 5, 0, True),
            ("all but the 4 required removed", stored - REQUIRED, 0, True),
            ("64 bytes flipped in 2 pieces", 0, 2, True),
            ("64 bytes flipped in 3 pieces", 0, 3, True),
            ("one damaged among the 6 left", stored - 6, 1, True),
            ("one damaged among the 5 left", stored - 5, 1, None),  # detected; reads only if the 4 good ones are used
            ("3 left", stored - 3, 0, False),
        ]
        for what, removed, damaged, readable in cases:
            with self.subTest(what):
                self.restore(original)
                for f in files[:removed]:
                    os.remove(f)
                for d, f in enumerate(files[removed:removed + damaged]):
                    self.damage(f, 5000 + 3000 * d)
                outcomes = self.reads("damaged")
                self.assertNotIn("wrong", outcomes, what)
                if readable:
                    self.assertEqual(outcomes, {"exact"}, what)
                elif readable is False:
                    self.assertNotIn("exact", outcomes, what)
        self.restore(original)
        self.assertEqual(self.reads("damaged"), {"exact"})
        self.assertTrue(self.system.gateway.running(), self.system.gateway.logs())


if __name__ == "__main__":
    unittest.main(verbosity=2)
