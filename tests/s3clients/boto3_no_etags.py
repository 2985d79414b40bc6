#!/usr/bin/env python3
"""boto3 against a layer that gives no ETags (as the gateway's does): every
answer names the empty one alike, a managed multipart upload completes with
the empty part ETags it was given, and conditional requests with the ETag a
client was given hold."""

import os
import boto3
import botocore
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

s3 = boto3.client(
    "s3",
    endpoint_url=os.environ["S3_ENDPOINT"],
    aws_access_key_id=os.environ["S3_ACCESS_KEY"],
    aws_secret_access_key=os.environ["S3_SECRET_KEY"],
    region_name="us-east-1",
    config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
)

b = "no-etags-boto3"
s3.create_bucket(Bucket=b)
put = s3.put_object(Bucket=b, Key="small", Body=b"small body")
assert put["ETag"] == '""', put["ETag"]
head = s3.head_object(Bucket=b, Key="small")
assert head["ETag"] == put["ETag"], head["ETag"]
got = s3.get_object(Bucket=b, Key="small", IfMatch=put["ETag"])
assert got["Body"].read() == b"small body"
try:
    s3.get_object(Bucket=b, Key="small", IfNoneMatch=put["ETag"])
    raise AssertionError("If-None-Match with the object's ETag must answer 304")
except botocore.exceptions.ClientError as e:
    assert e.response["Error"]["Code"] == "304", e.response
listed = s3.list_objects_v2(Bucket=b)["Contents"]
assert [o["ETag"] for o in listed] == ['""'], listed

# A multipart upload by hand: the empty part ETags go back in the completion.
mp = s3.create_multipart_upload(Bucket=b, Key="by-hand")
p1 = s3.upload_part(Bucket=b, Key="by-hand", UploadId=mp["UploadId"], PartNumber=1,
                    Body=b"a" * (5 << 20))
p2 = s3.upload_part(Bucket=b, Key="by-hand", UploadId=mp["UploadId"], PartNumber=2, Body=b"b")
assert p1["ETag"] == '""' and p2["ETag"] == '""', (p1["ETag"], p2["ETag"])
parts = s3.list_parts(Bucket=b, Key="by-hand", UploadId=mp["UploadId"])["Parts"]
assert [p["ETag"] for p in parts] == ['""', '""'], parts
done = s3.complete_multipart_upload(
    Bucket=b, Key="by-hand", UploadId=mp["UploadId"],
    MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": p1["ETag"]},
                               {"PartNumber": 2, "ETag": p2["ETag"]}]})
assert done["ETag"] == s3.head_object(Bucket=b, Key="by-hand")["ETag"], done

# The managed transfer, parts in parallel, and the download back.
data = os.urandom(17 * 1024 * 1024 + 3)
with open("up.bin", "wb") as f:
    f.write(data)
cfg = TransferConfig(multipart_threshold=5 << 20, multipart_chunksize=5 << 20, max_concurrency=4)
s3.upload_file("up.bin", b, "managed", Config=cfg)
s3.download_file(b, "managed", "down.bin", Config=cfg)
with open("down.bin", "rb") as f:
    assert f.read() == data

copy = s3.copy_object(Bucket=b, Key="copied", CopySource={"Bucket": b, "Key": "small"})
assert copy["CopyObjectResult"]["ETag"] == s3.head_object(Bucket=b, Key="copied")["ETag"], copy
print("boto3 without ETags passed")
