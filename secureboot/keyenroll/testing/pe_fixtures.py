#!/usr/bin/python3
"""Writes the PE fixtures of the image-digest tests into DIR, with DIR/manifest.txt: one line
per fixture, "NAME ok SHA256 SHA384" or "NAME unsupported". The expected digests are the
Authenticode rules applied to pefile's reading of each image. Usage: pe_fixtures.py DIR"""
import hashlib
import os
import struct
import sys

import pefile

FILE_ALIGN = 0x200


def build(machine=0x8664, plus=True, ndirs=16, opt_extra=0, sections=None, order=None, trailing=b"",
          cert=None, cert_size=None, cert_back=0, debug=False):
    """A PE image: DOS header, "PE\0\0", COFF, optional header, section table, raw data."""
    sections = sections or [(b".text", bytes(range(256)) * 3), (b".data", b"D" * 700)]
    fixed = 112 if plus else 96
    opt_size = fixed + 8 * ndirs + opt_extra
    lfanew = 0x80
    table_at = lfanew + 24 + opt_size
    size_of_headers = (table_at + 40 * len(sections) + FILE_ALIGN - 1) // FILE_ALIGN * FILE_ALIGN
    # Raw data in the given order (default: header order), each file-aligned.
    order = order or list(range(len(sections)))
    raw_at, at, blob = {}, size_of_headers, b""
    for i in order:
        data = sections[i][1]
        if not data:
            continue
        raw_at[i] = at
        padded = data + b"\0" * (-len(data) % FILE_ALIGN)
        blob += padded
        at += len(padded)
    va = 0x1000
    headers = []
    for i, (name, data) in enumerate(sections):
        size = (len(data) + FILE_ALIGN - 1) // FILE_ALIGN * FILE_ALIGN
        pointer = raw_at.get(i, 0xFFFFFF00)  # an empty section's pointer is never followed
        headers.append(struct.pack("<8sIIIIIIHHI", name, max(len(data), 1), va, size, pointer, 0, 0, 0, 0, 0x60000020))
        va += 0x1000
    size_of_image = va
    dirs = [(0, 0)] * ndirs
    if debug and ndirs > 6:
        dirs[6] = (0x1000 + 16, 28)  # inside .text: a 28-byte entry of type 0
    opt = struct.pack("<HBBIIIII", 0x20B if plus else 0x10B, 2, 40, 0x200, 0x200, 0, 0x1000, 0x1000)
    if plus:
        opt += struct.pack("<QII", 0x140000000, 0x1000, FILE_ALIGN)
    else:
        opt += struct.pack("<IIII", 0x2000, 0x400000, 0x1000, FILE_ALIGN)
    opt += struct.pack("<HHHHHHIIIIHH", 0, 0, 0, 0, 0, 0, 0, size_of_image, size_of_headers, 0x1234ABCD, 10, 0x160)
    opt += struct.pack("<QQQQ", 0x100000, 0x1000, 0x100000, 0x1000) if plus else struct.pack("<IIII", 0x100000, 0x1000, 0x100000, 0x1000)
    opt += struct.pack("<II", 0, ndirs)
    assert len(opt) == fixed
    dirs_at = len(opt)
    for rva, size in dirs:
        opt += struct.pack("<II", rva, size)
    opt += b"\0" * opt_extra
    coff = struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, opt_size, 0x22)
    dos = b"MZ" + b"\0" * 0x3A + struct.pack("<I", lfanew) + b"\0" * (lfanew - 0x40)
    image = bytearray(dos + b"PE\0\0" + coff + opt + b"".join(headers))
    image += b"\0" * (size_of_headers - len(image))
    image += blob + trailing
    if cert is not None:
        entry = lfanew + 24 + dirs_at + 8 * 4
        # cert_back: the entry also claims that many bytes before the table.
        size = cert_size if cert_size is not None else len(cert) + cert_back
        struct.pack_into("<II", image, entry, len(image) - cert_back, size)
        image += cert
    return bytes(image)


def authenticode(data, algorithm):
    pe = pefile.PE(data=data, fast_load=True)
    opt = pe.OPTIONAL_HEADER
    checksum = opt.get_field_absolute_offset("CheckSum")
    headers = opt.SizeOfHeaders
    h = hashlib.new(algorithm)
    h.update(data[:checksum])
    cert_size = 0
    if opt.NumberOfRvaAndSizes > 4:
        entry = opt.DATA_DIRECTORY[4]
        at = entry.get_file_offset()
        cert_size = entry.Size
        h.update(data[checksum + 4:at])
        h.update(data[at + 8:headers])
    else:
        h.update(data[checksum + 4:headers])
    done = headers
    for s in sorted((s for s in pe.sections if s.SizeOfRawData), key=lambda s: s.PointerToRawData):
        h.update(data[s.PointerToRawData:s.PointerToRawData + s.SizeOfRawData])
        done += s.SizeOfRawData
    if len(data) > done:
        h.update(data[done:max(done, len(data) - cert_size)])
    return h.hexdigest()


def te_image():
    pe = build()
    stripped = 0x80 + 24 + 112 + 128 - 40
    te = struct.pack("<HHBBHIIQIIII", 0x5A56, 0x8664, 2, 10, stripped, 0x200, 0x200, 0x140000000, 0, 0, 0, 0)
    return te + pe[0x80 + 24 + 112 + 128:]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    secs3 = [(b".text", b"T" * 600), (b".rdata", b"R" * 300), (b".data", b"D" * 900)]
    cert = struct.pack("<IHH", 16, 0x0200, 0x0002) + b"C" * 8
    plain = build()
    cases = [
        ("plain", plain, True),
        ("reversed_raw_order", build(sections=secs3, order=[2, 1, 0]), True),
        ("empty_section", build(sections=[(b".text", b"T" * 600), (b".bss", b""), (b".data", b"D" * 50)]), True),
        ("trailing_data", build(trailing=b"trailer!" * 9), True),
        ("certificate_table", build(cert=cert), True),
        ("trailing_and_certificate", build(trailing=b"x" * 40, cert=cert), True),
        ("certificate_larger_than_trailing", build(cert=cert, cert_back=0x100), True),
        ("pe32_ia32", build(machine=0x014C, plus=False), True),
        ("pe32_ia32_certificate", build(machine=0x014C, plus=False, cert=cert), True),
        ("ia32_machine_pe32plus_certificate", build(machine=0x014C, cert=cert), True),
        ("four_directories", build(ndirs=4), True),
        ("debug_directory", build(debug=True), True),
        ("machine_arm_thumb", build(machine=0x01C2), False),
        ("machine_ia64", build(machine=0x0200), False),
        ("seventeen_directories", build(ndirs=17), False),
        ("optional_header_inconsistent", build(opt_extra=8), False),
        ("te_image", te_image(), False),
        ("truncated_dos", plain[:40], False),
        ("truncated_optional", plain[:0x80 + 100], False),
        ("truncated_headers", plain[:0x1F0], False),
        ("truncated_section", plain[:len(plain) - 10], False),
        ("certificate_past_end", build(cert=cert, cert_size=len(cert) + 1), False),
    ]
    with open(os.path.join(out, "manifest.txt"), "w") as manifest:
        for name, data, ok in cases:
            with open(os.path.join(out, name + ".efi"), "wb") as f:
                f.write(data)
            if ok:
                manifest.write("%s ok %s %s\n" % (name, authenticode(data, "sha256"), authenticode(data, "sha384")))
            else:
                manifest.write("%s unsupported\n" % name)


if __name__ == "__main__":
    main()
