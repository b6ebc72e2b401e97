#!/usr/bin/env python3
"""The idle app in a real tray (trayer under Xvfb), against a bare Qt tray app, in one run.

The app goes through each route as a user has it all day: started, its panel never opened
(it does not poll yet); then its panel opened once with a click on the icon and closed again
with another, after which it polls the host every 2 s for as long as it runs. The SSH route
reaches a loopback sshd of this run with the real host tool on a demo repository behind it;
the relay route reaches a relay service set up in a scratch folder with its own `init`, the
app joined to it with the relay's own `invite` and `tessik-vek connect`, and the same host
tool behind it. For each, over SECONDS: the peak resident memory of the app (sampled every
half second) and of the processes it started (the ssh master, the ssh of each poll), the CPU
of all of them, and the status polls the host tool saw. Run inside a D-Bus session with an
unlocked keyring (scripts/bench --tray sets that up), as the relay's credential goes there.
Usage: tray_idle.py BUILD_DIR [SECONDS]
"""
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

from benchhost import (LoopbackSshd, demo_host_tool, proc_cpu, proc_rss_mib, relay_service,
                       until)

MARK = "TV_BENCH_PROGRAM"


def tagged(name):
    """The processes started with MARK=name in their environment: a program and everything
    it started, the ssh master that detached itself included."""
    needle = f"{MARK}={name}\0".encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def status_runs(scratch):
    try:
        with open(f"{scratch}/host-runs.log") as f:
            return sum(1 for line in f if line.strip() == "status")
    except OSError:
        return 0


class Desktop:
    """Xvfb on a display of its own with trayer along the top edge."""

    def __init__(self, scratch):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                sys.exit("Xvfb did not start")
            number += chunk
        os.close(read)
        self.display = f":{number.decode().strip()}"
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb")
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right",
                                      "--widthtype", "pixel", "--width", "200", "--height", "24"],
                                     env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(1)

    def windows(self, window_class):
        """(id, x, y, width, height) of the visible windows of `window_class`."""
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--class",
                              f"^{window_class}$"], env=self.env, capture_output=True,
                             text=True).stdout.split()
        found = []
        for window in ids:
            text = subprocess.run(["xdotool", "getwindowgeometry", window], env=self.env,
                                  capture_output=True, text=True).stdout
            at = re.search(r"Position: (-?\d+),(-?\d+)", text)
            size = re.search(r"Geometry: (\d+)x(\d+)", text)
            if at and size:
                found.append((window, int(at[1]), int(at[2]), int(size[1]), int(size[2])))
        return found

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env,
                       check=True)

    def stop(self):
        for process in (self.tray, self.xvfb):
            process.terminate()
            process.wait()


def memory_parts(pid):
    """Resident KiB of a process by what is mapped: a file by its name, else the kind of
    anonymous memory ([heap], [stack], anonymous)."""
    parts = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                    path = fields[5] if len(fields) > 5 else "anonymous"
                    name = os.path.basename(path) if path.startswith("/") else path
                elif fields and fields[0] == "Rss:":
                    parts[name] = parts.get(name, 0) + int(fields[1])
    except OSError:
        pass
    return parts


def print_parts(rows, reference_parts, top=12):
    """The mappings that make each program larger than the bare tray app, largest first."""
    print("\nWhat the memory is made of, at the end of each measurement: resident MiB by "
          "mapping, beyond the bare tray app's (largest first; the rest summed):\n")
    for name, _, parts in rows[1:]:
        growth = {k: v - reference_parts.get(k, 0) for k, v in parts.items()}
        total = sum(parts.values()) - sum(reference_parts.values())
        ranked = sorted(growth.items(), key=lambda item: -item[1])
        shown = [f"{k} {v / 1024:+.1f}" for k, v in ranked[:top] if v >= 64]
        rest = sum(v for _, v in ranked[top:])
        print(f"- {name}, {total / 1024:+.1f} MiB: " + ", ".join(shown) +
              f", the rest {rest / 1024:+.1f}")


