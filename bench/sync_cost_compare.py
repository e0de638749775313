#!/usr/bin/python3
"""The whole `corvalen` process against plain tools, side by side in one run.

Runs the built program (the `sync`, `preview` and `scan` commands, each as its own process, as a
user starts it) and the plain tools on the same data and the same target, interleaved round by
round, and prints the median of every case with the ratios beside their goals:

  - a first sync of about 300 MB of WAV files (65 files), with the post-processing products
    present and absent, against a verified copy (cp, sync, then sha256sum of the sources and of
    the copies) and against cp -r + sync; on tmpfs (/dev/shm) and on an ext4 folder;
  - an unchanged re-sync and preview of the same files against a no-op rsync -a;
  - a first and an unchanged sync of 1,000 and 5,000 tiny tracks (tmpfs);
  - a first scan and an unchanged rescan of 3,000 and 10,000 files (tmpfs);
  - the peak memory (maximum resident set, /usr/bin/time) of every program run.

The device is emptied between runs, untimed. Caches cannot be dropped here: the verified copy
reads the copies back as the page cache holds them. A folder on /dev/shm is no device the program
accepts (it refuses device roots below /dev), so the tmpfs device folder is a bind mount of a
/dev/shm folder; that needs mount(8) and the right to mount.

Everything the script makes is removed at the end. It is no test: run it by hand, for instance
    bench/sync_cost_compare.py                 # build/corvalen, 7 rounds
    bench/sync_cost_compare.py --runs 1 --small  # a quick look at the script itself
"""
import argparse
import contextlib
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"
PRODUCTS_DIR = ".corvalen-postprocess"
MiB = 1 << 20

# ---- tools --------------------------------------------------------------------------------------


def missing_tools(binary):
    missing = []
    for tool, package in (("cp", "coreutils"), ("sync", "coreutils"), ("sha256sum", "coreutils"),
                          ("rsync", "rsync"), ("mount", "mount"), ("umount", "mount")):
        if shutil.which(tool) is None:
            missing.append(f"{tool} (apt-get install -y {package})")
    if not os.access(TIME, os.X_OK):
        missing.append(f"{TIME} (apt-get install -y time)")
    if not os.access(binary, os.X_OK):
        missing.append(f"{binary} (build it first: scripts/build)")
    return missing


# ---- data ---------------------------------------------------------------------------------------


def checked_builds(binary, before=None):
    """The builds to measure, [(label, absolute path)], the earlier one first; None after saying
    why they cannot be measured here (a tool missing, or no right to mount the tmpfs device folder)."""
    builds = [("after", os.path.abspath(binary))]
    if before:
        builds.insert(0, ("before", os.path.abspath(before)))
    for _, path in builds:
        missing = missing_tools(path)
        if missing:
            print("missing: " + ", ".join(missing), file=sys.stderr)
            return None
    if os.geteuid() != 0:
        print("the tmpfs device folder is a bind mount: run as root (or with the right to mount)", file=sys.stderr)
        return None
    return builds


def wav_header(data_bytes):
    # PCM, 2 channels, 44.1 kHz, 16 bits.
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" + struct.pack("<I", data_bytes))


