#!/usr/bin/env python3
"""Writes the uncompressed .deb of an unpacked package directory with Python's own tar
writer, as the reference the virtual archive is compared with byte for byte.

    mkdeb.py PACKAGE_DIR OUTPUT
"""
import os
import stat
import sys
import tarfile


class Info(tarfile.TarInfo):
    def get_info(self):
        info = super().get_info()
        # Directory names carry no trailing slash in the reference.
        if info["type"] == tarfile.DIRTYPE and info["name"].endswith("/") and info["name"] != "/":
            info["name"] = info["name"].rstrip("/")
        return info

    @staticmethod
    def _create_header(info, format, encoding, errors):
        buf = tarfile.TarInfo._create_header(info, format, encoding, errors)
        if info.get("type") in (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK):
            return buf
        # Device numbers written as zero octal numbers on every entry.
        block = bytearray(buf)
        block[329:345] = b"0000000\0" * 2
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block)
        return bytes(block)


def entries(root, exclude):
    yield root, "."
    def walk(d, rel):
        for name in sorted(os.listdir(d)):
            full = os.path.join(d, name)
            r = name if rel == "." else rel + "/" + name
            if r in exclude:
                continue
            yield full, r
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                yield from walk(full, r)
    yield from walk(root, ".")


def tar_stream(root, exclude=()):
    out = bytearray()
    for full, rel in entries(root, exclude):
        st = os.lstat(full)
        ti = Info(rel)
        ti.mode = st.st_mode & 0o7777
        ti.uid, ti.gid = st.st_uid, st.st_gid
        ti.uname = ti.gname = ""
        ti.mtime = 0
        ti.size = 0
        data = b""
        if stat.S_ISDIR(st.st_mode):
            ti.type = tarfile.DIRTYPE
        elif stat.S_ISLNK(st.st_mode):
            ti.type = tarfile.SYMTYPE
            ti.linkname = os.readlink(full)
        else:
            ti.type = tarfile.REGTYPE
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
                ti.size = len(data)
        out += ti.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
        out += data + b"\0" * (-len(data) % 512)
    return bytes(out + b"\0" * 1024)


def member(name, data):
    header = b"%-16s%-12s%-6s%-6s%-8s%-10d`\n" % (name.encode(), b"0", b"0", b"0", b"100644", len(data))
    return header + data


def main():
    pkg, output = sys.argv[1], sys.argv[2]
    deb = b"!<arch>\n" + member("debian-binary", b"2.0\n")
    deb += member("control.tar", tar_stream(os.path.join(pkg, "DEBIAN")))
    deb += member("data.tar", tar_stream(pkg, ("DEBIAN",)))
    with open(output, "wb") as f:
        f.write(deb)


if __name__ == "__main__":
    main()
