#!/usr/bin/env python3
"""One status poll over SSH, a fresh ssh each time against a shared connection kept warm.

Runs a loopback sshd of its own with throw-away keys, and the real host tool (on a demo
configuration) behind it. For each way it prints the mean wall time, the CPU of this side
(the ssh client, and for the shared connection its background master as well) and the CPU of
the host tool itself; the host's shell start-up is measured apart (an empty command).
Usage: ssh_poll.py HOST_TOOL [POLLS]
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from benchhost import LoopbackSshd, demo_host_tool, proc_cpu


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    tool = os.path.abspath(sys.argv[1])
    polls = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    scratch = tempfile.mkdtemp(prefix="tv-poll-")
    sshd = None
    try:
        command = demo_host_tool(tool, scratch)
        sshd = LoopbackSshd(scratch)

        base = ["/usr/bin/ssh", "-F", sshd.client_config, "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=5"]
        os.makedirs(f"{scratch}/ssh", mode=0o700)
        socket_path = f"{scratch}/ssh/m"
        shared = ["-o", "ControlMaster=auto", "-o", f"ControlPath={socket_path}",
                  "-o", "ControlPersist=60"]

        def measure(options, remote, master_pid=None):
            """Mean wall ms and local CPU ms of `polls` runs of `remote`."""
            wall = cpu = 0.0
            for _ in range(polls):
                before_children = children_cpu()
                before_master = proc_cpu(master_pid) if master_pid else 0.0
                start = time.perf_counter()
                out = subprocess.run(base + options + ["bench"] + remote, capture_output=True)
                wall += time.perf_counter() - start
                if out.returncode != 0:
                    sys.exit(f"poll failed: {out.stderr.decode().strip()}")
                cpu += children_cpu() - before_children
                if master_pid:
                    cpu += proc_cpu(master_pid) - before_master
            return 1000 * wall / polls, 1000 * cpu / polls

        fresh = measure([], [command, "status"])
        fresh_shell = measure([], ["true"])
        # The first command opens the shared connection; the rest ride on it.
        subprocess.run(base + shared + ["bench", "true"], check=True)
        check = subprocess.run(base + ["-S", socket_path, "-O", "check", "bench"],
                               capture_output=True, text=True)
        master = int(check.stderr.split("pid=")[1].split(")")[0])
        warm = measure(shared, [command, "status"], master)
        warm_shell = measure(shared, ["true"], master)

        tool_cpu_before = children_cpu()
        env = dict(os.environ, TESSIK_VEK_HOST_CONFIG=f"{scratch}/demo/host.conf")
        for _ in range(polls):
            subprocess.run([tool, "status"], env=env, capture_output=True, check=True)
        tool_cpu = 1000 * (children_cpu() - tool_cpu_before) / polls

        print(f"One status poll over SSH (mean of {polls}), real host tool:")
        print("| way | wall ms | CPU ms here | wall ms, empty command | CPU ms here, empty command |")
        print("|---|---|---|---|---|")
        print(f"| fresh ssh | {fresh[0]:.1f} | {fresh[1]:.1f} | {fresh_shell[0]:.1f} | {fresh_shell[1]:.1f} |")
        print(f"| warm shared connection | {warm[0]:.1f} | {warm[1]:.1f} | {warm_shell[0]:.1f} | {warm_shell[1]:.1f} |")
        print(f"| ratio warm / fresh | {warm[0] / fresh[0]:.2f} | {warm[1] / fresh[1]:.2f} | | |")
        print(f"host tool's own CPU per status: {tool_cpu:.1f} ms "
              f"(the host's shell start-up is the empty command's share)")
        print(f"far side, all sshd sessions together: {1000 * sshd.cpu():.0f} ms CPU, with what they reaped")
        subprocess.run(base + ["-S", socket_path, "-O", "exit", "bench"], capture_output=True)
    finally:
        if sshd:
            sshd.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
