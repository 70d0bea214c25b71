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

# The same 30000 files, all in one directory "flat".
small_flat() {
    python3 - <<'EOF'
import os, random
rnd = random.Random(1)
os.makedirs("flat", exist_ok=True)
for i in range(30000):
    with open("flat/member%05d.dat" % i, "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 2048)))
EOF
}

# About 1 GiB in 20000 files of mixed sizes (most small, some of a few MiB,
# a few of tens of MiB), made in the current directory: text-like bytes cut
# from one pool of words, so that they compress about as source trees do,
# and one file in ten of random bytes.
mixed_gib_tree() {
    python3 - <<'EOF2'
import os, random
rnd = random.Random(3)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(rnd.randint(2, 12))) for _ in range(5000)]
pool = bytearray()
while len(pool) < 64 << 20:
    line = b" ".join(rnd.choice(words) for _ in range(rnd.randint(1, 14)))
    pool += b"    " * rnd.randint(0, 3) + line + b";\n"
pool = bytes(pool)
noise = rnd.randbytes(8 << 20)
total, i = 0, 0
while total < 1 << 30 and i < 30000:
    r = rnd.random()
    size = rnd.randint(0, 16384) if r < 0.85 else rnd.randint(16384, 4 << 20) if r < 0.995 else rnd.randint(8 << 20, 40 << 20)
    src = noise if rnd.random() < 0.1 else pool
    d = "t%02d/u%02d" % (i % 40, (i // 40) % 30)
    os.makedirs(d, exist_ok=True)
    with open("%s/file%05d.%s" % (d, i, rnd.choice(["c", "h", "txt", "dat"])), "wb") as f:
        left = size
        while left:
            n = min(left, len(src) // 2)
            at = rnd.randrange(len(src) - n + 1)
            f.write(src[at:at + n])
            left -= n
    total += size
    i += 1
EOF2
}

# The 1 GiB tar of mixed_gib_tree, made once in $cache/mixed.tar.
mixed_tar() {
    [ -s "$cache/mixed.tar" ] && return
    local work
    work=$(mktemp -d "$cache/work.XXXXXX")
    echo "making $cache/mixed.tar ..." >&2
    (cd "$work" && mixed_gib_tree && tar --format=gnu --sort=name --owner=0 --group=0 -cf "$cache/mixed.tar.tmp" *)
    mv "$cache/mixed.tar.tmp" "$cache/mixed.tar"
    rm -rf "$work"
}

# $cache/mixed.tar.SUFFIX, made once by a command that reads the tar on stdin.
make_compressed() {  # suffix, command...
    [ -s "$cache/mixed.tar.$1" ] && return
    echo "making $cache/mixed.tar.$1 ..." >&2
    "${@:2}" < "$cache/mixed.tar" > "$cache/mixed.tar.$1.tmp"
    mv "$cache/mixed.tar.$1.tmp" "$cache/mixed.tar.$1"
}
