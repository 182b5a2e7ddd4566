#!/usr/bin/env python3
"""Turns the raw numbers of bench/run.sh into the Markdown results table.

usage: report.py RESULTS.csv META.txt OUT.md
       report.py --latency LATENCY.csv META.txt OUT.md

META.txt holds "key<TAB>value" lines: the machine, the versions and the
memory floors that run.sh measured.
"""
import csv
import statistics
import sys
from collections import OrderedDict

MIB = 1024 * 1024
GIB = 1024 * MIB
RSS_TARGET_KIB = 4 * 1024
UPDATER_TARGET = 1.5
CURL_TARGET = 0.8
# Tighter where the protocol's own cost was measured against curl's.
CURL_TARGETS = {"http": 0.6, "https": 0.65}


def size_label(n):
    if n >= GIB:
        return f"{n // GIB} GiB"
    if n >= MIB:
        return f"{n // MIB} MiB"
    return f"{n} B"


def size_name(n):
    """The size as run.sh spells it in case names: 1m, 64m, 1g."""
    if n >= GIB:
        return f"{n // GIB}g"
    if n >= MIB:
        return f"{n // MIB}m"
    return f"{n}b"


PROTOCOL_LABELS = {"https": "HTTPS (TLS 1.3)", "https12": "HTTPS (TLS 1.2)"}


def protocol_label(protocol):
    return PROTOCOL_LABELS.get(protocol, protocol.upper())


def mib(kib):
    return f"{kib / 1024:.1f}"


def secs(s):
    return f"{s:.3f}" if s < 10 else f"{s:.2f}"


def ratio(a, b):
    return f"{a / b:.2f}×" if b > 0 else "–"