def write_wavs(folder, count, data_bytes_of, stem):
    """`count` WAV files of distinct noise; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        n = data_bytes_of(i) // 4 * 4
        path = os.path.join(folder, f"Bench Artist - {stem} {i:05d}.wav")
        with open(path, "wb") as f:
            f.write(wav_header(n))
            f.write(os.urandom(n))
        paths.append(path)
    return paths


def big_sizes(i):
    # 65 files, 3.3 to 6.4 MB, about 315 MB in all.
    return int((3.3 + 3.1 * ((i * 37) % 65) / 64) * 1e6)


def empty_folder(folder):
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path)
        else:
            os.unlink(entry.path)


def remove_products(library):
    for here, dirs, _ in os.walk(library):
        if PRODUCTS_DIR in dirs:
            shutil.rmtree(os.path.join(here, PRODUCTS_DIR))
            dirs.remove(PRODUCTS_DIR)


# ---- running ------------------------------------------------------------------------------------


class Failure(Exception):
    pass


def timed(commands):
    """Runs the commands one after the other; wall seconds of all of them."""
    start = time.perf_counter()
    for cmd in commands:
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise Failure(f"{' '.join(cmd[:3])} ... failed: {r.stderr.decode(errors='replace')[-300:]}")
    return time.perf_counter() - start, None


class Program:
    """The built program with its own data folder (APPDATA) for one data set."""

    def __init__(self, binary, appdata, scratch):
        self.binary = binary
        self.appdata = appdata
        self.scratch = scratch
        self.env = dict(os.environ, APPDATA=appdata, CORVALEN_UPDATE_DISABLE="1", QT_QPA_PLATFORM="offscreen")
        self.env.pop("CORVALEN_TEST_SYSTEM_ROOT", None)

    def run(self, *args, expect=None):
        """Wall seconds and peak memory (KiB) of one command; its output must hold `expect`."""
        rss_file = os.path.join(self.scratch, "time.out")
        out_file = os.path.join(self.scratch, "program.out")
        with open(out_file, "wb") as out:
            start = time.perf_counter()
            r = subprocess.run([TIME, "-f", "%M", "-o", rss_file, self.binary, *args], env=self.env, stdout=out,
                               stderr=subprocess.STDOUT)
            seconds = time.perf_counter() - start
        with open(out_file, "rb") as f:
            text = f.read().decode(errors="replace")
        if r.returncode != 0 or (expect and not re.search(expect, text)):
            raise Failure(f"corvalen {' '.join(args)} (exit {r.returncode}):\n{text[-800:]}")
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        return seconds, rss, text

    def playlist_of_library(self, library, tracks):
        self.run("scan", library, expect="扫描完成")
        _, _, out = self.run("playlist", "create", "bench", expect=r"创建歌单 \[\d+\]")
        pid = re.search(r"创建歌单 \[(\d+)\]", out).group(1)
        _, _, out = self.run("playlist", "add", pid, "track", expect=r"现有 \d+ 首")
        n = int(re.search(r"现有 (\d+) 首", out).group(1))
        if n != tracks:
            raise Failure(f"the playlist holds {n} tracks, not {tracks}")
        return pid

    def sync(self, pid, device):
        s, rss, _ = self.run("sync", "--playlist", pid, "--device", device, "--yes", expect="ok=True")
        return s, rss

    def preview(self, pid, device):
        s, rss, _ = self.run("preview", "--playlist", pid, "--device", device, expect="预览动作")
        return s, rss


# ---- the cases ----------------------------------------------------------------------------------


class Case:
    def __init__(self, key, title, prepare, measure):
        self.key, self.title, self.prepare, self.measure = key, title, prepare, measure
        self.seconds, self.rss, self.error = [], [], None

    def once(self):
        if self.error:
            return
        try:
            if self.prepare:
                self.prepare()
            os.sync()
            seconds, rss = self.measure()
            self.seconds.append(seconds)
            if rss is not None:
                self.rss.append(rss)
        except Failure as e:
            self.error = str(e)
            print(f"  FAILED {self.title}: {e}", file=sys.stderr)

    def median(self):
        return statistics.median(self.seconds) if self.seconds else None

    def peak(self):
        return max(self.rss) if self.rss else None


def big_set(where, label, binary, scratch, small):
    """The WAV files of the first sync on one file system; its cases."""
    lib = os.path.join(where, "lib", "wav")
    count = 6 if small else 65
    sources = write_wavs(lib, count, (lambda i: 2 * MiB) if small else big_sizes, "track")
    prog = Program(binary, os.path.join(where, "appdata"), scratch)
    device = where.device
    prog.run("device", "add", device, expect="已添加自定义设备")
    pid = prog.playlist_of_library(os.path.dirname(lib), count)
    plain = os.path.join(where, "plain")
    rsync_target = os.path.join(where, "rsync")
    os.makedirs(rsync_target)
    subprocess.run(["rsync", "-a", *sources, rsync_target + "/"], check=True)

    def fresh_plain():
        shutil.rmtree(plain, ignore_errors=True)
        os.makedirs(plain)

    copies = [os.path.join(plain, os.path.basename(p)) for p in sources]

    def no_products():
        empty_folder(device)
        remove_products(lib)

    total = sum(os.path.getsize(p) for p in sources)
    tag = f"{label}"
    return total, [
        Case(f"verified:{tag}", f"verified copy (cp, sync, sha256sum both) [{tag}]", fresh_plain,
             lambda: timed([["cp", *sources, plain + "/"], ["sync"], ["sha256sum", *sources], ["sha256sum", *copies]])),
        Case(f"cpr:{tag}", f"cp -r + sync [{tag}]", fresh_plain, lambda: timed([["cp", "-r", *sources, plain + "/"],
                                                                                 ["sync"]])),
        Case(f"rsync:{tag}", f"no-op rsync -a [{tag}]", None,
             lambda: timed([["rsync", "-a", *sources, rsync_target + "/"]])),
        Case(f"first-absent:{tag}", f"corvalen first sync, products absent [{tag}]", no_products,
             lambda: prog.sync(pid, device)),
        Case(f"first-present:{tag}", f"corvalen first sync, products present [{tag}]", lambda: empty_folder(device),
             lambda: prog.sync(pid, device)),
        Case(f"resync:{tag}", f"corvalen unchanged re-sync [{tag}]", None, lambda: prog.sync(pid, device)),
        Case(f"preview:{tag}", f"corvalen unchanged preview [{tag}]", None, lambda: prog.preview(pid, device)),
    ]


def tiny_set(where, n, role, binary, scratch):
    lib = os.path.join(where, f"tiny{n}", "lib", "wav")
    write_wavs(lib, n, lambda i: 4096, "track")
    prog = Program(binary, os.path.join(where, f"tiny{n}", "appdata"), scratch)
    device = os.path.join(where.device, f"tiny{n}")
    os.makedirs(device)
    prog.run("device", "add", device, expect="已添加自定义设备")
    pid = prog.playlist_of_library(os.path.dirname(lib), n)

    def no_products():
        empty_folder(device)
        remove_products(lib)

    return [
        Case(f"tiny-absent:{role}", f"corvalen first sync, {n} tiny tracks, products absent [tmpfs]", no_products,
             lambda: prog.sync(pid, device)),
        Case(f"tiny-first:{role}", f"corvalen first sync, {n} tiny tracks, products present [tmpfs]",
             lambda: empty_folder(device), lambda: prog.sync(pid, device)),
        Case(f"tiny-resync:{role}", f"corvalen unchanged re-sync, {n} tiny tracks [tmpfs]", None,
             lambda: prog.sync(pid, device)),
    ]


def scan_set(where, n, role, binary, scratch):
    lib = os.path.join(where, f"scan{n}", "lib")
    # Spread over folders of 500, as a library is.
    for start in range(0, n, 500):
        write_wavs(os.path.join(lib, f"album {start // 500:03d}"), min(500, n - start), lambda i: 16384, "track")
    appdata = os.path.join(where, f"scan{n}", "appdata")
    prog = Program(binary, appdata, scratch)
    return [
        Case(f"scan:{role}", f"corvalen first scan, {n} files [tmpfs]", lambda: shutil.rmtree(appdata, ignore_errors=True),
             lambda: prog.run("scan", lib, expect=f"扫描完成: {n} 首")[:2]),
        Case(f"rescan:{role}", f"corvalen unchanged rescan, {n} files [tmpfs]", None,
             lambda: prog.run("scan", lib, expect=f"扫描完成: {n} 首")[:2]),
    ]


class Place(str):
    """A folder for one file system, and the device folder the program accepts there."""
    device = ""


# ---- the report ---------------------------------------------------------------------------------


def fmt_s(v):
    return "-" if v is None else f"{v:8.3f}"


def report(cases, sizes, counts, load_before, load_after, runs, binary):
    by = {c.key: c for c in cases}
    print()
    print(f"corvalen: {binary}")
    print(f"rounds: {runs} (medians); load average before {load_before}, after {load_after} "
          f"(a shared machine: other builds and tests run beside this)")
    for label, total in sizes.items():
        print(f"first-sync data [{label}]: {total / 1e6:.1f} MB")
    print()
    print(f"{'case':<66} {'median s':>8} {'min':>8} {'max':>8} {'peak MB':>8}")
    for c in cases:
        if c.error:
            print(f"{c.title:<66} FAILED: {c.error.splitlines()[0][:60]}")
            continue
        peak = c.peak()
        print(f"{c.title:<66} {fmt_s(c.median())} {fmt_s(min(c.seconds) if c.seconds else None)} "
              f"{fmt_s(max(c.seconds) if c.seconds else None)} {'-' if peak is None else f'{peak / 1024:8.1f}':>8}")

    def ratio(a, b):
        ca, cb = by.get(a), by.get(b)
        if not ca or not cb or ca.median() is None or not cb.median():
            return None
        return ca.median() / cb.median()

    print()
    print(f"{'ratio':<66} {'value':>8} {'goal':>8}  verdict")

    def line(text, value, goal=None, unit="x", about=False):
        if value is None:
            print(f"{text:<66} {'-':>8}")
            return
        verdict = "" if goal is None else ("met" if value <= goal else "NOT met")
        if about and goal is not None and goal < value <= goal * 1.25:
            verdict = "above it, within 25%"
        g = "" if goal is None else f"{'~' if about else '<='} {goal:g}{unit}"
        print(f"{text:<66} {value:7.2f}{unit} {g:>8}  {verdict}")

    for fs in sizes:
        line(f"first sync, products present / verified copy [{fs}]", ratio(f"first-present:{fs}", f"verified:{fs}"),
             1.0)
        line(f"first sync, products absent / verified copy [{fs}]", ratio(f"first-absent:{fs}", f"verified:{fs}"))
        line(f"first sync, products present / cp -r + sync [{fs}]", ratio(f"first-present:{fs}", f"cpr:{fs}"))
        line(f"unchanged re-sync / no-op rsync -a [{fs}]", ratio(f"resync:{fs}", f"rsync:{fs}"), 2.0)
        line(f"unchanged preview / no-op rsync -a [{fs}]", ratio(f"preview:{fs}", f"rsync:{fs}"))
    tiny, scans = counts["tiny"], counts["scan"]
    line(f"first sync {tiny[1]:,} / {tiny[0]:,} tiny tracks, products present",
         ratio("tiny-first:many", "tiny-first:few"), 5.5 * tiny[1] / tiny[0] / 5)
    line(f"first sync {tiny[1]:,} / {tiny[0]:,} tiny tracks, products absent",
         ratio("tiny-absent:many", "tiny-absent:few"))
    line(f"unchanged re-sync {tiny[1]:,} / {tiny[0]:,} tiny tracks", ratio("tiny-resync:many", "tiny-resync:few"))
    line(f"unchanged rescan / first scan, {scans[1]:,} files", ratio("rescan:many", "scan:many"), 0.15)
    line(f"unchanged rescan / first scan, {scans[0]:,} files", ratio("rescan:few", "scan:few"))
    a, b = by.get("tiny-first:few"), by.get("tiny-first:many")
    if a and b and a.peak() and b.peak():
        line(f"peak memory per track ({tiny[1]:,} against {tiny[0]:,} tiny tracks)",
             (b.peak() - a.peak()) / (tiny[1] - tiny[0]), 4.0, " KB", about=True)
    a, b = by.get("scan:few"), by.get("scan:many")
    if a and b and a.peak() and b.peak():
        line(f"peak memory per file of a first scan ({scans[1]:,} against {scans[0]:,})",
             (b.peak() - a.peak()) / (scans[1] - scans[0]), None, " KB")


# ---- main ---------------------------------------------------------------------------------------


def bind_device_folder(shm_base, mount_point):
    """Makes the tmpfs device folder and bind-mounts it at mount_point (a folder on the disk), so
    that the program sees a device of its own mount; False, with the reason said, when it cannot."""
    os.makedirs(os.path.join(shm_base, "device"))
    os.makedirs(mount_point)
    r = subprocess.run(["mount", "--bind", os.path.join(shm_base, "device"), mount_point], stderr=subprocess.PIPE)
    if r.returncode != 0:
        print(f"cannot bind-mount the tmpfs device folder: {r.stderr.decode(errors='replace')}", file=sys.stderr)
        return False
    return True


@contextlib.contextmanager
def bench_folders(prefix, disk_dir, tmpfs_dir):
    """The folders of one measuring run, removed again at its end: (a folder on the disk, its
    scratch folder, the tmpfs device folder bind-mounted at <disk folder>/tmpfs-device, the tmpfs
    folder); None when the bind mount fails (its reason said)."""
    base = tempfile.mkdtemp(prefix=prefix, dir=disk_dir)
    shm_base = tempfile.mkdtemp(prefix=prefix, dir=tmpfs_dir)
    mount_point = os.path.join(base, "tmpfs-device")
    mounted = False
    try:
        scratch = os.path.join(base, "scratch")
        os.makedirs(scratch)
        mounted = bind_device_folder(shm_base, mount_point)
        yield (base, scratch, mount_point, shm_base) if mounted else None
    finally:
        clean_up(mount_point if mounted else None, shm_base, base)


def clean_up(mount_point, *folders):
    """Unmounts the tmpfs device folder (when mounted) and removes everything the script made."""
    if mount_point:
        subprocess.run(["umount", mount_point])
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "build", "corvalen"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--ext4-dir", default="/work", help="a folder on ext4 for the ext4 cases and the mount point")
    ap.add_argument("--tmpfs-dir", default="/dev/shm")
    ap.add_argument("--small", action="store_true", help="small data sets, to try the script itself")
    ap.add_argument("--only", choices=["big", "tiny", "scan"], action="append", help="run only these groups")
    args = ap.parse_args()
    if not checked_builds(args.binary):
        return 2
    binary = os.path.abspath(args.binary)
    groups = set(args.only or ["big", "tiny", "scan"])

    with bench_folders("corvalen-sync-cost-", args.ext4_dir, args.tmpfs_dir) as folders:
        if not folders:
            return 2
        ext4_base, scratch, mount_point, shm_base = folders
        shm = Place(os.path.join(shm_base, "data"))
        shm.device = mount_point
        ext4 = Place(os.path.join(ext4_base, "data"))
        ext4.device = os.path.join(ext4_base, "device")
        os.makedirs(ext4.device)

        print("making the data ...", file=sys.stderr)
        cases, sizes = [], {}
        counts = {"tiny": (100, 500) if args.small else (1000, 5000),
                  "scan": (300, 1000) if args.small else (3000, 10000)}
        if "big" in groups:
            for place, label in ((shm, "tmpfs"), (ext4, "ext4")):
                sub = Place(os.path.join(place, "big"))
                sub.device = os.path.join(place.device, "big")
                os.makedirs(sub.device)
                total, more = big_set(sub, label, binary, scratch, args.small)
                sizes[label] = total
                cases += more
        if "tiny" in groups:
            for n, role in zip(counts["tiny"], ("few", "many")):
                cases += tiny_set(shm, n, role, binary, scratch)
        if "scan" in groups:
            for n, role in zip(counts["scan"], ("few", "many")):
                cases += scan_set(shm, n, role, binary, scratch)

        # One warm-up sync per data set makes the products that the "present" cases find, and
        # checks that every run works before anything is timed.
        print("warming up ...", file=sys.stderr)
        for c in cases:
            if c.key.startswith(("first-absent:", "tiny-absent:")):
                c.once()
                c.seconds.clear()
                c.rss.clear()

        load_before = " ".join(f"{x:.2f}" for x in os.getloadavg())
        for run in range(args.runs):
            print(f"round {run + 1}/{args.runs} ...", file=sys.stderr)
            for c in cases:
                c.once()
        load_after = " ".join(f"{x:.2f}" for x in os.getloadavg())
        report(cases, sizes, counts, load_before, load_after, args.runs, binary)
        return 0 if not any(c.error for c in cases) else 1


if __name__ == "__main__":
    sys.exit(main())
