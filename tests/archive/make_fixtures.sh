#!/bin/bash
# Source trees and the archives made of them by GNU tar, gzip and the heatshrink encoder.
#
#   make_fixtures.sh DIR HEATSHRINK
#
# The build runs it once into its own folder; the tests copy from there onto their card images.
#
# DIR/src fits the ustar name fields (prefix and name); DIR/src_gnu adds a path beyond them, which
# only GNU long-name records carry. Heatshrink archives get the 7-byte container header in front:
# "HSDS", version 1, window and lookahead exponents.
set -euo pipefail
dir=$1
heatshrink=$2
mkdir -p "$dir"
cd "$dir"

make_tree() {
    local root=$1
    mkdir -p "$root/a/b/c" "$root/empty_dir"
    echo "deep" > "$root/a/b/c/deep.txt"
    echo "top" > "$root/top.txt"
    : > "$root/empty.txt"
    # 1 MiB of repeatable noise that does not compress.
    python3 -c 'import random,sys; r=random.Random(7); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(1<<20)))' \
        > "$root/random.bin"
    # Text that compresses, so both decoders see long matches.
    seq 1 20000 > "$root/numbers.txt"
    # A name of exactly 100 characters, and a path beyond 100 split into prefix and name.
    echo "hundred" > "$root/$(printf 'n%.0s' {1..96}).txt"
    local long_dir
    long_dir="$root/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..40})"
    mkdir -p "$long_dir"
    echo "long" > "$long_dir/$(printf 'f%.0s' {1..80}).txt"
}

rm -rf src src_gnu
make_tree src
cp -r src src_gnu
very_long="src_gnu/$(printf 'g%.0s' {1..90})/$(printf 'h%.0s' {1..90})/$(printf 'i%.0s' {1..90})"
mkdir -p "$very_long"
echo "very long" > "$very_long/$(printf 'j%.0s' {1..90}).txt"

tar --format=ustar -C src -cf ustar.tar .
tar --format=gnu -C src_gnu -cf gnu.tar .
tar --format=gnu -C src_gnu -czf gnu.tar.gz .
(cd src_gnu && tar --format=gnu -cf ../bare_names.tar -- *)
tar --format=posix -C src_gnu -cf pax.tar .

heatshrink_container() { # WINDOW LOOKAHEAD TAR OUT
    "$heatshrink" -e -w "$1" -l "$2" "$3" "$4.raw"
    { printf 'HSDS\001'; printf "\\$(printf %03o "$1")\\$(printf %03o "$2")"; cat "$4.raw"; } > "$4"
    rm "$4.raw"
}
for pair in 8,4 10,5 13,4 14,7; do
    heatshrink_container "${pair%,*}" "${pair#*,}" gnu.tar "gnu_${pair%,*}_${pair#*,}.hs"
done
head -c 3000 gnu_8_4.hs > bad_window.hs.raw
{ printf 'HSDS\001\020\004'; tail -c +8 bad_window.hs.raw; } > bad_window.hs
{ printf 'HSDS\001\010\010'; tail -c +8 bad_window.hs.raw; } > bad_lookahead.hs
rm bad_window.hs.raw

# Cut inside the noise file's data.
size=$(stat -c %s gnu.tar.gz)
head -c $((size / 2)) gnu.tar.gz > truncated.tar.gz
size=$(stat -c %s gnu.tar)
head -c $((size / 2)) gnu.tar > truncated.tar
# Whole gzip streams whose trailer disagrees: one bit of the CRC-32, one bit of the length, and the
# trailer cut off (the tar archive inside is whole in all three).
python3 - <<'PY'
data = bytearray(open("gnu.tar.gz", "rb").read())
for name, at in (("bad_crc.tar.gz", -8), ("bad_length.tar.gz", -4)):
    changed = bytearray(data)
    changed[at] ^= 1
    open(name, "wb").write(changed)
open("no_trailer.tar.gz", "wb").write(data[:-8])
PY
python3 - <<'PY'
import io, tarfile

def add(archive, name, data=None, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    if data is not None:
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    else:
        archive.addfile(info)

with tarfile.open("mixed.tar", "w", format=tarfile.USTAR_FORMAT) as archive:
    add(archive, "/", kind=tarfile.DIRTYPE)
    add(archive, "keep.txt", b"kept\n")
    add(archive, "link", kind=tarfile.SYMTYPE, link="keep.txt")
    add(archive, "skip.txt", b"skipped\n")
    add(archive, "./sub/./x.txt", b"x\n")
with tarfile.open("dotdot.tar", "w", format=tarfile.USTAR_FORMAT) as archive:
    add(archive, "fine.txt", b"fine\n")
    add(archive, "sub/../../evil.txt", b"evil\n")
with tarfile.open("locked.tar", "w", format=tarfile.USTAR_FORMAT) as archive:
    add(archive, "locked.txt", b"new\n")
PY
