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
import socket
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_cpu(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def descendants(root):
    """Every process below `root`, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        kids = [p for p, parent in parents.items() if parent == pid]
        found += kids
        todo += kids
    return found


def main():
    tool = os.path.abspath(sys.argv[1])
    polls = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    scratch = tempfile.mkdtemp(prefix="tv-poll-")
    server = None
    try:
        subprocess.run([tool, "init", "--demo", f"{scratch}/demo"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        command = f"{scratch}/host-command"
        with open(command, "w") as f:
            f.write(f"#!/bin/sh\nTESSIK_VEK_HOST_CONFIG={scratch}/demo/host.conf exec {tool} \"$@\"\n")
        os.chmod(command, 0o755)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{scratch}/{key}"],
                           check=True)
        shutil.copy(f"{scratch}/client_key.pub", f"{scratch}/authorized_keys")
        port = free_port()
        with open(f"{scratch}/sshd_config", "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {scratch}/host_key\n"
                    f"PidFile {scratch}/sshd.pid\nAuthorizedKeysFile {scratch}/authorized_keys\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "StrictModes no\nPermitRootLogin prohibit-password\nLogLevel ERROR\n")
        host_key = open(f"{scratch}/host_key.pub").read().split()[:2]
        with open(f"{scratch}/known_hosts", "w") as f:
            f.write(f"[127.0.0.1]:{port} {' '.join(host_key)}\n")
        with open(f"{scratch}/client_config", "w") as f:
            f.write(f"Host bench\n  HostName 127.0.0.1\n  Port {port}\n"
                    f"  IdentityFile {scratch}/client_key\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {scratch}/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                    "  StrictHostKeyChecking yes\n  LogLevel ERROR\n")
        os.makedirs("/run/sshd", exist_ok=True)
        server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{scratch}/sshd_config"])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)

        base = ["/usr/bin/ssh", "-F", f"{scratch}/client_config", "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=5"]
        os.makedirs(f"{scratch}/ssh", mode=0o700)
        socket_path = f"{scratch}/ssh/m"
        shared = ["-o", "ControlMaster=auto", "-o", f"ControlPath={socket_path}",
                  "-o", "ControlPersist=60", "-o", "KexAlgorithms=^curve25519-sha256"]

        def host_cpu():
            return sum(proc_cpu(pid) for pid in descendants(server.pid))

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
        print(f"far side, all sshd sessions together: {1000 * host_cpu():.0f} ms CPU still running")
        subprocess.run(base + ["-S", socket_path, "-O", "exit", "bench"], capture_output=True)
    finally:
        if server:
            for pid in descendants(server.pid):
                try:
                    os.kill(pid, 15)
                except OSError:
                    pass
            server.terminate()
            server.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
