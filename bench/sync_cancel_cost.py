#!/usr/bin/python3
"""How soon Ctrl-C ends an unchanged re-sync of many tracks, in each phase of the run.

Makes a library of small tracks (20,000 in 200 music folders; --small: 2,000), syncs it once to a
device folder on tmpfs, times one unchanged re-sync, then starts the re-sync again and again and
sends SIGINT at points spread over that time. For every signal it notes the phase the run was in
(the last line the run had logged before it: products, plan, the recheck and records under the
device lock), how long after the signal the run said "已取消" and exited, its exit code and whether
it told a result ("结果: ... ok=True") after all; then the worst and the median per phase. A run
the signal reached after its end counts apart.

The device folder is a bind mount of a /dev/shm folder (a folder below /dev is no device the
program accepts); that needs mount(8) and the right to mount. Everything the script makes is
removed at the end. It is no test: run it by hand, for instance
    bench/sync_cancel_cost.py                       # build/corvalen, 40 signals
    bench/sync_cancel_cost.py --before /tmp/main/corvalen --signals 20
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_cost_compare import Program, bench_folders, checked_builds, write_wavs  # noqa: E402

# The lines that begin a phase, in the order a run logs them.
PHASES = [("预览计算", "plan"), ("预览结果", "recheck and records"), ("同步完成", "after the result")]


def phase_of(lines):
    phase = "products"
    for line in lines:
        for mark, name in PHASES:
            if mark in line:
                phase = name
    return phase


def interrupted_run(prog, pid, device, delay):
    """Starts a re-sync, sends SIGINT after `delay` seconds; what followed."""
    p = subprocess.Popen([prog.binary, "sync", "--playlist", pid, "--device", device, "--yes"], env=prog.env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = []  # (time, line)

    def read():
        for raw in p.stdout:
            seen.append((time.perf_counter(), raw.decode(errors="replace").rstrip()))
    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(delay)
    sent = time.perf_counter()
    p.send_signal(signal.SIGINT)
    p.wait()
    ended = time.perf_counter()
    reader.join()
    before = [line for t, line in seen if t < sent]
    told = [t for t, line in seen if line == "已取消"]
    return {"phase": phase_of(before), "exit": p.returncode, "exit_ms": (ended - sent) * 1000,
            "told_ms": (told[0] - sent) * 1000 if told else None,
            "result": any(line.startswith("结果: ") for _, line in seen)}


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "build", "corvalen"))
    ap.add_argument("--before", help="an earlier build of corvalen, measured the same way")
    ap.add_argument("--signals", type=int, default=40, help="signals per build")
    ap.add_argument("--disk-dir", default="/work", help="a folder on the machine's disk")
    ap.add_argument("--tmpfs-dir", default="/dev/shm")
    ap.add_argument("--small", action="store_true", help="2,000 tracks, to try the script itself")
    args = ap.parse_args()
    builds = checked_builds(args.binary, args.before)
    if not builds:
        return 2
    tracks = 2000 if args.small else 20000
    with bench_folders("corvalen-cancel-cost-", args.disk_dir, args.tmpfs_dir) as folders:
        if not folders:
            return 2
        base, scratch, mount_point, _ = folders
        print("making the data ...", file=sys.stderr)
        for name, binary in builds:
            lib = os.path.join(base, "lib", name)
            for start in range(0, tracks, 100):
                write_wavs(os.path.join(lib, f"album {start // 100:03d}"), 100, lambda i: 1000, f"track{start}")
            prog = Program(binary, os.path.join(base, f"appdata-{name}"), scratch)
            device = os.path.join(mount_point, name)
            os.makedirs(device)
            prog.run("device", "add", device, expect="已添加自定义设备")
            pid = prog.playlist_of_library(lib, tracks)
            prog.sync(pid, device)
            whole = min(prog.sync(pid, device)[0] for _ in range(2))
            print(f"\n{name}: {binary}\nunchanged re-sync of {tracks:,} tracks: {whole:.2f} s; SIGINT at "
                  f"{args.signals} points over it")
            rows = {}
            late = 0
            for i in range(args.signals):
                r = interrupted_run(prog, pid, device, whole * (i + 0.5) / args.signals)
                if r["exit"] == 0 and not r["told_ms"]:
                    late += 1
                    continue
                rows.setdefault(r["phase"], []).append(r)
            print(f"  {'phase':<22} {'signals':>7} {'exit after (median / worst)':>30} {'results told':>13} "
                  f"{'exit codes':>10}")
            for _, phase in [("", "products")] + PHASES:
                got = rows.get(phase)
                if not got:
                    continue
                ms = [r["exit_ms"] for r in got]
                codes = sorted({r["exit"] for r in got})
                print(f"  {phase:<22} {len(got):>7} {statistics.median(ms):>17.0f} / {max(ms):>5.0f} ms "
                      f"{sum(r['result'] for r in got):>13} {','.join(map(str, codes)):>10}")
            if late:
                print(f"  {late} signals came after the run's end")
        return 0


if __name__ == "__main__":
    sys.exit(main())