def read_meta(meta_path):
    meta = {}
    tls_negotiated = []  # one line per client that spoke TLS to nginx
    with open(meta_path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            if key == "tls_negotiated":
                tls_negotiated.append(value)
            else:
                meta[key] = value
    return meta, tls_negotiated


MACHINE_ROWS = [("cpu", "CPU"), ("nproc", "cores (nproc)"), ("memory", "memory"),
                ("kernel", "kernel"), ("disk", "disk of the temporary folder"),
                ("load_start", "load average at the start (1, 5, 15 min)"),
                ("load_end", "load average at the end"),
                ("load_cases", "1-minute load average as each case started"),
                ("curl", "curl"), ("wget", "wget"), ("nginx", "nginx"), ("vsftpd", "vsftpd"),
                ("openssl", "OpenSSL (the command, and the library of nginx, curl and "
                            "orvo-fetch)"),
                ("compiler", "compiler"), ("cxxflags", "Release flags"),
                ("commit", "commit measured")]

# The whole run against curl's one connection, by round trip, with at most
# as many connections and full TLS handshakes as files go side by side.
LATENCY_TARGETS = {50: 0.40, 200: 0.35}
LATENCY_WIDTH = 4
LATENCY_LABELS = {
    "quovel-updater": "quovel-updater, its whole run",
    "orvo-fetch": "orvo-fetch, the 20 pairs in one run",
    "orvo-fetch-parallel-4": "orvo-fetch --parallel 4",
    "curl": "curl, the 20 URLs in one run",
    "curl-parallel": "curl --parallel",
    "wget": "wget -i",
}


def latency_report(csv_path, meta_path, out_path):
    meta, _ = read_meta(meta_path)
    runs = OrderedDict()  # rtt -> program -> rows
    with open(csv_path, encoding="utf-8") as f:
        for r in csv.DictReader(f):
            runs.setdefault(int(r["rtt_ms"]), OrderedDict()).setdefault(r["program"], []).append(r)

    def med(rows, key):
        return statistics.median(float(r[key]) for r in rows)

    def counts(rows, key):
        """One figure when every run agrees, else its range."""
        values = sorted({int(r[key]) for r in rows})
        return str(values[0]) if len(values) == 1 else f"{values[0]}–{values[-1]}"

    out = []
    w = out.append
    w(f"# Latency benchmark, {meta.get('date', '')}")
    w("")
    w("Written by `bash bench/run.sh --latency`. 20 files of 100 KiB (random bytes) over HTTPS "
      "(nginx, TLS 1.2 and 1.3 offered, a server certificate from a CA the script makes) through "
      "bench/delay_relay.py, a relay on loopback that passes every chunk on half a round trip "
      "after it arrived, in each direction (this kernel has no netem). The relay counts the "
      "connections and the turns (a client-to-server burst followed by a server-to-client "
      "burst); nginx's log gives the requests, the HEAD requests and, for each connection's "
      "first request, whether the TLS session was resumed (`$ssl_session_reused`). Wall time "
      "from bench/measure.cpp, pauses included; every file is compared with the served one. "
      "The programs alternate run by run; figures are medians over the runs "
      "(counts: one figure when every run agreed, else their range).")
    w("")
    w("| | |")
    w("|---|---|")
    for key, label in MACHINE_ROWS:
        if key in meta:
            w(f"| {label} | {meta[key]} |")
    w("")
    w("Commands (in an empty folder; CA the script's PEM file):")
    w("")
    w("- `quovel-updater \"URL1(;)...(;)URL20\" 9.9.9` with `SSL_CERT_FILE=CA`, a stand-in "
      "`Quovel.exe` that exits at once")
    w("- `orvo-fetch --quiet --cacert CA URL1 lat-00.bin ... URL20 lat-19.bin`, and with "
      "`--parallel 4`")
    w("- `curl --silent --show-error --fail --cacert CA URL1 -o lat-00.bin ...`, and with "
      "`--parallel`")
    w("- `wget --quiet --ca-certificate=CA -i LIST`")
    w("")
    targets = []
    for rtt, programs in runs.items():
        n = len(next(iter(programs.values())))
        w(f"## {rtt} ms round trip ({n} runs)")
        w("")
        w("| program | wall s (min–max) | × curl | connections | turns | requests (HEAD) "
          "| TLS handshakes full/resumed |")
        w("|---|---|---|---|---|---|---|")
        curl_wall = med(programs["curl"], "wall_s") if "curl" in programs else 0
        for program, rows in programs.items():
            walls = [float(r["wall_s"]) for r in rows]
            wall = med(rows, "wall_s")
            w(f"| {LATENCY_LABELS.get(program, program)} | {secs(wall)} "
              f"({secs(min(walls))}–{secs(max(walls))}) | {ratio(wall, curl_wall)} | "
              f"{counts(rows, 'connections')} | {counts(rows, 'turns')} | "
              f"{counts(rows, 'requests')} ({counts(rows, 'heads')}) | "
              f"{counts(rows, 'tls_full')}/{counts(rows, 'tls_resumed')} |")
        w("")
        target = LATENCY_TARGETS.get(rtt)
        for program in ("quovel-updater", "orvo-fetch-parallel-4"):
            if program not in programs or not curl_wall or target is None:
                continue
            rows = programs[program]
            r = med(rows, "wall_s") / curl_wall
            most = max(max(int(x["connections"]), int(x["tls_full"])) for x in rows)
            met = r <= target and most <= LATENCY_WIDTH
            targets.append(f"| {LATENCY_LABELS[program]} ≤ {target:.2f}× curl's one connection, "
                           f"{rtt} ms, at most {LATENCY_WIDTH} connections and full TLS "
                           f"handshakes | {r:.2f}×, {counts(rows, 'connections')} connections, "
                           f"{counts(rows, 'tls_full')} full | {'met' if met else 'missed'} |")
    if targets:
        w("## Target")
        w("")
        w("| target | measured | outcome |")
        w("|---|---|---|")
        out.extend(targets)
        w("")
    w(f"Raw numbers, one line per run: `{csv_path.rsplit('/', 1)[-1]}` beside this file.")
    w("")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def main():
    if sys.argv[1] == "--latency":
        latency_report(*sys.argv[2:5])
        return
    csv_path, meta_path, out_path = sys.argv[1:4]
    meta, tls_negotiated = read_meta(meta_path)

    rows = []
    with open(csv_path, encoding="utf-8") as f:
        for r in csv.DictReader(f):
            r["size_bytes"] = int(r["size_bytes"])
            r["resume_from"] = int(r["resume_from"])
            for k in ("wall_s", "user_s", "sys_s"):
                r[k] = float(r[k])
            r["cpu_s"] = r["user_s"] + r["sys_s"]
            r["maxrss_kib"] = int(r["maxrss_kib"])
            r["pauses_s"] = float(r["pauses_s"])
            r["transfer_s"] = r["wall_s"] - r["pauses_s"]
            rows.append(r)

    # case -> program -> list of rows, in the order they were run.
    cases = OrderedDict()
    for r in rows:
        cases.setdefault(r["case"], OrderedDict()).setdefault(r["program"], []).append(r)

    def med(case, program, key):
        return statistics.median(r[key] for r in cases[case][program])

    out = []
    w = out.append
    quick = meta.get("mode") == "quick"
    w(f"# Benchmarks, {meta.get('date', '')}" + (" (quick run)" if quick else ""))
    w("")
    w("Written by `bash bench/run.sh" + (" --quick" if quick else "") + "`. Every download goes over "
      "loopback (127.0.0.1) from a local nginx (HTTP, and HTTPS with a server certificate from a "
      "CA the script makes with the openssl command) or vsftpd (FTP) serving files of random bytes "
      "from a temporary folder, into a file in a temporary folder on the same disk, deleted (and the "
      "disk synced) between runs. Every download is compared with the served file. The programs "
      "alternate run by run (orvo-fetch, curl, wget, then again; over HTTPS orvo-fetch and curl). "
      "HTTPS comes from two TLS servers of the same nginx: one offering TLS 1.2 and 1.3 (1.3 is "
      "used), one offering 1.2 alone. "
      "Figures are medians of "
      f"{meta.get('small_runs')} runs ({meta.get('big_runs')} for 1 GiB and for the resume and "
      "updater cases); wall time from the helper bench/measure.cpp (monotonic clock around fork and "
      "wait4), CPU time (user + sys) and peak resident memory (ru_maxrss, what GNU time shows as %M) "
      "from wait4's rusage of the program.")
    w("")
    w("## Machine and versions")
    w("")
    w("| | |")
    w("|---|---|")
    for key, label in MACHINE_ROWS:
        w(f"| {label} | {meta.get(key, '?')} |")
    for line in tls_negotiated:
        w(f"| TLS as nginx logged it (protocol, cipher, client) | {line} |")
    w("")
    w("Commands (OUT a file in the temporary folder; for the resumed cases it holds the first half "
      "of the file before the run):")
    w("")
    w("- `orvo-fetch --quiet URL OUT`, resumed `orvo-fetch --quiet --continue URL OUT`")
    w("- `curl --silent --show-error --fail -o OUT URL`, resumed with `-C -`")
    w("- `wget --quiet -O OUT URL`, resumed with `-c`")
    w("- HTTPS: `orvo-fetch --quiet --cacert CA URL OUT` and "
      "`curl --silent --show-error --fail --cacert CA -o OUT URL` (CA the script's own PEM file)")
    w("- `quovel-updater URL 9.9.9` in a scratch player folder with a stand-in `Quovel.exe` "
      "that exits at once")
    w("")

    w("## orvo-fetch, curl and wget")
    w("")
    w("| case | program | wall s (min–max) | wall × curl | CPU s | CPU × curl | peak RSS MiB |")
    w("|---|---|---|---|---|---|---|")
    for case, programs in cases.items():
        if case.startswith("updater-"):
            continue
        first = next(iter(programs.values()))[0]
        label = f"{protocol_label(first['protocol'])} {size_label(first['size_bytes'])}"
        if first["resume_from"] > 0:
            label += f", resumed from {size_label(first['resume_from'])}"
        curl_wall = med(case, "curl", "wall_s") if "curl" in programs else 0
        curl_cpu = med(case, "curl", "cpu_s") if "curl" in programs else 0
        for program, runs in programs.items():
            walls = [r["wall_s"] for r in runs]
            wall = med(case, program, "wall_s")
            cpu = med(case, program, "cpu_s")
            rss = max(r["maxrss_kib"] for r in runs)
            w(f"| {label} | {program} | {secs(wall)} ({secs(min(walls))}–{secs(max(walls))}) | "
              f"{ratio(wall, curl_wall)} | {secs(cpu)} | {ratio(cpu, curl_cpu)} | {mib(rss)} |")
    w("")
    w("Peak RSS is the largest of the runs. The memory floors measured the same way: "
      f"`/bin/true` {mib(int(meta.get('rss_true', 0)))} MiB, a trivial C++ program built like "
      f"orvo-fetch (bench/baseline.cpp, dynamic libstdc++) {mib(int(meta.get('rss_cxx', 0)))} MiB, "
      f"`orvo-fetch --help` {mib(int(meta.get('rss_fetch_help', 0)))} MiB.")
    w("")

    updater_case = next((c for c in cases if c.startswith("updater-")), None)
    if updater_case:
        up = cases[updater_case]["quovel-updater"]
        size = up[0]["size_bytes"]
        up_wall = med(updater_case, "quovel-updater", "wall_s")
        up_pauses = med(updater_case, "quovel-updater", "pauses_s")
        up_transfer = med(updater_case, "quovel-updater", "transfer_s")
        of_wall = med(updater_case, "orvo-fetch", "wall_s")
        w(f"## quovel-updater end to end (HTTP, {size_label(size)})")
        w("")
        w("The updater sleeps 1000 ms after each start attempt (one in a normal run; the count is "
          "taken from the GET requests nginx logged, plus one for each failed open). Transfer phase "
          "= wall − pauses. orvo-fetch ran alternately with it on the same file.")
        w("")
        w("| program | wall s | pauses s | transfer s | × orvo-fetch | CPU s | peak RSS MiB |")
        w("|---|---|---|---|---|---|---|")
        w(f"| quovel-updater | {secs(up_wall)} | {up_pauses:.0f} | {secs(up_transfer)} | "
          f"{ratio(up_transfer, of_wall)} | {secs(med(updater_case, 'quovel-updater', 'cpu_s'))} | "
          f"{mib(max(r['maxrss_kib'] for r in up))} |")
        of = cases[updater_case]["orvo-fetch"]
        w(f"| orvo-fetch | {secs(of_wall)} | 0 | {secs(of_wall)} | 1.00× | "
          f"{secs(med(updater_case, 'orvo-fetch', 'cpu_s'))} | "
          f"{mib(max(r['maxrss_kib'] for r in of))} |")
        synced = cases[updater_case].get("orvo-fetch+sync")
        if synced:
            sync_wall = med(updater_case, "orvo-fetch+sync", "wall_s")
            w(f"| orvo-fetch, then `sync --data` on its file | {secs(sync_wall)} | 0 | "
              f"{secs(sync_wall)} | {ratio(sync_wall, of_wall)} | "
              f"{secs(med(updater_case, 'orvo-fetch+sync', 'cpu_s'))} | "
              f"{mib(max(r['maxrss_kib'] for r in synced))} |")
        w("")
        if synced:
            w("The updater flushes each file to the disk before it takes its final name (a power "
              "cut must not leave a short file under that name); orvo-fetch, like curl and wget, "
              "leaves its output to the page cache. The third row is orvo-fetch with the same "
              "guarantee: it shows how much of the updater's time is the disk's. The updater "
              f"against it: {ratio(up_transfer, sync_wall)}.")
            w("")

    w("## Targets")
    w("")
    w("| target | measured | outcome |")
    w("|---|---|---|")
    biggest = max((r["size_bytes"] for r in rows if r["resume_from"] == 0
                   and not r["case"].startswith("updater-")), default=0)
    stand_in = "" if biggest >= GIB else f" ({size_label(biggest)} stands in: quick run)"
    for proto in ("http", "ftp", "https", "https12"):
        case = f"{proto}-{size_name(biggest)}"
        if case not in cases:
            continue
        r = med(case, "orvo-fetch", "wall_s") / med(case, "curl", "wall_s")
        target = CURL_TARGETS.get(proto, CURL_TARGET)
        w(f"| orvo-fetch wall time ≤ {target:g}× curl, 1 GiB {protocol_label(proto)}"
          f"{stand_in} | {r:.2f}× | {'met' if r <= target else 'missed'} |")
    for proto in ("https", "https12"):
        if proto not in {r["protocol"] for r in rows}:
            continue
        # Every size counts: the largest peak of each program.
        def tls_rss(program):
            return max(r["maxrss_kib"] for r in rows
                       if r["protocol"] == proto and r["program"] == program)
        f_rss, c_rss = tls_rss("orvo-fetch"), tls_rss("curl")
        w(f"| orvo-fetch peak RSS below curl's, {protocol_label(proto)} | {mib(f_rss)} MiB against "
          f"{mib(c_rss)} MiB | {'met' if f_rss < c_rss else 'missed'} |")
    fetch_rss = max((r["maxrss_kib"] for r in rows if r["program"] == "orvo-fetch"
                     and not r["protocol"].startswith("https")
                     and not r["case"].startswith("updater-")), default=0)
    cxx = int(meta.get("rss_cxx", 0))
    if fetch_rss:
        w(f"| orvo-fetch peak RSS < 4 MiB, HTTP and FTP (the target from before OpenSSL was "
          f"linked) | {mib(fetch_rss)} MiB (the trivial C++ "
          f"program: {mib(cxx)} MiB, so orvo-fetch adds {mib(fetch_rss - cxx)} MiB) | "
          f"{'met' if fetch_rss < RSS_TARGET_KIB else 'missed'} |")
    if updater_case:
        r = up_transfer / of_wall
        w(f"| quovel-updater transfer phase ≤ {UPDATER_TARGET:.1f}× orvo-fetch, "
          f"{size_label(size)} HTTP | {r:.2f}× | {'met' if r <= UPDATER_TARGET else 'missed'} |")
        if synced:
            r = up_transfer / sync_wall
            w(f"| the same against orvo-fetch flushed like the updater | {r:.2f}× | "
              f"{'met' if r <= UPDATER_TARGET else 'missed'} |")
    w("")
    w(f"Raw numbers, one line per run: `{csv_path.rsplit('/', 1)[-1]}` beside this file.")
    w("")

    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
