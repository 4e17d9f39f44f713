#!/usr/bin/env python3
"""Writes the sweep benchmark's tree and feeds (deterministic for a seed).

gen_tree.py ROOT FILES INDICATORS TRUE
  ROOT/tree          FILES files of mixed sizes in 100 folders x 10 sub-folders
  ROOT/cfg/          config.ini and ioc/hashes.txt: INDICATORS SHA-256 hashes, TRUE of them real
  ROOT/cfg3/         the same with INDICATORS MD5, INDICATORS SHA-1 and INDICATORS SHA-256 hashes
                     (TRUE real ones of each kind, for other files than those of cfg)
  ROOT/known.hashdeep, ROOT/sigs.hsb: the same hashes for hashdeep and clamscan
  ROOT/expected.txt  the paths (relative to tree) of the files the feed names
"""
import hashlib
import os
import random
import sys

root, nfiles, nind, ntrue = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(20261218)
tree = os.path.join(root, "tree")
blob = os.urandom(16 << 20)  # contents are slices of one random block, each file's start differs


def size_of():
    r = rng.random()
    if r < 0.80:
        return rng.randint(512, 16 << 10)
    if r < 0.98:
        return rng.randint(16 << 10, 64 << 10)
    if r < 0.999:
        return rng.randint(64 << 10, 512 << 10)
    return rng.randint(1 << 20, 8 << 20)


files = []
total = 0
for i in range(nfiles):
    rel = os.path.join("d%02d" % (i % 100), "s%d" % (i // 100 % 10), "f%06d.bin" % i)
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    size = size_of()
    start = rng.randint(0, len(blob) - size - 8)
    data = i.to_bytes(8, "little") + blob[start:start + size - 8]
    with open(path, "wb") as f:
        f.write(data)
    files.append((rel, data))
    total += len(data)

true_files = rng.sample(files, ntrue)
hashes = [(hashlib.sha256(d).hexdigest(), len(d), "Bench.True.%d" % n) for n, (_, d) in enumerate(true_files)]
for n in range(nind - ntrue):
    hashes.append(("%064x" % rng.getrandbits(256), rng.randint(512, 1 << 20), "Bench.Fake.%d" % n))
rng.shuffle(hashes)

os.makedirs(os.path.join(root, "cfg", "ioc"), exist_ok=True)
with open(os.path.join(root, "cfg", "config.ini"), "w") as f:
    f.write("[engine]\r\nfeeds=ioc\r\nreport_not_found=0\r\n")
with open(os.path.join(root, "cfg", "ioc", "hashes.txt"), "w") as f:
    f.writelines("%s;%s\n" % (h, name) for h, _, name in hashes)

# Three digests: a feed of each kind, each with its own true files.
os.makedirs(os.path.join(root, "cfg3", "ioc"), exist_ok=True)
with open(os.path.join(root, "cfg3", "config.ini"), "w") as f:
    f.write("[engine]\r\nfeeds=ioc\r\nreport_not_found=0\r\n")
others = [fd for fd in files if fd not in true_files]
for kind, bits in (("md5", 128), ("sha1", 160), ("sha256", 256)):
    picked = rng.sample(others, ntrue)
    lines = ["%s;Bench3.True.%s.%d\n" % (hashlib.new(kind, d).hexdigest(), kind, n) for n, (_, d) in enumerate(picked)]
    lines += ["%0*x;Bench3.Fake.%s.%d\n" % (bits // 4, rng.getrandbits(bits), kind, n) for n in range(nind - ntrue)]
    rng.shuffle(lines)
    with open(os.path.join(root, "cfg3", "ioc", kind + ".txt"), "w") as f:
        f.writelines(lines)
with open(os.path.join(root, "known.hashdeep"), "w") as f:
    f.write("%%%% HASHDEEP-1.0\n%%%% size,sha256,filename\n")
    f.writelines("%d,%s,%s\n" % (size, h, name) for h, size, name in hashes)
with open(os.path.join(root, "sigs.hsb"), "w") as f:
    f.writelines("%s:%d:%s\n" % (h, size, name) for h, size, name in hashes)
with open(os.path.join(root, "expected.txt"), "w") as f:
    f.writelines(rel + "\n" for rel, _ in sorted(true_files))
with open(os.path.join(root, "stats.txt"), "w") as f:
    f.write("%d %d\n" % (nfiles, total))
print("tree: %d files, %.1f MB; feed: %d hashes, %d true" % (nfiles, total / 1e6, nind, ntrue))
