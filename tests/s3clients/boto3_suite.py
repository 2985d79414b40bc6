#!/usr/bin/env python3
"""End-to-end checks of the S3 framework with boto3.

Reads the endpoint and keys from S3_ENDPOINT, S3_ACCESS_KEY and S3_SECRET_KEY;
exits non-zero on the first failed check."""

import hashlib
import io
import os
import sys
import urllib.error
import urllib.request

import boto3
import botocore
from botocore.config import Config
from boto3.s3.transfer import TransferConfig

ENDPOINT = os.environ["S3_ENDPOINT"]
AK = os.environ["S3_ACCESS_KEY"]
SK = os.environ["S3_SECRET_KEY"]


def client(**cfg):
    return boto3.client(
        "s3",
        endpoint_url=ENDPOINT,
        aws_access_key_id=AK,
        aws_secret_access_key=SK,
        region_name="us-east-1",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, **cfg),
    )


s3 = client(signature_version="s3v4")
# The library's own default signer (Signature Version 2 for presigned URLs in
# older releases, Version 4 in newer ones).
s3_default = client()


def expect_error(code, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except botocore.exceptions.ClientError as e:
        got = e.response["Error"]["Code"]
        assert code is None or got == code, f"{fn.__name__}: want {code}, got {got} ({e})"
        return e
    raise AssertionError(f"{fn.__name__}: want {code}, got success")


def check_buckets():
    s3.create_bucket(Bucket="bt-one")
    s3.create_bucket(Bucket="bt-two", CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
    names = [b["Name"] for b in s3.list_buckets()["Buckets"]]
    assert "bt-one" in names and "bt-two" in names, names
    s3.head_bucket(Bucket="bt-one")
    loc = s3.get_bucket_location(Bucket="bt-one")
    assert "LocationConstraint" in loc, loc
    expect_error(EXISTS_CODE, s3.create_bucket, Bucket="bt-one")
    expect_error("404", s3.head_bucket, Bucket="bt-missing")
    expect_error("NoSuchBucket", s3.list_objects_v2, Bucket="bt-missing")
    s3.delete_bucket(Bucket="bt-two")
    names = [b["Name"] for b in s3.list_buckets()["Buckets"]]
    assert "bt-two" not in names


# S3 answers an existing bucket of the same owner with either code; main
# learns which one this server gives.
EXISTS_CODE = "BucketAlreadyExists"


def check_objects():
    b = "bt-one"
    data = os.urandom(100_000)
    r = s3.put_object(Bucket=b, Key="dir/obj.bin", Body=data, ContentType="application/x-test",
                      Metadata={"color": "blue"})
    assert "ETag" in r
    h = s3.head_object(Bucket=b, Key="dir/obj.bin")
    assert h["ContentLength"] == len(data), h
    assert h["ContentType"] == "application/x-test", h
    assert h["Metadata"].get("color") == "blue", h["Metadata"]
    g = s3.get_object(Bucket=b, Key="dir/obj.bin")
    assert g["Body"].read() == data
    # Ranges.
    g = s3.get_object(Bucket=b, Key="dir/obj.bin", Range="bytes=10-19")
    assert g["ResponseMetadata"]["HTTPStatusCode"] == 206
    assert g["ContentRange"] == f"bytes 10-19/{len(data)}", g["ContentRange"]
    assert g["Body"].read() == data[10:20]
    g = s3.get_object(Bucket=b, Key="dir/obj.bin", Range="bytes=-5")
    assert g["Body"].read() == data[-5:]
    g = s3.get_object(Bucket=b, Key="dir/obj.bin", Range="bytes=99990-")
    assert g["Body"].read() == data[99990:]
    expect_error("InvalidRange", s3.get_object, Bucket=b, Key="dir/obj.bin", Range="bytes=200000-")
    # response-* overrides.
    g = s3.get_object(Bucket=b, Key="dir/obj.bin", ResponseContentType="text/plain",
                      ResponseContentDisposition="attachment")
    assert g["ContentType"] == "text/plain", g["ContentType"]
    assert g["ContentDisposition"] == "attachment"
    g["Body"].read()
    # Conditional requests.
    etag = h["ETag"]
    if etag and etag != '""':
        expect_error("304", s3.get_object, Bucket=b, Key="dir/obj.bin", IfNoneMatch=etag)
        expect_error("PreconditionFailed", s3.get_object, Bucket=b, Key="dir/obj.bin",
                     IfMatch='"0123"')
    # Empty object and keys that need encoding.
    s3.put_object(Bucket=b, Key="empty", Body=b"")
    assert s3.get_object(Bucket=b, Key="empty")["Body"].read() == b""
    odd = "dir/sp ace+plus%pct&amp=eq?q#h~t/\u00e9\u6f22.txt"
    s3.put_object(Bucket=b, Key=odd, Body=b"odd")
    assert s3.get_object(Bucket=b, Key=odd)["Body"].read() == b"odd"
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=b, Prefix="dir/")["Contents"]]
    assert odd in keys, keys
    # Copy keeps the data.
    s3.copy_object(Bucket=b, Key="copy.bin", CopySource={"Bucket": b, "Key": "dir/obj.bin"})
    assert s3.get_object(Bucket=b, Key="copy.bin")["Body"].read() == data
    # Missing objects.
    expect_error("NoSuchKey", s3.get_object, Bucket=b, Key="nope")
    expect_error("404", s3.head_object, Bucket=b, Key="nope")
    # A checksum in a header.
    s3.put_object(Bucket=b, Key="crc", Body=b"checked", ChecksumAlgorithm="CRC32")
    assert s3.get_object(Bucket=b, Key="crc")["Body"].read() == b"checked"
    # Content-MD5.
    import base64
    md5 = base64.b64encode(hashlib.md5(b"md5 body").digest()).decode()
    s3.put_object(Bucket=b, Key="md5", Body=b"md5 body", ContentMD5=md5)
    bad = base64.b64encode(hashlib.md5(b"other").digest()).decode()
    expect_error("BadDigest", s3.put_object, Bucket=b, Key="md5bad", Body=b"md5 body", ContentMD5=bad)
    expect_error("NoSuchKey", s3.get_object, Bucket=b, Key="md5bad")
    # Bucket not empty.
    expect_error("BucketNotEmpty", s3.delete_bucket, Bucket=b)
    s3.delete_object(Bucket=b, Key="copy.bin")
    expect_error("NoSuchKey", s3.get_object, Bucket=b, Key="copy.bin")


