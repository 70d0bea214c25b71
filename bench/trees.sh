# Trees of files that the benchmarks archive; sourced by them.

# 30000 files of 0-2048 bytes in three levels of directories, made in the
# current directory; every name has a '.', so grey + selects them all.
small_tree() {
    python3 - <<'EOF'
import os, random
rnd = random.Random(1)
for i in range(30000):
    d = "d%02d/e%02d/f%d" % (i % 30, (i // 30) % 25, (i // 750) % 4)
    os.makedirs(d, exist_ok=True)
    with open("%s/member%05d.dat" % (d, i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 2048)))
EOF
}