class Program:
    """One program on the desktop, with a home, settings and runtime folder of its own."""

    def __init__(self, name, scratch, desktop):
        self.name = name
        self.desktop = desktop
        self.home = f"{scratch}/home-" + re.sub(r"\W+", "-", name)
        os.makedirs(f"{self.home}/.config/tessik-vek")
        os.makedirs(f"{self.home}/runtime", mode=0o700)
        self.env = dict(desktop.env, HOME=self.home, XDG_CONFIG_HOME=f"{self.home}/.config",
                        XDG_DATA_HOME=f"{self.home}/.local/share",
                        XDG_RUNTIME_DIR=f"{self.home}/runtime", **{MARK: self.home})
        self.process = None
        self.parts = {}

    def settings(self, text):
        with open(f"{self.home}/.config/tessik-vek/tessik-vek.conf", "w") as f:
            f.write("[General]\n" + text)

    def start(self, argv):
        # The bare tray app ends when its input does: a pipe kept open until stop().
        self.process = subprocess.Popen(argv, env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def icon(self):
        for window in self.desktop.windows("tessik-vek"):
            if window[3] <= 32 and window[2] < 24:
                return window
        return None

    def panel(self):
        return [w for w in self.desktop.windows("tessik-vek") if w[3] == 340]

    def open_and_close_panel(self):
        """A click on the icon opens the panel, which asks for the status and starts polling;
        another closes it."""
        icon = until(self.icon, 30)
        if not icon:
            sys.exit(f"{self.name}: no tray icon")
        centre = (icon[1] + icon[3] // 2, icon[2] + icon[4] // 2)
        self.desktop.click(*centre)
        if not until(self.panel, 20):
            sys.exit(f"{self.name}: the panel did not open")
        time.sleep(3)
        self.desktop.click(*centre)
        if not until(lambda: not self.panel(), 20):
            sys.exit(f"{self.name}: the panel did not close")

    def measure(self, seconds, scratch):
        """Peak RSS of the program and of what it started, MiB; CPU of all of them, % of a
        core; status polls the host tool saw; all over `seconds`."""
        time.sleep(3)  # settled
        pid = self.process.pid
        before = {p: proc_cpu(p, children=True) for p in tagged(self.home)}
        polls = status_runs(scratch)
        rss = others = 0.0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            rss = max(rss, proc_rss_mib(pid))
            others = max(others, sum(proc_rss_mib(p) for p in tagged(self.home) if p != pid))
            time.sleep(0.5)
        after = {p: proc_cpu(p, children=True) for p in tagged(self.home)}
        cpu = sum(value - before.get(p, 0.0) for p, value in after.items())
        self.parts = memory_parts(pid)
        return rss, others, 100 * cpu / seconds, status_runs(scratch) - polls

    def stop(self):
        if self.process:
            self.process.stdin.close()
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pid in tagged(self.home):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass


def wrapper_cost_ms(sshd):
    """CPU milliseconds that the benchmark's own ssh wrapper (a shell that adds -F) adds to
    each ssh start: `ssh -G` through it against the same straight, 40 times each."""
    def cpu(argv):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(40):
            subprocess.run(argv + ["-G", "bench"], stdout=subprocess.DEVNULL, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / 40
    wrapped = cpu([sshd.ssh_path])
    straight = cpu(["/usr/bin/ssh", "-F", sshd.client_config])
    return max(0.0, 1000 * (wrapped - straight))


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    app = f"{build}/cli/tessik-vek"
    scratch = tempfile.mkdtemp(prefix="tv-tray-")
    started = []
    desktop = sshd = relay = None
    rows = []
    try:
        print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
        host_command = demo_host_tool(f"{build}/host-tool/tessik-vek-host", scratch)
        sshd = LoopbackSshd(scratch)
        relay, url, code = relay_service(f"{build}/relay-service/tessik-vek-relay", host_command,
                                         scratch)
        desktop = Desktop(scratch)

        bare = Program("bare Qt tray app", scratch, desktop)
        started.append(bare)
        bare.start([f"{build}/bench/vek-bench", "tray"])
        rows.append((bare.name, bare.measure(seconds, scratch), bare.parts))
        bare.stop()
        print(f"measured: {bare.name}", flush=True)

        ssh = Program("SSH route", scratch, desktop)
        started.append(ssh)
        ssh.settings(f"host=bench\nsshPath={sshd.ssh_path}\nhostCommand={host_command}\n")
        routes = [ssh]

        joined = Program("relay route", scratch, desktop)
        started.append(joined)
        connect = subprocess.run([app, "connect", url, code], env=joined.env,
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if connect.returncode != 0:
            print(f"relay route: tessik-vek connect failed: {connect.stderr.strip()}")
        else:
            routes.append(joined)

        for program in routes:
            program.start([app])
            if not until(program.icon, 30):
                sys.exit(f"{program.name}: no tray icon")
            rows.append((f"the app, {program.name}, panel never opened",
                         program.measure(seconds, scratch), program.parts))
            program.open_and_close_panel()
            rows.append((f"the app, {program.name}, polling with the panel closed",
                         program.measure(seconds, scratch), program.parts))
            program.stop()
            print(f"measured: the app, {program.name}", flush=True)

        print(f"load average at the end: {os.getloadavg()[0]:.1f}\n")
        print(f"Idle in a real tray (trayer under Xvfb), {seconds} s each, after start-up:\n")
        print("| program | RSS MiB | its children's RSS MiB | % of a core, children included "
              "| status polls | RSS against the bare tray app |")
        print("|---|---|---|---|---|---|")
        reference = rows[0][1][0]
        for name, (rss, others, cpu, polls), _ in rows:
            print(f"| {name} | {rss:.1f} | {others:.1f} | {cpu:.2f} | {polls} "
                  f"| {rss / reference:.2f} |")
        print_parts(rows, rows[0][2])
        # Each poll over SSH starts one ssh, through a wrapper that a user does not have.
        wrapper = wrapper_cost_ms(sshd)
        print(f"\nThe benchmark's ssh wrapper costs {wrapper:.2f} ms of CPU an ssh start.")
        print("\nTargets, for the app polling with its panel closed:\n")
        print("| target | measured | bound | |\n|---|---|---|---|")

        def target(what, value, bound):
            verdict = "met" if value <= bound else f"missed by {100 * (value - bound) / bound:.0f}%"
            print(f"| {what} | {value:.2f} | ≤ {bound:.2f} | {verdict} |")

        bounds = {"SSH route": 1.3, "relay route": 1.5}
        for name, (rss, others, cpu, polls), _ in rows:
            if not name.endswith("polling with the panel closed"):
                continue
            route = name.split(", ")[1]
            target(f"{route}: RSS against the bare tray app", rss / reference, bounds[route])
            target(f"{route}: % of a core, children included", cpu, 0.5)
            if route == "SSH route":
                target(f"{route}: the same less the benchmark's ssh wrapper",
                       cpu - 100 * polls * wrapper / 1000 / seconds, 0.5)
    finally:
        for program in started:
            program.stop()
        if relay:
            relay.terminate()
            relay.wait()
        if sshd:
            sshd.stop()
        if desktop:
            desktop.stop()
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    main()