def check_listing():
    b = "bt-list"
    s3.create_bucket(Bucket=b)
    keys = ["a/1", "a/2", "a/b/3", "b/4", "c", "d", "e"]
    for k in keys:
        s3.put_object(Bucket=b, Key=k, Body=k.encode())
    # v2 with delimiter at the root.
    r = s3.list_objects_v2(Bucket=b, Delimiter="/")
    assert [p["Prefix"] for p in r.get("CommonPrefixes", [])] == ["a/", "b/"], r
    assert [o["Key"] for o in r["Contents"]] == ["c", "d", "e"]
    # v2 with prefix and delimiter.
    r = s3.list_objects_v2(Bucket=b, Prefix="a/", Delimiter="/")
    assert [o["Key"] for o in r["Contents"]] == ["a/1", "a/2"], r
    assert [p["Prefix"] for p in r["CommonPrefixes"]] == ["a/b/"]
    # v2 paging.
    got, token = [], None
    while True:
        kw = {"Bucket": b, "MaxKeys": 2}
        if token:
            kw["ContinuationToken"] = token
        r = s3.list_objects_v2(**kw)
        got += [o["Key"] for o in r.get("Contents", [])]
        if not r["IsTruncated"]:
            break
        token = r["NextContinuationToken"]
    assert got == sorted(keys), got
    r = s3.list_objects_v2(Bucket=b, StartAfter="b/4")
    assert [o["Key"] for o in r["Contents"]] == ["c", "d", "e"], r
    # v1 paging with markers.
    got, marker = [], ""
    while True:
        r = s3.list_objects(Bucket=b, MaxKeys=3, Marker=marker)
        page = [o["Key"] for o in r.get("Contents", [])]
        got += page
        if not r["IsTruncated"]:
            break
        marker = r.get("NextMarker") or page[-1]
    assert got == sorted(keys), got
    # The paginator (v2) sees the same.
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket=b, PaginationConfig={"PageSize": 4})
    assert [o["Key"] for p in pages for o in p.get("Contents", [])] == sorted(keys)
    # Multi-object delete.
    r = s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": k} for k in keys] + [{"Key": "zz"}]})
    deleted = sorted(d["Key"] for d in r.get("Deleted", []))
    assert set(keys) <= set(deleted), r
    assert s3.list_objects_v2(Bucket=b)["KeyCount"] == 0
    s3.delete_bucket(Bucket=b)


