#!/usr/bin/python3
"""An unchanged re-sync from the command line, of an earlier build and of this one, side by side.

Each build gets a library and a device folder of its own (the device a bind mount of a /dev/shm
folder, as in sync_cost_compare.py), on which it runs the command line's `sync` as a user starts
it, scene link and all:

  - 20,000 tracks (WAV, 200 music folders), one playlist;
  - 2,000 tracks beside 1, 10 and 30 backups on the device: the synced playlist's own and those of
    other playlists of the library (20 songs each), each synced once.

For every case the builds' unchanged re-syncs are timed whole, interleaved round by round (median
and fastest of --runs); then, for each build, the openat calls of one unchanged re-sync of the
20,000 tracks (strace -f -c), and how soon Ctrl-C ends that re-sync when it comes at 60 % of its
time (--signals signals; median and worst from the signal to the exit).

With --media, the cases are instead 2,000 songs (--song-kib each) whose sync makes a product of
each, with the music folder on exFAT through FUSE (an image file made by mkfs.exfat, mounted with
mount.exfat-fuse) and on the disk (ext4): for each build and medium the unchanged re-sync's time,
how many songs it opened (strace, their products not counted), and on exFAT how much the FUSE
driver read from the medium during one re-sync and one preview.

Everything the script makes is removed at the end. It is no test: run it by hand, for instance
    bench/resync_compare.py --before /tmp/earlier-build/corvalen
    bench/resync_compare.py --runs 3 --small         # 2,000 tracks instead of 20,000
    bench/resync_compare.py --media --before /tmp/earlier-build/corvalen
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_cost_compare import (MiB, PRODUCTS_DIR, Failure, Program, bench_folders, checked_builds,  # noqa: E402
                               write_wavs)


def make_library(base, name, tracks, others):
    """The music folders of one data set: `tracks` songs in folders of 100, and `others` folders
    of 20 songs for the other playlists."""
    lib = os.path.join(base, "lib", name)
    for start in range(0, tracks, 100):
        write_wavs(os.path.join(lib, f"album {start // 100:03d}"), min(100, tracks - start), lambda i: 1000,
                   f"track{start}")
    for k in range(others):
        write_wavs(os.path.join(lib, f"other {k:02d}"), 20, lambda i: 1000, f"extra{k}x")
    return lib


def prepare(prog, lib, device, tracks, others):
    """Scans, makes the playlists, syncs the others once and the main one once; its id."""
    os.makedirs(device)
    prog.run("device", "add", device, expect="已添加自定义设备")
    prog.run("scan", lib, expect="扫描完成")
    for k in range(others):
        _, _, out = prog.run("playlist", "create", f"other {k}", expect=r"创建歌单 \[\d+\]")
        pid = re.search(r"创建歌单 \[(\d+)\]", out).group(1)
        prog.run("playlist", "add", pid, f"extra{k}x", expect=r"现有 20 首")
        prog.sync(pid, device)
    _, _, out = prog.run("playlist", "create", "bench", expect=r"创建歌单 \[\d+\]")
    pid = re.search(r"创建歌单 \[(\d+)\]", out).group(1)
    prog.run("playlist", "add", pid, "track", expect=rf"现有 {tracks} 首")
    prog.sync(pid, device)
    return pid


def openat_calls(prog, pid, device, scratch):
    out = os.path.join(scratch, "strace.out")
    subprocess.run(["strace", "-f", "-c", "-e", "trace=openat,open", "-o", out, prog.binary, "sync", "--playlist",
                    pid, "--device", device, "--yes"], env=prog.env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    calls = 0
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] in ("openat", "open"):
                calls += int(fields[3] if len(fields) >= 6 else fields[2])
    return calls


def interrupted(prog, pid, device, delay):
    """Seconds from a SIGINT sent `delay` seconds into a re-sync to its exit, and its exit code."""
    p = subprocess.Popen([prog.binary, "sync", "--playlist", pid, "--device", device, "--yes"], env=prog.env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    sent = time.perf_counter()
    p.send_signal(signal.SIGINT)
    p.wait()
    return time.perf_counter() - sent, p.returncode


def song_opens(prog, args, scratch):
    """How many songs (files of the music folder outside its products folder) one command opens."""
    out = os.path.join(scratch, "opens.out")
    subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", out, prog.binary, *args], env=prog.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    n = 0
    with open(out, errors="replace") as f:
        for line in f:
            m = re.search(r'openat\([^,]*, "([^"]*)"', line)
            if m and m.group(1).endswith(".wav") and "/lib/" in m.group(1) and PRODUCTS_DIR not in m.group(1) \
                    and "= -1" not in line:
                n += 1
    return n


def mount_exfat(base, mib):
    """An exFAT image of `mib` MiB mounted through FUSE under `base`: (mount point, its loop device,
    the driver's pid)."""
    image = os.path.join(base, "exfat.img")
    point = os.path.join(base, "exfat")
    os.makedirs(point)
    with open(image, "wb") as f:
        f.truncate(mib << 20)
    subprocess.run(["mkfs.exfat", image], check=True, stdout=subprocess.DEVNULL)
    # The driver takes a block device only: the image through a loop device.
    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    subprocess.run(["mount.exfat-fuse", loop, point], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            if b"mount.exfat-fuse" in words[0] and loop.encode() in words:
                return point, loop, int(entry)
        except OSError:
            pass
    raise Failure("the exFAT driver's process was not found")


def driver_read(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def interleaved(builds, setups, key, runs, medians):
    """Times the re-sync of the case `key` in every build, the builds taking turns, `runs` times;
    records each build's median in `medians[(key, name)]` and returns the row's cells."""
    times = {name: [] for name, _ in builds}
    for _ in range(runs):
        for name, _ in builds:
            prog, pid, device = setups[(key, name)]
            times[name].append(prog.sync(pid, device)[0])
    cells = []
    for name, _ in builds:
        medians[(key, name)] = statistics.median(times[name])
        cells.append(f"{name} {medians[(key, name)]:.2f} / {min(times[name]):.2f} s")
    ratio = ""
    if len(builds) == 2:
        ratio = f"  after/before {medians[(key, 'after')] / medians[(key, 'before')]:.2f}x"
    return "   ".join(cells) + ratio


def media_main(args, builds):
    tracks = 2000
    song_bytes = args.song_kib << 10
    # The songs and their products of every build, a cluster's slack each, with room to spare.
    mib = len(builds) * (2 * tracks * (song_bytes + (128 << 10)) >> 20) * 5 // 4 + 128
    with bench_folders("corvalen-resync-media-", args.disk_dir, args.tmpfs_dir) as folders:
        if not folders:
            return 2
        base, scratch, mount_point, _ = folders
        point, loop, driver = mount_exfat(base, mib)
        try:
            print("making the data ...", file=sys.stderr)
            setups = {}
            for medium, root in (("exFAT (FUSE)", point), ("ext4", base)):
                for name, binary in builds:
                    key = f"{'exfat' if root == point else 'ext4'}-{name}"
                    lib = os.path.join(root, "lib", key)
                    for start in range(0, tracks, 100):
                        write_wavs(os.path.join(lib, f"album {start // 100:03d}"), min(100, tracks - start),
                                   lambda i: song_bytes, f"track{start}")
                    prog = Program(binary, os.path.join(base, f"appdata-{key}"), scratch)
                    device = os.path.join(mount_point, key)
                    setups[(medium, name)] = (prog, prepare(prog, lib, device, tracks, 0), device)
            print(f"\nunchanged re-sync of {tracks:,} songs with products ({args.song_kib} KiB each), "
                  f"whole process, median / fastest of {args.runs} (builds interleaved)")
            medians = {}
            for medium in ("exFAT (FUSE)", "ext4"):
                print(f"  {medium:<14} " + interleaved(builds, setups, medium, args.runs, medians))
            for name, _ in builds:
                print(f"  {name}: exFAT against ext4 {medians[('exFAT (FUSE)', name)] / medians[('ext4', name)]:.2f}x")
            print("\nwhat one unchanged re-sync and one preview read:")
            for medium in ("exFAT (FUSE)", "ext4"):
                for name, _ in builds:
                    prog, pid, device = setups[(medium, name)]
                    sync_args = ["sync", "--playlist", pid, "--device", device, "--yes"]
                    preview_args = ["preview", "--playlist", pid, "--device", device]
                    line = f"  {medium:<14} {name}: songs opened by the re-sync {song_opens(prog, sync_args, scratch)}," \
                           f" by the preview {song_opens(prog, preview_args, scratch)}"
                    if medium.startswith("exFAT"):
                        read = []
                        for command in (sync_args, preview_args):
                            # A cold cache, as after plugging the drive in: what is read is read
                            # from the medium.
                            os.sync()
                            with open("/proc/sys/vm/drop_caches", "w") as f:
                                f.write("3\n")
                            before = driver_read(driver)
                            subprocess.run([prog.binary, *command], env=prog.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, check=True)
                            read.append((driver_read(driver) - before) / MiB)
                        line += f"; the FUSE driver read {read[0]:.1f} MiB (re-sync), {read[1]:.1f} MiB (preview)"
                    print(line)
            return 0
        finally:
            subprocess.run(["umount", point])
            subprocess.run(["losetup", "-d", loop])


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "build", "corvalen"))
    ap.add_argument("--before", help="an earlier build of corvalen, measured the same way")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--signals", type=int, default=10)
    ap.add_argument("--disk-dir", default="/work", help="a folder on the machine's disk")
    ap.add_argument("--tmpfs-dir", default="/dev/shm")
    ap.add_argument("--small", action="store_true", help="2,000 tracks instead of 20,000")
    ap.add_argument("--media", action="store_true", help="2,000 songs with products on exFAT (FUSE) and on ext4")
    ap.add_argument("--song-kib", type=int, default=128, help="the size of each song for --media")
    args = ap.parse_args()
    builds = checked_builds(args.binary, args.before)
    if not builds:
        return 2
    if args.media:
        for tool in ("strace", "mkfs.exfat", "mount.exfat-fuse"):
            if shutil.which(tool) is None:
                print(f"missing: {tool} (apt-get install -y strace exfat-fuse exfatprogs)", file=sys.stderr)
                return 2
        return media_main(args, builds)
    if shutil.which("strace") is None:
        print("missing: strace (apt-get install -y strace)", file=sys.stderr)
        return 2
    big = 2000 if args.small else 20000
    cases = [(f"{big:,} tracks", big, 0)] + [(f"2,000 tracks beside {n} backups", 2000, n - 1) for n in (1, 10, 30)]
    with bench_folders("corvalen-resync-", args.disk_dir, args.tmpfs_dir) as folders:
        if not folders:
            return 2
        base, scratch, mount_point, _ = folders
        print("making the data ...", file=sys.stderr)
        setups = {}  # (case, build) -> (program, playlist id, device)
        for c, (title, tracks, others) in enumerate(cases):
            for name, binary in builds:
                key = f"{c}-{name}"
                lib = make_library(base, key, tracks, others)
                prog = Program(binary, os.path.join(base, f"appdata-{key}"), scratch)
                device = os.path.join(mount_point, key)
                setups[(c, name)] = (prog, prepare(prog, lib, device, tracks, others), device)
        print(f"\nunchanged re-sync from the command line, whole process, median / fastest of {args.runs} "
              "(builds interleaved)")
        medians = {}
        for c, (title, _, _) in enumerate(cases):
            print(f"  {title:<32} " + interleaved(builds, setups, c, args.runs, medians))
        print(f"\nthe re-sync of {cases[0][0]}:")
        for name, _ in builds:
            prog, pid, device = setups[(0, name)]
            calls = openat_calls(prog, pid, device, scratch)
            stops = [interrupted(prog, pid, device, 0.6 * medians[(0, name)]) for _ in range(args.signals)]
            ms = [s * 1000 for s, _ in stops]
            codes = sorted({code for _, code in stops})
            print(f"  {name}: openat {calls:,}; Ctrl-C at 60 %: exit after {statistics.median(ms):.0f} ms median, "
                  f"{max(ms):.0f} ms worst ({len(ms)} signals, exit codes {','.join(map(str, codes))})")
        return 0


if __name__ == "__main__":
    sys.exit(main())
