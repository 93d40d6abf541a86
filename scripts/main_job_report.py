#!/usr/bin/python3
"""The main job's verdict, read from the logs of its two driver runs.

    main_job_report.py LOCAL_RUN_DIR REMOTE_RUN_DIR

A run's folder holds driver.log, sim.log, status ("<exit status> <yes|no
interrupted>"), home/ (the simulator's HOME, with vision-expect.json from the
remote robot) and views/ (the driver's view snapshots, QOX_VIEW_SNAPSHOT_DIR).
Prints, per robot: what the driver received (rate and end-to-end lag of its
last five-second window per modality), what the robot recorded, the remote
robot's video and tone checks, and PASS or FAIL. Exit status 0 when both pass.
"""

import json
import os
import re
import sys

TRACKER = re.compile(r"^\S+ \S+ (?P<robot>.+)-(?P<modality>[a-z]+)\s+- (?P<desc>End to End Latency|"
                     r"Playback End to End Latency)\s+-\s+(?P<fps>[-\d.]+) fps - (?P<rest>.*)$")
LAG = re.compile(r"([-\d.]+) microsecond lag")
RECEIVED = re.compile(r'received on "(?P<modality>\w+)" #(?P<n>\d+): (?P<type>\w+)(?: "(?P<text>.*)")?$')
HEARD = re.compile(r'heard on "voice": strongest (?P<hz>\d+) Hz, (?P<share>\d+)% of the sound')
TONE = re.compile(r'streaming "audition" \((?P<hz>\d+) Hz tone\)')
# The robot's tone as heard back may sit one search step off.
TONE_SLACK_HZ = 10
# A tone heard back through resampling and gaps is still most of the sound.
TONE_MIN_SHARE = 50


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def trackers(lines):
    """(modality, description) -> (fps, lag ms or None) of the last window."""
    out = {}
    for line in lines:
        m = TRACKER.match(line)
        if not m:
            continue
        lag = LAG.search(m.group("rest"))
        out[(m.group("modality"), m.group("desc"))] = (float(m.group("fps")),
                                                       float(lag.group(1)) / 1000 if lag else None)
    return out


def recorded(lines):
    """modality -> (samples, texts seen)."""
    out = {}
    for line in lines:
        m = RECEIVED.search(line)
        if not m:
            continue
        count, texts = out.get(m.group("modality"), (0, set()))
        if m.group("text") is not None:
            texts.add(m.group("text"))
        out[m.group("modality")] = (max(count, int(m.group("n"))), texts)
    return out


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit binary PPM")
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def check_view(run):
    """(passed, lines): the driver's shown frame against the robot's pattern."""
    try:
        with open(os.path.join(run, "home", "vision-expect.json")) as f:
            expect = json.load(f)
    except (OSError, ValueError) as e:
        return False, ["the robot wrote no expectation (%s)" % e]
    path = os.path.join(run, "views", "view-0.ppm")
    try:
        width, height, pixels = read_ppm(path)
    except (OSError, ValueError, IndexError) as e:
        return False, ["the driver's view wrote no frame (%s)" % e]
    if (width, height) != (expect["width"], expect["height"]):
        return False, ["the shown frame is %dx%d, the robot sent %dx%d" % (width, height, expect["width"],
                                                                        expect["height"])]
    ok, parts = True, []
    for p in expect["pixels"]:
        i = 3 * (p["y"] * width + p["x"])
        got = tuple(pixels[i:i + 3])
        close = all(abs(a - b) <= expect["tolerance"] for a, b in zip(got, p["rgb"]))
        ok = ok and close
        parts.append("(%d,%d) %s%s" % (p["x"], p["y"], "/".join(map(str, got)), "" if close else " (expected %s)"
                                       % "/".join(map(str, p["rgb"]))))
    return ok, ["decoded frame shown by the driver, test pattern corners: " + ", ".join(parts)]


def report(name, run, remote):
    driver, sim = read(os.path.join(run, "driver.log")), read(os.path.join(run, "sim.log"))
    status = (read(os.path.join(run, "status")) or ["? no"])[0].split()
    failures = []
    print("%s robot:" % name)

    ended = status[0] == "0" and status[1] == "yes" and any("Received SIGINT" in l for l in driver)
    print("  driver: exit status %s%s" % (status[0], ", after SIGINT: disconnected and closed the client"
                                                      if ended else ""))
    if not ended:
        failures.append("the driver did not end cleanly on SIGINT")

    rates = trackers(driver)
    wanted = ["vision", "proprioception"] + (["audition"] if remote else [])
    print("  received by the driver (last 5 s window):")
    for modality in wanted:
        opened = any(l.endswith("%s Modality opened" % modality) for l in driver)
        fps, lag = rates.get((modality, "End to End Latency"), (0.0, None))
        lag_text = "end-to-end lag %.1f ms" % lag if lag is not None else "no lag measured"
        print("    %-15s %6.1f per second, %s%s" % (modality, fps, lag_text, "" if opened else " (never opened)"))
        if not opened or fps <= 0:
            failures.append("no %s reached the driver" % modality)
    if remote:
        fps, lag = rates.get(("audition", "Playback End to End Latency"), (0.0, None))
        print("    %-15s %6.1f per second into the speaker, lag %s" % (
            "(playback)", fps, "%.1f ms" % lag if lag is not None else "not measured"))

    got = recorded(sim)
    inputs = ["speech", "emotion"] + (["voice"] if remote else [])
    print("  recorded by the robot:")
    for modality in inputs + sorted(set(got) - set(inputs)):
        count, texts = got.get(modality, (0, set()))
        print("    %-15s %4d samples%s" % (modality, count, (" " + ", ".join('"%s"' % t for t in sorted(texts)))
                                            if texts else ""))
        if modality in inputs and count == 0:
            failures.append("the robot recorded nothing on %s" % modality)

    if remote:
        ok, lines = check_view(run)
        for line in lines:
            print("  vision: " + line)
        if not ok:
            failures.append("the shown frame is not the robot's test pattern")
        tone = next((int(m.group("hz")) for m in map(TONE.search, sim) if m), None)
        heard = [(int(m.group("hz")), int(m.group("share"))) for m in map(HEARD.search, sim) if m]
        hits = [h for h in heard if tone and abs(h[0] - tone) <= TONE_SLACK_HZ and h[1] >= TONE_MIN_SHARE]
        print("  audition: the robot sent a %s Hz tone; played by the driver into the sound server and heard back "
              "on \"voice\" in %d of %d seconds%s" % (tone, len(hits), len(heard),
                                                     " (%d Hz, %d%%)" % hits[-1] if hits else ""))
        if not hits:
            failures.append("the tone did not come back from the driver's speaker")

    print("  " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
    return not failures


def main():
    local_ok = report("local", sys.argv[1], remote=False)
    remote_ok = report("remote", sys.argv[2], remote=True)
    print("main job: %s" % ("PASS (local and remote robot)" if local_ok and remote_ok else "FAIL"))
    return 0 if local_ok and remote_ok else 1


if __name__ == "__main__":
    sys.exit(main())
