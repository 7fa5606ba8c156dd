#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tools/fuzz/corpus/<target>/.

The seeds are what the server really sends, one file per request (valid, truncated and
mistyped), laid out for each target's input format. Files the fuzzers found later
(regressions) live beside them under names that start with "regress-"; this script
leaves those alone.
"""
import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = "00aabbccddee"
CAMERA = "00aabbccdd01"
DATE = "2026-01-01T00:00:00Z"

CERT = "-----BEGIN CERTIFICATE-----\nMIIBfake0123456789\n-----END CERTIFICATE-----\n"
KEY = "-----BEGIN PRIVATE KEY-----\nMIIEfake9876543210\n-----END PRIVATE KEY-----\n"

# Request contents by subject: what a well-behaved server sends.
CONTENTS = {
    "pong": "pong",
    "getStorageAccess": {"account": "acct1", "token": "sv=2024&sig=abc", "secret": "c2VjcmV0",
                         "start_at": "1767225600", "camera_mac": CAMERA},
    "transaction": {"model": "user"},
    "transactionAck": {"type": "clip", "from": CAMERA, "start_at": DATE},
    "version": {"registered": True, "enabled": True, "account_id": 42,
                "device_uuid": "6f1c1d2e-0000-4000-8000-000000000001", "partner_id": 7},
    "setSshPassword": {"password": "s3cret"},
    "cameraSettingWrite": {"camera": CAMERA, "name": "fps", "value": 15},
    "details": {},
    "status": {},
    "issueCertificate": {"contents": {"cert": CERT, "key": KEY}},
    "update": {"url": "https://127.0.0.1/fw.bin", "hash": "ab12", "device": "d"},
    "updateFirmware": {"url": "https://127.0.0.1/fw2.bin", "hash": "cd34", "device": "nvr"},
    "actions": {"options": {"device": "x"}},
    "action": {"device": "d", "action": "open", "value": 5},
}
SUBJECTS = list(CONTENTS)  # the order of kKnownSubjects in fuzz_support.h

# Variants that lead the handlers into their other branches.
VARIANTS = [
    ("action", {"device": "d", "action": "throw", "value": "x"}),
    ("action", {"device": "d", "action": "throw-int"}),
    ("action", {"device": "d", "action": "error", "value": {"a": [1, 2]}}),
    ("actions", {"options": {"device": "throw"}}),
    ("actions", {"options": {"device": "error"}}),
    ("update", {"url": "throw"}),
    ("updateFirmware", {"url": "error", "hash": 5}),
    ("getStorageAccess", {"account": "a", "token": "t", "secret": "s", "start_at": "1",
                          "camera_mac": "other"}),
    ("transactionAck", {"type": "clip", "from": CAMERA, "start_at": "late"}),
    ("transaction", {"model": 7}),
    ("version", {"registered": "yes", "account_id": 1e300, "partner_id": -3,
                 "device_uuid": 9}),
    ("issueCertificate", {"contents": {"cert": 12, "key": None}}),
    ("issueCertificate", {"contents": {"cert": CERT}}),
    ("issueCertificate", {"cert": CERT}),
]


def envelope(subject, content, **over):
    msg = {"id": "r1", "from": "zel-cloud", "to": DEVICE, "subject": subject, "date": DATE,
           "content": content}
    msg.update(over)
    return json.dumps(msg, separators=(",", ":"))


def inbound_seeds():
    seeds = {}
    for subject, content in CONTENTS.items():
        seeds["ok-" + subject] = envelope(subject, content)
    for n, (subject, content) in enumerate(VARIANTS):
        seeds["var%02d-%s" % (n, subject)] = envelope(subject, content)
    seeds["unknown-subject"] = envelope("reboot", {})
    seeds["unknown-subject-quoted"] = envelope('say "hi"', {})
    seeds["truncated-action"] = envelope("action", CONTENTS["action"])[:70]
    seeds["truncated-version"] = envelope("version", CONTENTS["version"])[:-2]
    seeds["subject-number"] = envelope(5, {})
    seeds["no-id"] = json.dumps({"from": "zel-cloud", "subject": "status", "content": {}})
    seeds["id-number"] = envelope("details", {}, id=17)
    seeds["empty-from"] = envelope("status", {}, **{"from": ""})
    seeds["content-string"] = envelope("action", "open the door")
    seeds["no-content"] = json.dumps({"id": "r2", "from": "zel-cloud", "subject": "actions"})
    seeds["not-json"] = "hello"
    seeds["array"] = "[1,2]"
    return {k: v.encode() for k, v in seeds.items()}


def handler_seed(subject, contents):
    body = contents if isinstance(contents, str) else json.dumps(contents, separators=(",", ":"))
    # FuzzedDataProvider reads the subject choice from the end: the last byte odd picks
    # a known subject, the byte before it is its index.
    return body.encode() + bytes([SUBJECTS.index(subject), 1])


def handler_seeds():
    seeds = {}
    for subject, content in CONTENTS.items():
        seeds["ok-" + subject] = handler_seed(subject, content)
    for n, (subject, content) in enumerate(VARIANTS):
        seeds["var%02d-%s" % (n, subject)] = handler_seed(subject, content)
    seeds["truncated-storage"] = handler_seed("getStorageAccess", '{"account":"a","tok')
    seeds["not-json-actions"] = handler_seed("actions", "options")
    # An arbitrary subject: read from the front up to a backslash and another character.
    seeds["free-subject"] = b"reboot\\;{}" + bytes([0])
    seeds["free-subject-quoted"] = b'say "hi"\\;{}' + bytes([0])
    return seeds


def items_seeds():
    # The last byte picks the case: 0 camera, 1 relay, 2 input, 3 door, 4 file.
    # Texts are read from the front up to a backslash and another character; numbers and
    # booleans from the end.
    seeds = {
        "camera": b"Lobby\\;" + bytes([0]),
        "relay": b"Gate\\;Gate B\\;\\;\\;" + bytes([1, 1, 0, 0, 0, 7, 1]),
        "input": b"Window\\;\\;x\\;\\;y\\;" + bytes([5, 4, 3, 0, 0, 0x27, 0x10, 1, 0, 0, 0, 0, 2, 2]),
        "door": b"Front\\;a\\;b\\;c\\;d\\;e\\;f\\;g\\;h\\;" + bytes(range(1, 24)) + bytes([3]),
        "door-utf8": "Entrée ☃\\;\\;".encode() + bytes([0xff, 0xfe, 3]),
    }
    for n, doc in enumerate(['{"a":"x","b":1}', '{"enabled":false,"enabled":true}',
                             '[1,2]', '{"a":{"deep":[1,2]},"b":true}', "not json", "",
                             '"text"', '{"k":1} trailing']):
        seeds["file%d" % n] = ("enabled\\;" if n % 2 else "a\\;").encode() + doc.encode() + \
            bytes([n & 1, 4])
    return seeds


def journal_record(rtype, seq, payload):
    """One outbox journal record, as src/outbox/record_format.h lays it out."""
    import struct
    import zlib
    head = b"ZOB1" + bytes([rtype, 0])
    tail = struct.pack("<QI", seq, len(payload))
    check = zlib.crc32(head + tail) & 0xffff
    header = head + struct.pack("<H", check) + tail
    return header + struct.pack("<I", zlib.crc32(header + payload, 0) & 0xffffffff) + payload


def journal_seeds():
    import struct

    def text(s):
        return struct.pack("<Q", len(s)) + s.encode()

    def i64(v):
        return struct.pack("<q", v)

    motion = bytes([1]) + i64(1) + text(CAMERA) + i64(1767225600) + i64(1767225660) + text("t.jpg")
    access = bytes([2]) + text("door_opened") + i64(1767225600) + i64(1767225601) + \
        text("dev-1") + text("cred-1") + text('{"k":1}') + text("tag")
    sent = struct.pack("<Q", 1) + text('{"id":"%s1","subject":"transaction"}' % DEVICE)
    clip = text("/tmp/clip.mp4") + text(CAMERA) + i64(1767225600) + i64(1767225660) + \
        i64(1000) + struct.pack("<Q", 2) + struct.pack("<dd", 0.0, 2.5) + text("meta") + \
        i64(1) + i64(10) + i64(30) + i64(1000) + i64(1767225600123456789)
    state = struct.pack("<Q", 4) + i64(5) + i64(1000) + i64(1767225700)
    retire = struct.pack("<QQQ", 2, 1, 2)
    good = journal_record(1, 1, motion) + journal_record(2, 2, sent) + \
        journal_record(1, 3, access) + journal_record(3, 4, clip) + \
        journal_record(4, 5, state) + journal_record(5, 6, retire)
    flipped = bytearray(good)
    flipped[40] ^= 0x10
    return {
        "segment": good,
        "torn-tail": good[:-7],
        "flipped-bit": bytes(flipped),
        "garbage-between": good[:60] + b"ZOB1ZOB1 not a record" + good[60:],
        "foreign": b"\x89PNG\r\n\x1a\n" + bytes(range(64)),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if not name.startswith("regress-"):
            os.remove(os.path.join(folder, name))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_inbound", inbound_seeds())
    write("fuzz_handlers", handler_seeds())
    write("fuzz_items", items_seeds())
    write("fuzz_journal", journal_seeds())
