#!/usr/bin/env python3
"""Helpers of the text reader benchmark (run.sh): watch when shown phrases
become searchable, wait for the reader to catch up, and report."""
import os
import re
import sqlite3
import statistics
import sys
import time

MARKER = re.compile(r"mark[a-z]+word")
WORD = re.compile(r"[a-z0-9]+")


def connect(db):
    if not os.path.exists(db):
        return None
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    return con


def shown(markers):
    result = {}
    if os.path.exists(markers):
        for line in open(markers):
            second, phrase = line.rstrip("\n").split("\t", 1)
            for token in MARKER.findall(phrase):
                result.setdefault(token, int(second))
    return result


def watch(db, markers, found_path, driver_pid):
    found = {}
    driver_gone = None
    while True:
        alive = os.path.exists(f"/proc/{driver_pid}")
        if not alive and driver_gone is None:
            driver_gone = time.time()
        if driver_gone is not None and time.time() - driver_gone > 95:
            break
        con = connect(db)
        if con is not None:
            try:
                for token in shown(markers):
                    if token in found:
                        continue
                    row = con.execute(
                        "SELECT count(*) FROM tag_text WHERE tag_text MATCH ?", (f'"{token}"',)
                    ).fetchone()
                    if row[0]:
                        found[token] = int(time.time())
            except sqlite3.Error:
                pass
            con.close()
        time.sleep(2)
    with open(found_path, "w") as out:
        for token, second in found.items():
            out.write(f"{second}\t{token}\n")


def caught_up(db, limit):
    deadline = time.time() + float(limit)
    while time.time() < deadline:
        con = connect(db)
        if con is not None:
            try:
                left = con.execute("SELECT count(*) FROM slice WHERE text_state IS NULL").fetchone()[0]
                if left == 0:
                    return
            except sqlite3.Error:
                pass
            con.close()
        time.sleep(1)


def words(text):
    return {w for w in WORD.findall(text.lower()) if len(w) >= 3}


def report(db, markers, found_path, cli_dir, started, session_end, sleep_end, cpu_end, cpu_caught,
           cli_cpu):
    started, session_end, sleep_end = int(started), int(session_end), int(sleep_end)
    cpu_end, cpu_caught, cli_cpu = float(cpu_end), float(cpu_caught), float(cli_cpu)
    con = sqlite3.connect(db)
    captures = con.execute("SELECT count(*) FROM slice").fetchone()[0]
    unread = con.execute("SELECT count(*) FROM slice WHERE text_state IS NULL").fetchone()[0]
    tags = con.execute("SELECT text, coalesce(first_seen, 0), coalesce(last_seen, first_seen, 0) "
                       "FROM tag").fetchall()
    distinct = sorted(f for f in os.listdir(cli_dir) if f.endswith(".txt"))
    # The words the session showed: a word of the command's that is none of
    # them is the command's own misreading, which no reader could match.
    shown_words = set()
    if os.path.exists(markers):
        for line in open(markers):
            shown_words |= words(line.rstrip("\n").split("\t", 1)[1])
    total = hit = true_total = true_hit = 0
    for name in distinct:
        second = int(name.split("_")[0])
        cli = words(open(os.path.join(cli_dir, name), errors="replace").read())
        ours = set()
        for text, first, last in tags:
            if first <= second <= last:
                ours |= words(text)
        total += len(cli)
        hit += len(cli & ours)
        true_total += len(cli & shown_words)
        true_hit += len(cli & shown_words & ours)
    joined = [t for t, _, _ in tags if len(set(MARKER.findall(t))) >= 2]
    shown_at = shown(markers)
    found = {}
    if os.path.exists(found_path):
        for line in open(found_path):
            second, token = line.split()
            found[token] = int(second)
    delays = sorted(found[t] - shown_at[t] for t in shown_at if t in found)
    session = session_end - started
    print(f"session: {session} s, {captures} captures, {len(distinct)} distinct, "
          f"{unread} unread at the end")
    print(f"recorder CPU during the session: {cpu_end:.1f} s = "
          f"{100 * cpu_end / session:.2f}% of one core")
    print(f"recorder CPU until the reader caught up ({sleep_end - started} s): {cpu_caught:.1f} s "
          f"= {100 * cpu_caught / session:.2f}% of one core over the session")
    print(f"tesseract command (OMP_THREAD_LIMIT=1) on every distinct capture: {cli_cpu:.1f} s "
          f"= {100 * cli_cpu / session:.2f}% of one core; recorder/command: "
          f"{cpu_caught / cli_cpu if cli_cpu else float('nan'):.3f}")
    print(f"word recall against the command: {hit}/{total} = "
          f"{hit / total if total else float('nan'):.3f}")
    print(f"word recall against the command, of its words the session showed (the rest are "
          f"its misreadings): {true_hit}/{true_total} = "
          f"{true_hit / true_total if true_total else float('nan'):.3f}")
    print(f"lines joining two windows' phrases: {len(joined)} of {len(tags)} lines")
    if delays:
        within = sum(1 for d in delays if d <= 30)
        print(f"phrases searchable: {len(delays)} of {len(shown_at)}; seconds from shown to "
              f"searchable: median {statistics.median(delays)}, "
              f"90th {delays[int(0.9 * (len(delays) - 1))]}, max {delays[-1]}; "
              f"within 30 s: {within}")
    else:
        print(f"phrases searchable: 0 of {len(shown_at)}")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"watch": watch, "caught-up": caught_up, "report": report}[command](*args)
