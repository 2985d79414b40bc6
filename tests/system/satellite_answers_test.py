"""Whole-system test: what S3 clients are told when the satellite cannot be
reached (503 ServiceUnavailable, which they retry) and when it refuses a
request as invalid (400 InvalidArgument with the satellite's reason), instead
of 500 InternalError.

  python3 tests/system/satellite_answers_test.py"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402


def answer(fn, **kwargs):
    """The HTTP status and S3 code of a failed request (None when it worked)."""
    try:
        fn(**kwargs)
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"].get("Code"), \
            e.response["Error"].get("Message")
    return None


class SatelliteAnswers(unittest.TestCase):
    def test_unreachable_satellite_answers_503(self):
        system = harness.System().start()
        try:
            s3 = system.boto3()
            s3.create_bucket(Bucket="outage")
            s3.put_object(Bucket="outage", Key="kept", Body=b"kept")
            s3.put_object(Bucket="outage", Key="remote", Body=os.urandom(100000))
            system.network.command("stop-satellite")
            try:
                calls = {
                    "GetObject": (s3.get_object, {"Bucket": "outage", "Key": "kept"}),
                    "GetObject remote": (s3.get_object, {"Bucket": "outage", "Key": "remote"}),
                    "HeadObject": (s3.head_object, {"Bucket": "outage", "Key": "kept"}),
                    "PutObject": (s3.put_object, {"Bucket": "outage", "Key": "new", "Body": b"x"}),
                    "PutObject remote": (s3.put_object, {"Bucket": "outage", "Key": "new2", "Body": os.urandom(100000)}),
                    "DeleteObject": (s3.delete_object, {"Bucket": "outage", "Key": "kept"}),
                    "ListObjectsV2": (s3.list_objects_v2, {"Bucket": "outage"}),
                    "ListBuckets": (s3.list_buckets, {}),
                    "HeadBucket": (s3.head_bucket, {"Bucket": "outage"}),
                    "CreateBucket": (s3.create_bucket, {"Bucket": "another"}),
                }
                for name, (fn, kwargs) in calls.items():
                    got = answer(fn, **kwargs)
                    self.assertIsNotNone(got, name)
                    self.assertEqual(got[0], 503, "%s: %s" % (name, got))
                    if name not in ("HeadObject", "HeadBucket"):  # a HEAD answer has no body
                        self.assertEqual(got[1], "ServiceUnavailable", name)
                self.assertTrue(system.gateway.running())
                self.assertIn("Service unavailable", system.gateway.logs(), "the outage is logged with its cause")
            finally:
                system.network.command("start-satellite")
            deadline = time.monotonic() + harness.DEADLINE
            while answer(s3.get_object, Bucket="outage", Key="kept") is not None:
                self.assertLess(time.monotonic(), deadline, "the satellite connection comes back")
                time.sleep(0.2)
            self.assertEqual(s3.get_object(Bucket="outage", Key="kept")["Body"].read(), b"kept")
        finally:
            system.close()

    def test_request_the_satellite_refuses_answers_400_with_its_reason(self):
        # Segments of 2 TiB: the satellite refuses to hand out limits for such
        # a segment ("invalid max encrypted segment size").
        system = harness.System()
        try:
            system.network.start()
            system.gateway.setup()
            system.gateway.start("--client.segment-size", "2TiB")
            s3 = system.boto3()
            s3.create_bucket(Bucket="refused")
            s3.put_object(Bucket="refused", Key="inline", Body=b"small enough to stay in the pointer")
            got = answer(s3.put_object, Bucket="refused", Key="remote", Body=os.urandom(100000))
            self.assertIsNotNone(got)
            self.assertEqual(got[:2], (400, "InvalidArgument"), got)
            self.assertIn("invalid max encrypted segment size", got[2])
            self.assertEqual(answer(s3.head_object, Bucket="refused", Key="remote")[0], 404, "nothing was stored")
            self.assertEqual(s3.get_object(Bucket="refused", Key="inline")["Body"].read(),
                             b"small enough to stay in the pointer")
        finally:
            system.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
