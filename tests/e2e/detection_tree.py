#!/usr/bin/env python3
"""detection_tree.py ROOT COUNT FEED: COUNT files under ROOT whose SHA-256 is in FEED (appended), each
with a long name, so that their detection lines add up to tens of kilobytes."""
import hashlib, os, sys

root, count, feed = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(root, exist_ok=True)
with open(feed, "a") as f:
    for i in range(count):
        data = ("detected sample %d\n" % i).encode()
        with open(os.path.join(root, "implant-%04d-%s.bin" % (i, "n" * 120)), "wb") as g:
            g.write(data)
        f.write("%s;Output.Test.%d\n" % (hashlib.sha256(data).hexdigest(), i))