def check_multipart():
    b = "bt-one"
    part = 5 * 1024 * 1024
    p1, p2 = os.urandom(part), os.urandom(1234)
    up = s3.create_multipart_upload(Bucket=b, Key="mp", ContentType="application/x-mp",
                                    Metadata={"k": "v"})
    uid = up["UploadId"]
    r1 = s3.upload_part(Bucket=b, Key="mp", UploadId=uid, PartNumber=1, Body=p1)
    r2 = s3.upload_part(Bucket=b, Key="mp", UploadId=uid, PartNumber=2, Body=p2)
    assert r1["ETag"] and r2["ETag"]
    parts = s3.list_parts(Bucket=b, Key="mp", UploadId=uid)["Parts"]
    assert [p["PartNumber"] for p in parts] == [1, 2], parts
    s3.complete_multipart_upload(
        Bucket=b, Key="mp", UploadId=uid,
        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": r1["ETag"]},
                                   {"PartNumber": 2, "ETag": r2["ETag"]}]})
    g = s3.get_object(Bucket=b, Key="mp")
    assert g["Body"].read() == p1 + p2
    assert g["ContentType"] == "application/x-mp"
    assert g["Metadata"].get("k") == "v"
    # Abort.
    up = s3.create_multipart_upload(Bucket=b, Key="mp-aborted")
    s3.upload_part(Bucket=b, Key="mp-aborted", UploadId=up["UploadId"], PartNumber=1, Body=b"x")
    s3.abort_multipart_upload(Bucket=b, Key="mp-aborted", UploadId=up["UploadId"])
    expect_error("NoSuchKey", s3.get_object, Bucket=b, Key="mp-aborted")
    # The framework knows no "no such upload" value: any error will do.
    expect_error(None, s3.list_parts, Bucket=b, Key="mp-aborted", UploadId=up["UploadId"])
    # The managed transfer (parallel parts).
    data = os.urandom(12 * 1024 * 1024 + 77)
    cfg = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)
    s3.upload_fileobj(io.BytesIO(data), b, "managed", Config=cfg)
    out = io.BytesIO()
    s3.download_fileobj(b, "managed", out, Config=cfg)
    assert out.getvalue() == data


def check_presign():
    b = "bt-one"
    s3.put_object(Bucket=b, Key="shared", Body=b"presigned body")
    url = s3.generate_presigned_url("get_object", Params={"Bucket": b, "Key": "shared"}, ExpiresIn=300)
    with urllib.request.urlopen(url) as resp:
        assert resp.read() == b"presigned body"
    url = s3.generate_presigned_url("put_object", Params={"Bucket": b, "Key": "shared-put"},
                                    ExpiresIn=300)
    req = urllib.request.Request(url, data=b"put by url", method="PUT")
    with urllib.request.urlopen(req) as resp:
        assert resp.status == 200
    assert s3.get_object(Bucket=b, Key="shared-put")["Body"].read() == b"put by url"
    # A URL presigned with the library's default signature version, and one
    # presigned with Version 2 explicitly.
    for signer in (s3_default, client(signature_version="s3")):
        get_url = signer.generate_presigned_url("get_object", Params={"Bucket": b, "Key": "shared"},
                                                ExpiresIn=300)
        with urllib.request.urlopen(get_url) as resp:
            assert resp.read() == b"presigned body"
    # Signature Version 2 requests (header form).
    v2 = client(signature_version="s3")
    v2.put_object(Bucket=b, Key="v2 key+sign", Body=b"v2 body", ContentType="text/v2")
    assert v2.get_object(Bucket=b, Key="v2 key+sign")["Body"].read() == b"v2 body"
    assert any(o["Key"] == "v2 key+sign" for o in v2.list_objects(Bucket=b)["Contents"])
    # A tampered presigned URL is refused.
    try:
        urllib.request.urlopen(url.replace("shared-put", "shared-put2"))
        raise AssertionError("tampered presigned URL accepted")
    except urllib.error.HTTPError as e:
        assert e.code == 403, e.code
        assert b"SignatureDoesNotMatch" in e.read()


def check_wrong_secret():
    bad = boto3.client("s3", endpoint_url=ENDPOINT, aws_access_key_id=AK,
                       aws_secret_access_key=SK + "x", region_name="us-east-1",
                       config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    expect_error("SignatureDoesNotMatch", bad.list_buckets)
    other = boto3.client("s3", endpoint_url=ENDPOINT, aws_access_key_id="OTHER" + AK,
                         aws_secret_access_key=SK, region_name="us-east-1",
                         config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    expect_error("InvalidAccessKeyId", other.list_buckets)


def main():
    global EXISTS_CODE
    # Learn which of the two "exists" codes the server gives, then hold it to it.
    s3.create_bucket(Bucket="bt-probe")
    try:
        s3.create_bucket(Bucket="bt-probe")
    except botocore.exceptions.ClientError as e:
        EXISTS_CODE = e.response["Error"]["Code"]
    assert EXISTS_CODE in ("BucketAlreadyExists", "BucketAlreadyOwnedByYou"), EXISTS_CODE
    s3.delete_bucket(Bucket="bt-probe")
    for check in (check_buckets, check_objects, check_listing, check_multipart, check_presign,
                  check_wrong_secret):
        print("==", check.__name__, flush=True)
        check()
    print("boto3 suite passed")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        import traceback
        traceback.print_exc()
        sys.exit(1)
