#!/usr/bin/env python3
"""boto3 over HTTPS: checksummed uploads travel as aws-chunked bodies with an
unsigned trailer (STREAMING-UNSIGNED-PAYLOAD-TRAILER); the bodies must come
back whole. (Wrong trailer values are tested with raw requests.)"""

import os
import boto3
import botocore
from botocore.config import Config

s3 = boto3.client(
    "s3",
    endpoint_url=os.environ["S3_ENDPOINT"],
    aws_access_key_id=os.environ["S3_ACCESS_KEY"],
    aws_secret_access_key=os.environ["S3_SECRET_KEY"],
    region_name="us-east-1",
    verify=os.environ["S3_CA_BUNDLE"],
    config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
)

sent = []


def record(request, **kwargs):
    sent.append(dict(request.headers))


s3.meta.events.register("before-send.s3.PutObject", record)

s3.create_bucket(Bucket="tls-bucket")
data = os.urandom(3 * 1024 * 1024 + 5)
for alg in ("CRC32", "CRC32C", "SHA1", "SHA256"):
    try:
        s3.put_object(Bucket="tls-bucket", Key="obj-" + alg, Body=data, ChecksumAlgorithm=alg)
    except botocore.exceptions.MissingDependencyException:
        continue  # CRC32C needs an optional package
    got = s3.get_object(Bucket="tls-bucket", Key="obj-" + alg)
    assert got["Body"].read() == data, alg
    # The aws-chunked coding was the upload's framing, not the object's.
    assert "ContentEncoding" not in got, (alg, got.get("ContentEncoding"))
modes = {h.get("x-amz-content-sha256", h.get("X-Amz-Content-SHA256")) for h in sent}
print("payload modes sent:", modes)
text = {m.decode() if isinstance(m, bytes) else str(m) for m in modes}
assert any(m.startswith("STREAMING-") and m.endswith("-TRAILER") for m in text), text

s3.put_object(Bucket="tls-bucket", Key="plain", Body=b"over tls")
assert s3.get_object(Bucket="tls-bucket", Key="plain")["Body"].read() == b"over tls"
print("boto3 TLS suite passed")
