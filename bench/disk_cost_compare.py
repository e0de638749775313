#!/usr/bin/python3
"""The costs a user waits for at the sizes real libraries have, before and after, beside the plain tools.

Runs two builds of `corvalen` (the one to judge and, with --before, an earlier one, each with a data
folder of its own on the same files) and the plain tools on the same data, interleaved round by
round, and prints the median of every case with the ratios beside their goals:

  - a first-ever sync of 2,000 small tracks (no post-processing products yet; library on the
    machine's disk, device on tmpfs) against `rsync -a` of the same files into an empty folder;
  - an unchanged re-sync of 20,000 small tracks in 200 music folders (their products and records
    made by an earlier sync of the same build) against a no-op `rsync -a` of the library;
  - `playlist add` of 2,000 and of 20,000 track ids into an empty playlist (a library of 20,000);
  - an unchanged rescan of 20,000 files against `find -printf` of size, mtime, ctime and inode;
  - a first scan of 50,000 small songs against `find | xargs sha256sum` (one process at a time);
  - with products present, a first sync of about 300 MB of WAV files against a verified copy
    (cp, sync, sha256sum of both sides), and an unchanged re-sync against a no-op `rsync -a`;
  - how quick the disk's flush is: a loop of 200 small writes, each followed by fsync.

Everything lives below --disk-dir (the machine's disk) except the device folders, which are a bind
mount of a /dev/shm folder (a folder below /dev is no device the program accepts); that needs
mount(8) and the right to mount. Everything the script makes is removed at the end. It is no
test: run it by hand, for instance
    bench/disk_cost_compare.py --before /tmp/main-build/corvalen       # 3 rounds
    bench/disk_cost_compare.py --runs 1 --small                         # a quick look at the script
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_cost_compare import (MiB, Failure, Program, bench_folders, big_sizes, checked_builds,  # noqa: E402
                               empty_folder, remove_products, timed, write_wavs)


def flush_ms(folder, count=200):
    """Milliseconds per small write followed by fsync, over `count` writes in one file."""
    path = os.path.join(folder, "fsync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        start = time.perf_counter()
        for i in range(count):
            os.pwrite(fd, b"x" * 512, i * 512)
            os.fsync(fd)
        return (time.perf_counter() - start) * 1000 / count
    finally:
        os.close(fd)
        os.unlink(path)


def shell(script):
    return timed([["sh", "-c", script]])


class Row:
    """One figure: the plain tool and each build, with their medians."""

    def __init__(self, key, title, goal=None, divisor=None):
        self.key, self.title, self.goal, self.divisor = key, title, goal, divisor
        self.seconds = {}  # who -> [seconds]
        self.errors = {}

    def run(self, who, prepare, measure):
        if who in self.errors:
            return
        try:
            if prepare:
                prepare()
            os.sync()
            s = measure()
            self.seconds.setdefault(who, []).append(s[0] if isinstance(s, tuple) else s)
        except Failure as e:
            self.errors[who] = str(e)
            print(f"  FAILED {self.title} [{who}]: {e}", file=sys.stderr)

    def median(self, who):
        v = self.seconds.get(who)
        return statistics.median(v) if v else None


class Build:
    def __init__(self, name, binary, base, scratch):
        self.name, self.binary, self.base, self.scratch = name, binary, base, scratch

    def program(self, tag):
        return Program(self.binary, os.path.join(self.base, f"appdata-{self.name}-{tag}"), self.scratch)

    def device_and_playlist(self, tag, mount_point, library, tracks):
        """A program with a device folder of its own below the mount point and a playlist of the library."""
        prog = self.program(tag)
        device = os.path.join(mount_point, f"{tag}-{self.name}")
        os.makedirs(device)
        prog.run("device", "add", device, expect="已添加自定义设备")
        return prog, prog.playlist_of_library(library, tracks), device


def playlist(prog, name):
    _, _, out = prog.run("playlist", "create", name, expect=r"创建歌单 \[\d+\]")
    return re.search(r"创建歌单 \[(\d+)\]", out).group(1)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "build", "corvalen"))
    ap.add_argument("--before", help="an earlier build of corvalen, measured beside --binary")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--disk-dir", default="/work", help="a folder on the machine's disk")
    ap.add_argument("--tmpfs-dir", default="/dev/shm")
    ap.add_argument("--small", action="store_true", help="small data sets, to try the script itself")
    ap.add_argument("--only", choices=["sync", "add", "rescan", "scan", "big"], action="append")
    args = ap.parse_args()
    builds_given = checked_builds(args.binary, args.before)
    if not builds_given:
        return 2
    groups = set(args.only or ["sync", "add", "rescan", "scan", "big"])
    n_sync, n_many, n_add, n_rescan, n_scan, n_big = (200, 2000, (200, 2000), 2000, 5000, 6) if args.small else (
        2000, 20000, (2000, 20000), 20000, 50000, 65)

    with bench_folders("corvalen-disk-cost-", args.disk_dir, args.tmpfs_dir) as folders:
        if not folders:
            return 2
        base, scratch, mount_point, shm_base = folders
        builds = [Build(name, binary, base, scratch) for name, binary in builds_given]
        flush_before = flush_ms(base)
        print("making the data ...", file=sys.stderr)
        rows = []  # (Row, [(who, prepare, measure)])

        if "sync" in groups:
            lib = os.path.join(base, "sync", "lib", "wav")
            sources = write_wavs(lib, n_sync, lambda i: 4000, "track")
            plain = os.path.join(mount_point, "rsync-first")
            row = Row("first-sync", f"first-ever sync, {n_sync:,} small tracks (library on disk, device tmpfs)", 2.0)
            steps = [("plain", lambda plain=plain: (shutil.rmtree(plain, ignore_errors=True), os.makedirs(plain)),
                      lambda plain=plain, sources=sources: timed([["rsync", "-a", *sources, plain + "/"]]))]
            for b in builds:
                prog, pid, device = b.device_and_playlist("sync", mount_point, os.path.dirname(lib), n_sync)

                def first(device=device, lib=lib):
                    empty_folder(device)
                    remove_products(lib)
                steps.append((b.name, first, lambda prog=prog, pid=pid, device=device: prog.sync(pid, device)))
            rows.append((row, steps))

            # Every build has a library of its own here: the products and their records stay between runs.
            row = Row("resync-many", f"unchanged re-sync, {n_many:,} tracks in {n_many // 100:,} folders (disk, tmpfs)")
            steps = []
            for b in builds:
                many = os.path.join(base, "sync-many", b.name)
                for start in range(0, n_many, 100):
                    write_wavs(os.path.join(many, f"album {start // 100:03d}"), 100, lambda i: 1000, f"track{start}")
                prog, pid, device = b.device_and_playlist("many", mount_point, many, n_many)
                prog.sync(pid, device)  # makes the products and copies the tracks
                if not steps:
                    plain = os.path.join(mount_point, "rsync-many")
                    subprocess.run(["rsync", "-a", many + "/", plain + "/"], check=True)
                    steps.append(("plain", None,
                                  lambda many=many, plain=plain: timed([["rsync", "-a", many + "/", plain + "/"]])))
                steps.append((b.name, None, lambda prog=prog, pid=pid, device=device: prog.sync(pid, device)))
            rows.append((row, steps))

        if "add" in groups or "rescan" in groups:
            lib = os.path.join(base, "lib20k")
            for start in range(0, n_rescan, 500):
                write_wavs(os.path.join(lib, f"album {start // 500:03d}"), min(500, n_rescan - start),
                           lambda i: 4000, f"song{start}")
            if "rescan" in groups:
                row = Row("rescan", f"unchanged rescan, {n_rescan:,} files (disk)", 4.0)
                steps = [("plain", None,
                          lambda lib=lib: shell(f"find '{lib}' -type f -printf '%s %T@ %C@ %i\\n' > /dev/null"))]
            for b in builds:
                prog = b.program("lib20k")
                prog.run("scan", lib, expect=f"扫描完成: {n_rescan} 首")
                if "rescan" in groups:
                    steps.append((b.name, None,
                                  lambda prog=prog, lib=lib: prog.run("scan", lib, expect=f"扫描完成: {n_rescan} 首")[:2]))
                b.lib20k = prog
            if "rescan" in groups:
                rows.append((row, steps))
            if "add" in groups:
                few = Row("add-few", f"playlist add, {n_add[0]:,} ids")
                many = Row("add-many", f"playlist add, {n_add[1]:,} ids", 12.0, "add-few")
                for row, n in ((few, n_add[0]), (many, n_add[1])):
                    steps = []
                    for b in builds:
                        ids = [str(i) for i in range(1, n + 1)]
                        made = {"round": 0}

                        def fresh(b=b, n=n, made=made):
                            made["round"] += 1
                            made["pid"] = playlist(b.lib20k, f"add {n} {made['round']}")

                        steps.append((b.name, fresh, lambda b=b, ids=ids, made=made, n=n: b.lib20k.run(
                            "playlist", "add", made["pid"], *ids, expect=f"现有 {n} 首")[:2]))
                    rows.append((row, steps))

        if "scan" in groups:
            lib = os.path.join(base, "lib50k")
            for start in range(0, n_scan, 500):
                write_wavs(os.path.join(lib, f"album {start // 500:03d}"), min(500, n_scan - start),
                           lambda i: 4000, f"song{start}")
            row = Row("scan", f"first scan, {n_scan:,} small songs (disk)", 1.2)
            steps = [("plain", None,
                      lambda lib=lib: shell(f"find '{lib}' -type f -print0 | xargs -0 sha256sum > /dev/null"))]
            for b in builds:
                appdata = os.path.join(base, f"appdata-{b.name}-scan")
                prog = Program(b.binary, appdata, scratch)
                steps.append((b.name, lambda appdata=appdata: shutil.rmtree(appdata, ignore_errors=True),
                              lambda prog=prog, lib=lib: prog.run("scan", lib, expect=f"扫描完成: {n_scan} 首")[:2]))
            rows.append((row, steps))

        if "big" in groups:
            lib = os.path.join(base, "big", "lib", "wav")
            sources = write_wavs(lib, n_big, (lambda i: 2 * MiB) if args.small else big_sizes, "track")
            plain = os.path.join(mount_point, "verified")
            copies = [os.path.join(plain, os.path.basename(p)) for p in sources]
            rsync_target = os.path.join(mount_point, "rsync-big")
            os.makedirs(rsync_target)
            subprocess.run(["rsync", "-a", *sources, rsync_target + "/"], check=True)
            present = Row("present", "first sync, products present, ~300 MB (device tmpfs)", 1.0)
            resync = Row("resync", "unchanged re-sync, ~300 MB", 2.0)
            p_steps = [("plain", lambda: (shutil.rmtree(plain, ignore_errors=True), os.makedirs(plain)),
                        lambda: timed([["cp", *sources, plain + "/"], ["sync"], ["sha256sum", *sources],
                                       ["sha256sum", *copies]]))]
            r_steps = [("plain", None, lambda: timed([["rsync", "-a", *sources, rsync_target + "/"]]))]
            for b in builds:
                prog, pid, device = b.device_and_playlist("big", mount_point, os.path.dirname(lib), n_big)
                prog.sync(pid, device)  # makes the products the "present" case finds
                p_steps.append((b.name, lambda device=device: empty_folder(device),
                                lambda prog=prog, pid=pid, device=device: prog.sync(pid, device)))
                r_steps.append((b.name, None, lambda prog=prog, pid=pid, device=device: prog.sync(pid, device)))
            rows += [(present, p_steps), (resync, r_steps)]

        load_before = " ".join(f"{x:.2f}" for x in os.getloadavg())
        for run in range(args.runs):
            print(f"round {run + 1}/{args.runs} ...", file=sys.stderr)
            for row, steps in rows:
                for who, prepare, measure in steps:
                    row.run(who, prepare, measure)
        load_after = " ".join(f"{x:.2f}" for x in os.getloadavg())
        flush_after = flush_ms(base)

        names = [b.name for b in builds]
        print()
        print(f"builds: " + ", ".join(f"{b.name} = {b.binary}" for b in builds))
        print(f"rounds: {args.runs} (medians); load average before {load_before}, after {load_after} "
              f"(a shared machine: other builds and tests run beside this)")
        print(f"disk: {base}; flush of a small write (200 writes, each fsync'd): {flush_before:.2f} ms before, "
              f"{flush_after:.2f} ms after the rounds")
        print()
        head = f"{'case':<72} {'plain s':>8}" + "".join(f" {n + ' s':>9}" for n in names)
        head += "".join(f" {n + ' x':>9}" for n in names) + f" {'goal':>7}"
        print(head)
        by = {row.key: row for row, _ in rows}
        for row, _ in rows:
            base_row = by.get(row.divisor) if row.divisor else row
            ref = "plain" if not row.divisor else None
            cells = f"{row.title:<72} "
            cells += f"{row.median('plain'):8.3f}" if row.median("plain") is not None else f"{'-':>8}"
            for n in names:
                m = row.median(n)
                cells += f" {m:9.3f}" if m is not None else f" {'FAILED' if n in row.errors else '-':>9}"
            for n in names:
                m = row.median(n)
                d = base_row.median(ref or n) if base_row else None
                cells += f" {m / d:8.2f}x" if m is not None and d else f" {'-':>9}"
            cells += f" {'<= ' + format(row.goal, 'g') + 'x' if row.goal else '':>7}"
            if row.divisor:
                cells += f"   (÷ {base_row.title})"
            print(cells)
        return 0 if not any(row.errors for row, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
