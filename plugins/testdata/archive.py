#!/usr/bin/env python3
"""Makes a test archive from a JSON list of entries.

    archive.py <out> <tgz|tar|zip> <file holding the JSON>

Each entry: {"name": ..., "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chardev",
"data": text, "zeros": n (n zero bytes instead of data), "declared": n (a header that
claims n bytes whatever follows), "link": target, "mode": octal text}.
"""
import io
import json
import sys
import tarfile
import zipfile
import zlib

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE}


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = bytes(k)
        self.left -= k
        return k


def tar(out, gz, entries):
    raw = open(out, "wb")
    sink = raw
    if gz:
        import gzip
        sink = gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=1, mtime=0)
    t = tarfile.open(fileobj=sink, mode="w", format=tarfile.GNU_FORMAT)
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.type = TYPES[e.get("type", "file")]
        info.mode = int(e.get("mode", "644"), 8)
        info.linkname = e.get("link", "")
        data = e.get("data", "").encode()
        if "declared" in e:
            info.size = e["declared"]
            t.fileobj.write(info.tobuf(t.format, t.encoding, t.errors))
            t.fileobj.write(data)
            t.offset += len(info.tobuf(t.format, t.encoding, t.errors)) + len(data)
            continue
        if "zeros" in e:
            info.size = e["zeros"]
            t.addfile(info, io.BufferedReader(Zeros(e["zeros"]), 1 << 20))
        elif info.type == tarfile.REGTYPE:
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        else:
            t.addfile(info)
    t.close()
    if gz:
        sink.close()
    raw.close()


def zipped(out, entries):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            kind = e.get("type", "file")
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = int(e.get("mode", "644"), 8)
            if kind == "symlink":
                info.external_attr = (0o120777 << 16)
                z.writestr(info, e.get("link", ""))
            elif kind == "dir":
                info.external_attr = ((0o40000 | mode) << 16) | 0x10
                z.writestr(info, b"")
            elif "zeros" in e:
                zero_entry(z, e["name"], e["zeros"], mode)
            else:
                info.external_attr = (0o100000 | mode) << 16
                z.writestr(info, e.get("data", ""))


def zero_entry(z, name, n, mode):
    """n zero bytes, deflated quickly: after a full flush every megabyte of zeros
    deflates to the same block, so the stream is one block repeated."""
    chunk = 1 << 20
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(chunk)) + c.flush(zlib.Z_FULL_FLUSH)
    full, rest = divmod(n, chunk)
    tail = c.compress(bytes(rest)) + c.flush(zlib.Z_FINISH)
    crc = 0
    zeros = bytes(chunk)
    for _ in range(full):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100000 | mode) << 16
    info.CRC = crc
    info.compress_size = len(block) * full + len(tail)
    info.file_size = n
    info.header_offset = z.fp.tell()
    z.fp.write(info.FileHeader(False))
    for _ in range(full):
        z.fp.write(block)
    z.fp.write(tail)
    z.start_dir = z.fp.tell()
    z.filelist.append(info)
    z.NameToInfo[name] = info


def main():
    out, kind, entries = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
    if kind == "zip":
        zipped(out, entries)
    else:
        tar(out, kind == "tgz", entries)


main()
