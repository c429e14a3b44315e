#!/usr/bin/env python3
"""An independent reader and writer of dmpstore's save file, from its record layout alone.

  savefile.py check FILE                 one line per record: name,GUID,attributes,hex data
  savefile.py write FILE NAME GUID ATTRIBUTES HEX [NAME GUID ATTRIBUTES HEX ...]

A record: NameSize, DataSize (little-endian UINT32), the UTF-16 name with its NUL, the GUID
(EFI_GUID layout), Attributes (UINT32), the data, and the CRC-32 of all of it.
"""
import struct
import sys
import uuid
import zlib


def check(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        if len(data) - at < 32:
            sys.exit("record at %d: short" % at)
        name_size, data_size = struct.unpack_from("<II", data, at)
        end = at + 32 + name_size + data_size
        if name_size < 2 or name_size % 2 or end > len(data):
            sys.exit("record at %d: bad sizes" % at)
        body = data[at:end - 4]
        (crc,) = struct.unpack_from("<I", data, end - 4)
        if zlib.crc32(body) != crc:
            sys.exit("record at %d: CRC" % at)
        name = data[at + 8:at + 8 + name_size].decode("utf-16-le")
        if not name.endswith("\0"):
            sys.exit("record at %d: name without NUL" % at)
        guid = uuid.UUID(bytes_le=data[at + 8 + name_size:at + 24 + name_size])
        (attributes,) = struct.unpack_from("<I", data, at + 24 + name_size)
        value = data[at + 28 + name_size:end - 4]
        print("%s,%s,0x%x,%s" % (name[:-1], str(guid).upper(), attributes, value.hex()))
        at = end


def write(path, items):
    out = b""
    for name, guid, attributes, value in zip(items[0::4], items[1::4], items[2::4], items[3::4]):
        encoded = (name + "\0").encode("utf-16-le")
        payload = bytes.fromhex(value)
        record = struct.pack("<II", len(encoded), len(payload)) + encoded + uuid.UUID(guid).bytes_le
        record += struct.pack("<I", int(attributes, 0)) + payload
        out += record + struct.pack("<I", zlib.crc32(record))
    open(path, "wb").write(out)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    elif len(sys.argv) >= 7 and sys.argv[1] == "write" and (len(sys.argv) - 3) % 4 == 0:
        write(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
