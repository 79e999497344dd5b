#!/usr/bin/env bash
# Remakes the seeds of the fuzz targets that read outside input from real
# files: two scratch images made, attached (one at a folder whose name the
# kernel escapes in mountinfo, one without mounting) and listed by the built
# disk tool, /proc/self/mountinfo while they are attached, and partition
# tables fdisk writes.
# Runs as root, while no root test runs, since it uses loop devices and FUSE:
#   fuzz/make-seeds.sh [build folder]
# The cheap tokens are sealed with python3-cryptography (scripts/packages.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tools=${1:-$root/build}/libexec/kavri
corpus=$root/fuzz/corpus
passphrase=fuzz-seed-passphrase  # the one fuzz_bundle_token opens its seeds with

scratch=$(mktemp -d /tmp/kavri-fuzz-seeds-XXXXXX)
cleanup() {
  for image in "$scratch"/*.sparsebundle; do
    "$tools/hdiutil" detach "$image" -force >/dev/null 2>&1 || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

hdiutil() { "$tools/hdiutil" "$@"; }
create() {
  printf %s "$passphrase" | hdiutil create -type SPARSEBUNDLE -encryption AES-256 -fs APFS -stdinpass \
    -volname "$2" -size "$3" "$scratch/$1.sparsebundle" >/dev/null
}
mkdir -p "$corpus"/{bundle_info,bundle_token,tool_plists,mountinfo}

create drive KAVRI 512m
create "other drive" "Fuzz Seeds" 1g
cp "$scratch/drive.sparsebundle/Info.plist" "$corpus/bundle_info/tool-created-512m.plist"
cp "$scratch/other drive.sparsebundle/Info.plist" "$corpus/bundle_info/tool-created-1g.plist"
cp "$scratch/drive.sparsebundle/token" "$corpus/bundle_token/tool-created"

mkdir "$scratch/mount point"
printf %s "$passphrase" | hdiutil attach -stdinpass -plist -noautoopen -mountpoint "$scratch/mount point" \
  "$scratch/drive.sparsebundle" >"$corpus/tool_plists/attach-mountpoint.plist"
printf %s "$passphrase" | hdiutil attach -stdinpass -plist -nomount -noverify \
  "$scratch/other drive.sparsebundle" >"$corpus/tool_plists/attach-nomount.plist"
hdiutil info -plist >"$corpus/tool_plists/info-two-images.plist"
cp /proc/self/mountinfo "$corpus/mountinfo/attached-escaped-mount-point"

hdiutil detach "$scratch/mount point" >/dev/null
hdiutil info -plist >"$corpus/tool_plists/info-one-image.plist"
hdiutil detach "$scratch/other drive.sparsebundle" -force >/dev/null
hdiutil info -plist >"$corpus/tool_plists/info-empty.plist"
cp /proc/self/mountinfo "$corpus/mountinfo/detached"

# The same listings in the binary form the readers also accept.
python3 - "$corpus/tool_plists" <<'PY'
import pathlib, plistlib, sys
folder = pathlib.Path(sys.argv[1])
for name in ("attach-mountpoint", "info-two-images"):
    data = plistlib.loads((folder / f"{name}.plist").read_bytes())
    (folder / f"{name}.bplist").write_bytes(plistlib.dumps(data, fmt=plistlib.FMT_BINARY))
PY

# Tokens as the tool seals them but with the cheapest key derivation, so the
# fuzzer reaches the tag check and the opened key at full speed.
python3 - "$corpus/bundle_token" "$passphrase" <<'PY'
import hashlib, os, pathlib, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
folder, passphrase = pathlib.Path(sys.argv[1]), sys.argv[2].encode()
for name, unit, log2n, r, p in (("cheap-4096", 4096, 10, 1, 1), ("cheap-512", 512, 10, 2, 2)):
    salt, nonce = os.urandom(32), os.urandom(12)
    head = b"KVRTOKEN" + struct.pack(">HHIBBII", 1, 1, unit, 1, log2n, r, p) + salt
    kek = hashlib.scrypt(passphrase, salt=salt, n=1 << log2n, r=r, p=p, dklen=32)
    sealed = AESGCM(kek).encrypt(nonce, os.urandom(64), head)
    (folder / name).write_bytes(head + nonce + sealed)
PY
echo "seeds written under $corpus"

# Partition tables with 4096-byte sectors as fdisk writes them in a plain
# file, framed as fuzz_gpt_table reads its input: the disk's size in MiB, the
# primary area, the backup area (and once the backup alone).
mkdir -p "$corpus/gpt_table"
truncate -s 128M "$scratch/table.img"
printf 'g\nn\n1\n256\n32511\nw\n' | fdisk -b 4096 "$scratch/table.img" >/dev/null
python3 - "$scratch/table.img" "$corpus/gpt_table" <<'PY'
import struct, sys
image, out = sys.argv[1], sys.argv[2]
with open(image, 'rb') as f:
    primary = f.read(24576)
    f.seek(128 * 1048576 - 20480)
    backup = f.read(20480)
size = struct.pack('<H', 128)
open(out + '/fdisk-128m', 'wb').write(size + primary + backup)
open(out + '/fdisk-128m-backup-only', 'wb').write(size + bytes(len(primary)) + backup)
PY
