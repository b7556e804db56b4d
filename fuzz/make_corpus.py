#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/): a few valid inputs per target and a
few near misses.  Run from anywhere; it rewrites only the files it names."""
import os
import re
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def packet(flags, frame_id, packet_id, data=b"", crc=None):
    length = 8 + len(data) + (2 if data else 0)
    head = b"\xff\xfe" + struct.pack("<HBBBB", length, flags, frame_id, packet_id, 0)
    if not data:
        return head
    return head + data + struct.pack("<H", crc16(data) if crc is None else crc)


def msg_frame(message, frame_id, max_packet):
    room = max_packet - 10
    chunks = [message[i:i + room] for i in range(0, len(message), room)]
    crc = crc16(message)
    out = []
    for i, c in enumerate(chunks):
        flags = 3 | (0x20 if i == len(chunks) - 1 else 0)
        out.append(packet(flags, frame_id, i, c, crc))
    return out


def value_message(mid, items):
    body = b""
    for tag, enc, raw in items:
        body += struct.pack("<HB", tag, enc) + raw
    return struct.pack("<HB", mid, len(items)) + body


def list_message(mid, values):
    return struct.pack("<HB", mid, len(values)) + b"".join(struct.pack("<H", v) for v in values)


VALUES = value_message(0x8002, [
    (0x0101, 0xCC, b"\x07"), (0x0102, 0xCD, b"\x34\x12"), (0x0103, 0xCE, b"\x01\x00\x00\x80"),
    (0x0104, 0xCF, b"\xff" * 8), (0x0105, 0xD0, b"\xfe"), (0x0106, 0xD3, b"\x01" * 8),
    (0x0107, 0xC0, b""), (0x0108, 0xC5, b"\x05\x00hello"),
])
LIST = list_message(0x0002, [0x0101, 0x0102, 0x0200])
IRQ = packet(2 | 0x20, 9, 0, struct.pack("<I", 0x12345678))
RSP_ACK = packet(3 | 0x80, 4, 0)
RST = packet(1, 1, 0)
PACKETS = msg_frame(VALUES, 5, 24)


def rsa_blob(bits):
    """certta's key blob of a fresh RSA key: eight records, 32-bit LE count + BE number."""
    pem = subprocess.run(["openssl", "genrsa", str(bits)], check=True, capture_output=True).stdout
    text = subprocess.run(["openssl", "rsa", "-text", "-noout"], input=pem, check=True,
                          capture_output=True).stdout.decode()
    fields = {}
    for name, body in re.findall(r"^(\w+):(.*?)(?=^\w+:|\Z)", text, re.M | re.S):
        fields[name] = body
    e = int(re.search(r"\((0x[0-9a-f]+)\)", fields["publicExponent"]).group(1), 16)
    records = []
    for name in ("modulus", "publicExponent", "privateExponent", "prime1", "prime2",
                 "exponent1", "exponent2", "coefficient"):
        if name == "publicExponent":
            number = e.to_bytes((e.bit_length() + 7) // 8, "big")
        else:
            number = bytes.fromhex(re.sub(r"[^0-9a-f]", "", fields[name]))
        records.append(struct.pack("<I", len(number)) + number)
    return records


def key_pair_input(first, second):
    """certta_key_blob target: 16-bit LE length of the issuer blob, then both blobs."""
    return struct.pack("<H", len(first)) + first + second


def cut8(packets, first=0):
    """frame target: first byte 0 = 8-bit lengths, each packet preceded by length - 1."""
    out = bytes([first])
    for p in packets:
        out += bytes([len(p) - 1]) + p
    return out


def seq16(packets):
    return b"".join(struct.pack("<H", len(p)) + p for p in packets)


CORPORA = {
    "packet": {
        "message_packet": PACKETS[0],
        "last_packet": PACKETS[-1],
        "irq": IRQ,
        "response_ack": RSP_ACK,
        "reset": RST,
        "length_beyond_buffer": PACKETS[0][:12],
        "sop_late": b"\x00\x11" + PACKETS[0],
    },
    "frame": {
        "three_packets": cut8(PACKETS),
        "single_packet": cut8(msg_frame(LIST, 2, 64)),
        "irq_then_rsp": cut8([IRQ, RSP_ACK]),
        "wide_lengths": b"\x01" + b"".join(struct.pack(">H", len(p) - 1) + p for p in PACKETS),
        "irq_alone": IRQ,
    },
    "message": {
        "values": VALUES,
        "list": LIST,
        "bin16_too_long": value_message(0x0001, [(1, 0xC5, b"\xff\x00abc")]),
        "count_beyond_end": b"\x04\x00\x09\x01\x00\xcc",
        "empty_list": list_message(0x8003, []),
    },
    "printer": {
        "message_packet": PACKETS[0],
        "irq": IRQ,
        "response_ack": RSP_ACK,
        "values": VALUES,
        "list": LIST,
    },
    "transport": {
        "one_message": seq16(PACKETS),
        "interleaved": seq16([PACKETS[0], msg_frame(LIST, 6, 12)[0], PACKETS[1],
                              *msg_frame(LIST, 6, 12)[1:], PACKETS[2]]),
        "repeated_frame_ids": seq16(msg_frame(VALUES, 7, 16)[:3] * 3),
        "irq_and_rsp": seq16([IRQ, RSP_ACK, RST]),
    },
    "frame_assembler": {
        "one_message": seq16(PACKETS),
        "interleaved": seq16([PACKETS[0], msg_frame(LIST, 6, 12)[0], PACKETS[1],
                              *msg_frame(LIST, 6, 12)[1:], PACKETS[2]]),
        "repeated_frame_ids": seq16(msg_frame(VALUES, 7, 16)[:3] * 3),
        "seventeen_open_frames": seq16([msg_frame(VALUES, i, 16)[0] for i in range(17)]
                                       + [msg_frame(VALUES, 16, 16)[-1]]),
        "not_messages": seq16([IRQ, RSP_ACK, RST, PACKETS[0][:12]]),
    },
    "packet_cutter": {
        # first byte: append size - 1
        "packets_whole": b"\xff" + b"".join(PACKETS),
        "packets_in_threes": b"\x02" + b"".join(PACKETS) + RSP_ACK,
        "noise_and_split_marker": b"\x07" + b"\x01" * 7 + b"\xff" + PACKETS[0][1:] + b"\xfe\xff" + IRQ,
        "bad_lengths": b"\x00" + b"\xff\xfe\x00\x00\xff\xfe\x05\x00" + RSP_ACK + PACKETS[-1][:-3],
    },
    "uart_stream": {
        # first byte: write size - 1
        "packets_whole": b"\xff" + b"".join(PACKETS),
        "packets_in_fives": b"\x04" + b"".join(PACKETS) + RSP_ACK,
        "noise_before_sop": b"\x0f" + b"\x00\x01\xff" + PACKETS[0] + b"\xfe\xff" + IRQ,
        "zero_length": b"\xff" + b"\xff\xfe\x00\x00\x03\x01\x00\x00" + PACKETS[-1],
    },
    "sync_fetch": {
        # first byte: bit 0 clear = FF FE prepended to the first answer, bit 1 set = each
        # answer led by its length byte
        "message": b"\x01" + msg_frame(LIST, 2, 64)[0],
        "message_marker_prepended": b"\x00" + msg_frame(LIST, 2, 64)[0][2:],
        "irq_then_message": b"\x03" + b"".join(bytes([len(p)]) + p for p in [
            packet(2 | 0x20, 3, 0, struct.pack("<I", 40)), msg_frame(VALUES, 4, 40)[0]]),
        "irq_too_big": b"\x01" + IRQ,
        "length_beyond_read": b"\x01" + msg_frame(LIST, 2, 64)[0][:2] + b"\x50"
                              + msg_frame(LIST, 2, 64)[0][3:],
        "response_frame": b"\x01" + RSP_ACK,
    },
    "keepmount": {
        "load_text": b"TEE_/etc/hostname=dGV0aHJh\nOTHER=1\nTEE_/var/key=AAEC/w==\n",
        "base64": b"aGVsbG8gd29ybGQ=",
        "bad_base64": b"aGVs*bG8=\n=\x00",
        "empty_records": b"TEE_\nTEE_=\n\nTEE_x",
        "folder_and_file": b"TEE_/d=.\nTEE_/d=YWJj\nTEE_/=YQ==\nTEE_/d/f=YWJj",
    },
}


def key_blob_corpus():
    # Fresh keys each time, so only written when missing.
    folder = os.path.join(HERE, "corpus", "certta_key_blob")
    if os.path.isdir(folder) and os.listdir(folder):
        return {}
    issuer_records, device_records = rsa_blob(512), rsa_blob(512)
    issuer, device = b"".join(issuer_records), b"".join(device_records)
    return {"certta_key_blob": {
        "both_keys": key_pair_input(issuer, device),
        "device_truncated": key_pair_input(issuer, device[:40]),
        "issuer_count_too_big": key_pair_input(b"\xff\xff\x00\x00" + issuer[4:], device),
        "issuer_seven_records": key_pair_input(b"".join(issuer_records[:7]), device),
        "swapped_primes": key_pair_input(b"".join(issuer_records[:3] + issuer_records[4:2:-1]
                                                  + issuer_records[5:]), device),
    }}


def template_corpus():
    """cert_template target: a real template from certta-template (path in $CERTTA_TEMPLATE,
    else build/tools/certta-template) and a short input; written only when missing."""
    folder = os.path.join(HERE, "corpus", "cert_template")
    if os.path.isdir(folder) and os.listdir(folder):
        return {}
    tool = os.environ.get("CERTTA_TEMPLATE",
                          os.path.join(HERE, "..", "build", "tools", "certta-template"))
    if not os.access(tool, os.X_OK):
        print("make_corpus: no certta-template at %s; cert_template seeds skipped" % tool)
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, out = (os.path.join(tmp, n) for n in ("issuer.key", "issuer.pem", "t.der"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "3650", "-subj", "/C=DE/O=Tethra/CN=Issuer"],
                       check=True, capture_output=True)
        subprocess.run([tool, "--issuer-key", key, "--issuer-cert", cert, "--out", out],
                       check=True, capture_output=True)
        with open(out, "rb") as f:
            template = f.read()
    # The target signs every input longer than 280 bytes itself; the signature here is
    # that of a throwaway key.
    return {"cert_template": {
        "template": template,
        "template_no_mac": template.replace(b"AA:BB:CC:DD:EE:FF", b"AA:BB:CC:DD:EE:FE"),
        "short": template[:4] + template[-276:-256],
    }}


def main():
    CORPORA.update(key_blob_corpus())
    CORPORA.update(template_corpus())
    for target, files in CORPORA.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
