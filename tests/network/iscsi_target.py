#!/usr/bin/env python3
"""A scripted iSCSI target for the login cases tgt never produces.

Usage: iscsi_target.py SCENARIO [ARG]. It listens on 127.0.0.1 (a free port, printed as the
first line on stdout), answers logins without CHAP as the scenario says, and keeps serving
connections until it is killed. Scenarios:
  ok               a plain login to full feature phase
  redirect PORT    the first response redirects to 127.0.0.1:PORT
  redirect-self    every response redirects back to this target
  split            the first response comes in three parts with the continue bit
  isid itt csg nsg transit-continue transit-unasked expcmdsn statsn+1 statsn-1
                   one field of a response wrong
  unknown-key      the operational answer carries a key never offered
  unterminated     the last value of the operational answer has no terminator
  oversized        a response header declaring a 16 MiB data segment
  silent           the target reads the first request and never answers
  overflow [garbled-first|relogin]
                   after the login, READ(10) commands are answered as a target that trusts
                   the expected length does: that many bytes, the rest reported as overflow;
                   with garbled-first, the first command's response carries a broken sense
                   segment; relogin is garbled-first with the second login answered from
                   StatSN 500 and ExpCmdSN 7
A line per received request goes to stderr: "req CSG NSG T C datalen".
"""
import os
import socket
import struct
import sys

OPERATIONAL = [
    ("HeaderDigest", "None"), ("DataDigest", "None"), ("ErrorRecoveryLevel", "0"),
    ("InitialR2T", "Yes"), ("ImmediateData", "Yes"), ("MaxRecvDataSegmentLength", "8192"),
    ("MaxBurstLength", "262144"), ("FirstBurstLength", "65536"), ("MaxConnections", "1"),
    ("DefaultTime2Wait", "2"), ("DefaultTime2Retain", "0"), ("MaxOutstandingR2T", "1"),
    ("TargetPortalGroupTag", "1"),
]


def keys(pairs):
    return b"".join(k.encode() + b"=" + v.encode() + b"\0" for k, v in pairs)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_pdu(conn):
    bhs = recv_exact(conn, 48)
    length = int.from_bytes(bhs[5:8], "big")
    data = recv_exact(conn, length + (-length % 4))[:length]
    flags = bhs[1]
    sys.stderr.write("req %d %d %d %d %d\n" % ((flags >> 2) & 3, flags & 3, flags >> 7, (flags >> 6) & 1, length))
    sys.stderr.flush()
    return bhs, data


def response(req, flags, data, statsn, expcmdsn=1, status=(0, 0), tsih=0, length=None, isid=None, itt=None):
    bhs = bytearray(48)
    bhs[0] = 0x23
    bhs[1] = flags
    n = len(data) if length is None else length
    bhs[5:8] = n.to_bytes(3, "big")
    bhs[8:14] = req[8:14] if isid is None else isid
    bhs[14:16] = struct.pack(">H", tsih)
    bhs[16:20] = req[16:20] if itt is None else itt
    bhs[24:28] = struct.pack(">I", statsn)
    bhs[28:32] = struct.pack(">I", expcmdsn)
    bhs[32:36] = struct.pack(">I", expcmdsn + 8)
    bhs[36], bhs[37] = status
    return bytes(bhs) + data + b"\0" * (-len(data) % 4)


CONNECTIONS = [0]


