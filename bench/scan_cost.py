#!/usr/bin/python3
"""What a first scan of small songs costs per file, in figures that do not follow the machine's load.

Makes a library of small WAV files (4 KB, 500 to a folder) below --disk-dir, then for each build
given (and for `find | xargs sha256sum` of the same files):
  - the CPU time (user + system) of a first scan, the median of --runs, as the kernel counts it;
  - with --rescan, the same of an unchanged rescan, beside `find -printf` of size, mtime, ctime
    and inode (a stat walk of the same files);
  - with --copied, a rescan of the same files copied (`cp -a`) to another drive mounted where the
    first one was, beside a first scan of such a drive: each run mounts a new tmpfs at one folder
    and copies the files onto it (needs root);
  - with --strace, the system calls of one first scan per file, by call (`strace -f -c`).
Wall time is printed too, but on a shared machine it follows the load; the CPU time and the calls
are the figures to compare. Everything the script makes is removed at the end. It is no test: run
it by hand, for instance
    bench/scan_cost.py --before /tmp/main-build/corvalen --strace
    bench/scan_cost.py --before /tmp/main-build/corvalen --rescan --files 20000
    bench/scan_cost.py --before /tmp/main-build/corvalen --copied --files 20000
    bench/scan_cost.py --files 2000 --runs 1
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_cost_compare import write_wavs  # noqa: E402


def cpu_of(cmd, env=None, expect=None, check=True):
    """(wall seconds, user + system seconds) of one command and the processes it waited for, from
    the kernel's account of the child (to the microsecond; /usr/bin/time rounds to 10 ms). With
    `check` false its exit code and output are not judged."""
    with tempfile.TemporaryFile() as out_file:
        start = time.perf_counter()
        child = subprocess.Popen(cmd, env=env, stdout=out_file, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out_file.seek(0)
        out = out_file.read().decode(errors="replace")
    if check and (child.returncode != 0 or (expect and expect not in out)):
        raise SystemExit(f"{' '.join(cmd[:3])} ... failed:\n{out[-800:]}")
    return wall, usage.ru_utime + usage.ru_stime


def syscalls_of(cmd, env, scratch):
    """Calls by name of one run under `strace -f -c`."""
    summary = os.path.join(scratch, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", summary, *cmd], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    calls = {}
    with open(summary) as f:
        for line in f:
            cells = line.split()
            if len(cells) >= 5 and cells[0][0].isdigit() and cells[-1] != "total":
                calls[cells[-1]] = int(cells[3])
    return calls


def copied(args, base, lib, builds, expect, measure):
    """A first scan of a drive, and a rescan of the same files copied to a new drive mounted where
    the drive they were scanned on was: each run mounts a new tmpfs at one folder and copies the
    files onto it with `cp -a` (the same bytes and times, other inodes)."""
    drive = os.path.join(base, "drive")
    os.makedirs(drive)
    mounted = [False]

    def new_drive():
        if mounted[0]:
            subprocess.run(["umount", drive], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", drive], check=True)
        mounted[0] = True
        subprocess.run(["cp", "-a", lib + "/.", drive], check=True)

    try:
        cases = [("plain", ["sh", "-c", f"find '{drive}' -type f -print0 | xargs -0 sha256sum > /dev/null"], None,
                  None)]
        for name, binary in builds:
            appdata = os.path.join(base, f"appdata-drive-{name}")
            env = dict(os.environ, APPDATA=appdata, CORVALEN_UPDATE_DISABLE="1", QT_QPA_PLATFORM="offscreen")
            cases.append((name, [binary, "scan", drive], env, appdata))

        def first(appdata):
            shutil.rmtree(appdata, ignore_errors=True)
            new_drive()

        print()
        measure("first scan of a drive", cases, first)
        # The library of a first scan of one drive, kept, and restored before each run.
        new_drive()
        for name, cmd, env, appdata in cases[1:]:
            shutil.rmtree(appdata, ignore_errors=True)
            cpu_of(cmd, env, expect)
            shutil.rmtree(appdata + ".kept", ignore_errors=True)
            shutil.copytree(appdata, appdata + ".kept")

        def again(appdata):
            shutil.rmtree(appdata, ignore_errors=True)
            shutil.copytree(appdata + ".kept", appdata)
            new_drive()

        print()
        measure("rescan of a copied drive", cases, again, judged=lambda name: name != "before")
    finally:
        if mounted[0]:
            subprocess.run(["umount", drive])


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "build", "corvalen"))
    ap.add_argument("--before", help="an earlier build of corvalen, measured beside --binary")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rescan", action="store_true", help="also measure an unchanged rescan")
    ap.add_argument("--copied", action="store_true",
                    help="also measure a rescan of the files copied to another drive (needs root)")
    ap.add_argument("--strace", action="store_true", help="also count the system calls (needs strace)")
    ap.add_argument("--disk-dir", default="/var/tmp", help="a folder on the machine's disk")
    args = ap.parse_args()
    if args.strace and shutil.which("strace") is None:
        print("strace is missing (apt-get install -y strace)", file=sys.stderr)
        return 2
    builds = [("after", os.path.abspath(args.binary))]
    if args.before:
        builds.insert(0, ("before", os.path.abspath(args.before)))
    base = tempfile.mkdtemp(prefix="corvalen-scan-cost-", dir=args.disk_dir)
    try:
        lib = os.path.join(base, "lib")
        for start in range(0, args.files, 500):
            write_wavs(os.path.join(lib, f"album {start // 500:03d}"), min(500, args.files - start), lambda i: 4000,
                       f"song{start}")
        plain = ["sh", "-c", f"find '{lib}' -type f -print0 | xargs -0 sha256sum > /dev/null"]
        cases = [("plain", plain, None, None)]
        for name, binary in builds:
            appdata = os.path.join(base, f"appdata-{name}")
            env = dict(os.environ, APPDATA=appdata, CORVALEN_UPDATE_DISABLE="1", QT_QPA_PLATFORM="offscreen")
            cases.append((name, [binary, "scan", lib], env, appdata))
        expect = f"扫描完成: {args.files} 首"

        def measure(title, cases, first, judged=lambda name: True):
            """Runs the cases interleaved, `first` before each build's run, and prints their medians.
            A build `judged` false may fail (an earlier build that refuses a copied drive)."""
            walls, cpus = {}, {}
            for _ in range(args.runs):
                for name, cmd, env, appdata in cases:
                    if appdata:
                        first(appdata)
                    wall, cpu = cpu_of(cmd, env, None if name == "plain" else expect, judged(name))
                    walls.setdefault(name, []).append(wall)
                    cpus.setdefault(name, []).append(cpu)
            print(f"{title} of {args.files:,} small songs; medians of {args.runs} runs; "
                  f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
            print(f"{'':<8} {'cpu s':>8} {'÷ plain':>8} {'wall s':>8} {'÷ plain':>8}")
            for name, *_ in cases:
                cpu, wall = statistics.median(cpus[name]), statistics.median(walls[name])
                print(f"{name:<8} {cpu:8.3f} {cpu / statistics.median(cpus['plain']):7.2f}x {wall:8.3f} "
                      f"{wall / statistics.median(walls['plain']):7.2f}x")

        # A first scan every time.
        measure("first scan", cases, lambda appdata: shutil.rmtree(appdata, ignore_errors=True))
        if args.rescan:
            stat_walk = ["sh", "-c", f"find '{lib}' -type f -printf '%s %T@ %C@ %i\\n' > /dev/null"]
            print()
            # The library the last first scan stored stays: every run is an unchanged rescan.
            measure("unchanged rescan", [("plain", stat_walk, None, None)] + cases[1:], lambda appdata: None)
        if args.copied:
            copied(args, base, lib, builds, expect, measure)
        if args.strace:
            print("\nsystem calls per file (one first scan under strace -f -c):")
            for name, cmd, env, appdata in cases:
                if appdata:
                    shutil.rmtree(appdata, ignore_errors=True)
                calls = syscalls_of(cmd, env, base)
                top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
                print(f"{name:<8} {sum(calls.values()) / args.files:6.2f}  " +
                      ", ".join(f"{k} {v / args.files:.2f}" for k, v in top))
        return 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
