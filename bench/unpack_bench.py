#!/usr/bin/env python3
"""Unpack benchmark: packs a tree of a given size (a few large files and a few thousand small ones)
with ostrel-pack and times `ostrel-install --unpack` against `tar xf` of an uncompressed tar of the
same tree, reporting the time ratio and the peak resident memory of each.

usage: bench/unpack_bench.py [--size MiB] [--runs N] [--build DIR] [--keep]
BENCH_SMOKE=1 in the environment: 1 MiB once, to show it runs."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ARGUMENTS = ["--unpack", "--account", "bench", "--key", "bench", "--engine", "mariadb", "--hostname", "bench"]
PACKAGE = "vorn64mariadb-win11.json"


def make_tree(root, size_mib):
    large_total = size_mib * 3 // 4 * 1024 * 1024
    small_total = size_mib * 1024 * 1024 - large_total
    small_size = 16 * 1024
    small_count = small_total // small_size
    block = os.urandom(1024 * 1024)
    os.makedirs(os.path.join(root, "bin"))
    for index in range(4):
        with open(os.path.join(root, "bin", "large%d.dat" % index), "wb") as out:
            for _ in range(large_total // 4 // len(block)):
                out.write(block)
    for index in range(small_count):
        directory = os.path.join(root, "share", "d%03d" % (index // 64))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%05d.txt" % index), "wb") as out:
            start = (index * 4099) % (len(block) - small_size)
            out.write(block[start:start + small_size])
    return small_count + 4


def timed(command, cwd, environment=None):
    """Wall time and peak RSS (KiB). The RSS comes from GNU time: a child forked from this Python
    process would report Python's own size as its peak."""
    report = os.path.join(cwd, "..", "rss.txt")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, cwd=cwd, env=environment,
                          stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    with open(report) as rss:
        return elapsed, int(rss.read().split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=256, help="tree size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    if os.environ.get("BENCH_SMOKE"):
        options.size, options.runs = 1, 1
    subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "install-dependencies"),
                    "time"], check=True)
    install = os.path.abspath(os.path.join(options.build, "ostrel-install"))
    pack = os.path.abspath(os.path.join(options.build, "ostrel-pack"))
    top = tempfile.mkdtemp(prefix="ostrel-bench-", dir=os.path.abspath(options.build))
    try:
        source = os.path.join(top, "source")
        os.mkdir(source)
        count = make_tree(source, options.size)
        subprocess.run(["tar", "-c", "-f", os.path.join(top, "tree.tar"), "-C", source, "bin", "share"], check=True)
        subprocess.run(["tar", "-c", "-I", "gzip -1", "-f", os.path.join(top, "tree.tar.gz"), "-C", source,
                        "bin", "share"], check=True)
        work = os.path.join(top, "work")
        os.mkdir(work)
        start = time.perf_counter()
        subprocess.run([pack, "../tree.tar.gz", PACKAGE], cwd=work, check=True, stdout=subprocess.DEVNULL)
        packing = time.perf_counter() - start
        package_size = os.path.getsize(os.path.join(work, PACKAGE))
        environment = dict(os.environ, OSTREL_REGISTRY_ROOT=os.path.join(top, "registry"),
                           OSTREL_INSTALL_CONFIG=os.path.join(top, "install.conf"))
        with open(environment["OSTREL_INSTALL_CONFIG"], "w"):  # empty: the defaults
            pass
        unpack_times, unpack_rss, tar_times, tar_rss = [], [], [], []
        for _ in range(options.runs):
            shutil.rmtree(os.path.join(work, "wvorn64"), ignore_errors=True)
            seconds, rss = timed([install] + ARGUMENTS, work, environment)
            unpack_times.append(seconds)
            unpack_rss.append(rss)
            target = os.path.join(top, "tar-target")
            shutil.rmtree(target, ignore_errors=True)
            os.mkdir(target)
            seconds, rss = timed(["tar", "x", "-f", os.path.join(top, "tree.tar")], target)
            tar_times.append(seconds)
            tar_rss.append(rss)
        unpack = sorted(unpack_times)[len(unpack_times) // 2]
        tar = sorted(tar_times)[len(tar_times) // 2]
        print("tree: %d MiB in %d files; package %.0f MiB, packed in %.2f s" %
              (options.size, count, package_size / 1048576, packing))
        print("ostrel-install --unpack: median %.3f s (runs %s), peak RSS %.1f MiB" %
              (unpack, " ".join("%.3f" % t for t in unpack_times), max(unpack_rss) / 1024))
        print("tar xf:                  median %.3f s (runs %s), peak RSS %.1f MiB" %
              (tar, " ".join("%.3f" % t for t in tar_times), max(tar_rss) / 1024))
        print("time ratio unpack / tar: %.2f" % (unpack / tar))
    finally:
        if not options.keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