def serve(conn, scenario, arg, port):
    statsn = 100
    CONNECTIONS[0] += 1
    kw = {}
    if scenario == "overflow" and arg == "relogin":
        arg = "garbled-first"
        if CONNECTIONS[0] > 1:
            statsn, kw["expcmdsn"] = 500, 7
    req, _ = read_pdu(conn)
    if scenario == "silent":
        while conn.recv(4096):
            pass
        return
    if scenario in ("redirect", "redirect-self"):
        target = arg if scenario == "redirect" else str(port)
        conn.sendall(response(req, 0x80 | 0x01, keys([("TargetAddress", "127.0.0.1:%s,1" % target)]), statsn,
                              status=(1, 1)))
        while conn.recv(4096):
            pass
        return
    security = keys([("TargetPortalGroupTag", "1"), ("AuthMethod", "None")])
    flags = 0x80 | 0x01  # transit to the operational stage
    if scenario == "isid":
        kw["isid"] = b"\x00\x01\x02\x03\x04\x05"
    elif scenario == "itt":
        kw["itt"] = b"\xde\xad\xbe\xef"
    elif scenario == "csg":
        flags = 0x80 | (1 << 2) | 0x01
    elif scenario == "nsg":
        flags = 0x80 | 0x03
    elif scenario == "transit-continue":
        flags = 0xC0 | 0x01
    elif scenario == "transit-unasked":
        # the request (AuthMethod CHAP) asked for no transit
        security = keys([("TargetPortalGroupTag", "1"), ("AuthMethod", "CHAP")])
    elif scenario == "expcmdsn":
        kw["expcmdsn"] = 7
    elif scenario == "oversized":
        conn.sendall(response(req, flags, b"", statsn, length=0xFFFFFF))
        while conn.recv(4096):
            pass
        return
    if scenario == "split":
        parts = [security[:5], security[5:20], security[20:]]
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            conn.sendall(response(req, flags if last else 0x40 | 0x01, part, statsn))
            statsn += 1
            if not last:
                req, data = read_pdu(conn)
                if data or req[1] & 0xC0:
                    return  # a continuation request carries neither data nor flags
    else:
        conn.sendall(response(req, flags, security, statsn, **kw))
        statsn += 1
    req, _ = read_pdu(conn)
    if scenario == "statsn+1":
        statsn += 1
    elif scenario == "statsn-1":
        statsn -= 1
    answer = list(OPERATIONAL)
    if scenario == "unknown-key":
        answer.append(("X-Bench-Unknown", "1"))
    data = keys(answer)
    if scenario == "unterminated":
        data = data[:-1]
    conn.sendall(response(req, 0x80 | (1 << 2) | 0x03, data, statsn, expcmdsn=kw.get("expcmdsn", 1), tsih=5))
    if scenario == "overflow":
        serve_reads(conn, statsn + 1, arg)
        return
    while conn.recv(4096):
        pass


COMMANDS_SEEN = [0]


def serve_reads(conn, statsn, arg):
    while True:
        req, _ = read_pdu(conn)
        if req[0] & 0x3F != 0x01:
            continue
        itt, cmdsn = req[16:20], struct.unpack(">I", req[24:28])[0]
        edtl = struct.unpack(">I", req[20:24])[0]
        wanted = struct.unpack(">H", req[39:41])[0] * 512
        sys.stderr.write("cmd edtl %d wanted %d\n" % (edtl, wanted))
        sys.stderr.flush()
        send = min(edtl, wanted)
        window = struct.pack(">II", cmdsn + 1, cmdsn + 9)
        din = bytearray(48)
        din[0], din[1] = 0x25, 0x80
        din[5:8] = send.to_bytes(3, "big")
        din[16:20] = itt
        din[20:24] = b"\xff" * 4
        din[28:36] = window
        conn.sendall(bytes(din) + bytes((i * 7) & 0xFF for i in range(send)) + b"\0" * (-send % 4))
        rsp = bytearray(48)
        rsp[0] = 0x21
        rsp[1] = 0x80 | (0x04 if wanted > edtl else 0x02 if wanted < edtl else 0)
        rsp[16:20] = itt
        rsp[24:28] = struct.pack(">I", statsn)
        rsp[28:36] = window
        rsp[36:40] = struct.pack(">I", 1)
        rsp[44:48] = struct.pack(">I", abs(wanted - edtl))
        sense = b""
        COMMANDS_SEEN[0] += 1
        if arg == "garbled-first" and COMMANDS_SEEN[0] == 1:
            sense = b"\0"  # shorter than its own length field
        rsp[5:8] = len(sense).to_bytes(3, "big")
        conn.sendall(bytes(rsp) + sense + b"\0" * (-len(sense) % 4))
        statsn += 1


def main():
    scenario = sys.argv[1]
    arg = sys.argv[2] if len(sys.argv) > 2 else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    try:
        os.write(1, b"%d\n" % port)
        os.close(1)
    except OSError:
        pass
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, scenario, arg, port)
        except (EOFError, ConnectionError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
