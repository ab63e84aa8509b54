#!/usr/bin/env python3
"""Retargets one symbol-version requirement of an ELF64 little-endian shared library in place.

    retarget_version.py LIBRARY FROM TO

The version-needed entry FROM (for example GLIBC_2.38) is made to name TO instead (a version the
same library already needs from the same file, for example GLIBC_2.2.5): its name offset and hash are
set to those of TO. The symbols that used FROM then ask for TO, which the system's C library does not
define for them, so the dynamic linker takes them from the next library that defines them without a
version: our shim.
"""
import struct
import sys


def elf_hash(name: bytes) -> int:
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def main() -> int:
    path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        sys.exit(f"{path}: not an ELF64 little-endian file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    SHT_GNU_VERNEED = 0x6FFFFFFE
    verneed = [s for s in sections if s[1] == SHT_GNU_VERNEED]
    if len(verneed) != 1:
        sys.exit(f"{path}: no single version-needed section")
    _, _, _, _, offset, _, link, info, _, _ = verneed[0]
    strtab = sections[link][4]

    def name_at(off: int) -> bytes:
        end = data.index(b"\0", strtab + off)
        return bytes(data[strtab + off:end])

    entries = []  # (file name, aux offset in the file, aux name offset)
    at = offset
    for _ in range(info):
        vn_version, vn_cnt, vn_file, vn_aux, vn_next = struct.unpack_from("<HHIII", data, at)
        aux = at + vn_aux
        for _ in range(vn_cnt):
            vna_hash, vna_flags, vna_other, vna_name, vna_next = struct.unpack_from("<IHHII", data, aux)
            entries.append((name_at(vn_file), aux, vna_name))
            aux += vna_next
        at += vn_next
    source = [e for e in entries if name_at(e[2]) == old]
    if not source:
        sys.exit(f"{path}: needs no version {old.decode()}")
    target = [e for e in entries if name_at(e[2]) == new and e[0] == source[0][0]]
    if not target:
        sys.exit(f"{path}: needs no version {new.decode()} from {source[0][0].decode()}")
    struct.pack_into("<I", data, source[0][1], elf_hash(new))
    struct.pack_into("<I", data, source[0][1] + 8, target[0][2])
    open(path, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
