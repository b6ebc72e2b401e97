#!/usr/bin/env python3
"""One status poll over SSH, a fresh ssh each time against a shared connection kept warm.

Runs a loopback sshd of its own with throw-away keys, and the real host tool (on a demo
configuration) behind it. For each way it prints the mean wall time, the CPU of this side
(the ssh client, and for the shared connection its background master as well) and the CPU of
the host tool itself; the host's shell start-up is measured apart (an empty command). Then
`tessik-vek status` as a user runs it, over the shared connection the command line keeps for
itself, side by side with the warm ssh it wraps.
With RELAY_SERVICE, also through a relay that the command line has joined (its credential in
the keyring: scripts/bench --ssh-poll runs this in a session bus of its own with one unlocked).
Usage: ssh_poll.py HOST_TOOL CLI [POLLS [RELAY_SERVICE]]
"""
import glob
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from benchhost import LoopbackSshd, demo_host_tool, proc_cpu, relay_service


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    tool = os.path.abspath(sys.argv[1])
    cli = os.path.abspath(sys.argv[2])
    polls = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    service = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    scratch = tempfile.mkdtemp(prefix="tv-poll-")
    sshd = relay = None
    try:
        command = demo_host_tool(tool, scratch)
        sshd = LoopbackSshd(scratch)

        base = ["/usr/bin/ssh", "-F", sshd.client_config, "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=5"]
        os.makedirs(f"{scratch}/ssh", mode=0o700)
        socket_path = f"{scratch}/ssh/m"
        shared = ["-o", "ControlMaster=auto", "-o", f"ControlPath={socket_path}",
                  "-o", "ControlPersist=60"]

        def measure(options, remote, master_pid=None, command=None, env=None):
            """Mean wall ms and local CPU ms of `polls` runs of `remote` (or of `command`)."""
            wall = cpu = 0.0
            for _ in range(polls):
                before_children = children_cpu()
                before_master = proc_cpu(master_pid) if master_pid else 0.0
                start = time.perf_counter()
                out = subprocess.run(command or base + options + ["bench"] + remote,
                                     capture_output=True, env=env)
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

        # The command line in a home of its own: its settings, and the shared connection it
        # opens for itself in its runtime folder, as it does for a user.
        for folder in ("home", "config", "runtime"):
            os.makedirs(f"{scratch}/cli-{folder}", mode=0o700)
        cli_env = dict(os.environ, HOME=f"{scratch}/cli-home",
                       XDG_CONFIG_HOME=f"{scratch}/cli-config",
                       XDG_RUNTIME_DIR=f"{scratch}/cli-runtime", QT_QPA_PLATFORM="offscreen")
        cli_status = [cli, "--host", "bench", "--ssh", sshd.ssh_path, "--host-command", command,
                      "status"]
        first = subprocess.run(cli_status, env=cli_env, capture_output=True, text=True)
        if first.returncode != 0:
            sys.exit(f"tessik-vek status failed: {first.stderr.strip()}")
        cli_socket = glob.glob(f"{scratch}/cli-runtime/tessik-vek-ssh/m-*")
        if not cli_socket:
            sys.exit("tessik-vek status opened no shared connection")
        check = subprocess.run(base + ["-S", cli_socket[0], "-O", "check", "bench"],
                               capture_output=True, text=True)
        cli_master = int(check.stderr.split("pid=")[1].split(")")[0])
        # Through a relay: the same command line in another home, joined with the relay's own
        # invitation, as a user joins.
        relay_env = relay_status = None
        if service:
            relay, url, code = relay_service(service, command, scratch)
            for folder in ("home", "config", "runtime"):
                os.makedirs(f"{scratch}/relay-{folder}", mode=0o700)
            relay_env = dict(cli_env, HOME=f"{scratch}/relay-home",
                             XDG_CONFIG_HOME=f"{scratch}/relay-config",
                             XDG_RUNTIME_DIR=f"{scratch}/relay-runtime")
            joined = subprocess.run([cli, "connect", url, code], env=relay_env,
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if joined.returncode != 0:
                sys.exit(f"tessik-vek connect failed: {joined.stderr.strip()}")
            relay_status = [cli, "status"]
            first = subprocess.run(relay_status, env=relay_env, capture_output=True, text=True)
            if first.returncode != 0:
                sys.exit(f"tessik-vek status through the relay failed: {first.stderr.strip()}")

        # Taken in turns with the warm ssh it wraps, so that the machine's load falls alike.
        cli_runs, relay_runs, reference = [], [], []
        for _ in range(3):
            cli_runs.append(measure([], [], cli_master, command=cli_status, env=cli_env))
            reference.append(measure(shared, ["true"], master))
            if relay_status:
                relay_runs.append(measure([], [], command=relay_status, env=relay_env))
        cli_wall = sorted(run[0] for run in cli_runs)[1]
        cli_cpu = sorted(run[1] for run in cli_runs)[1]
        true_wall = sorted(run[0] for run in reference)[1]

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
        print(f"the account's login shell on the far side: {sshd.login_shell}")
        print()
        print(f"tessik-vek status over its warm shared connection (median of 3 turns of {polls}, "
              "each beside a turn of the warm ssh host true):")
        print("| way | wall ms | CPU ms here |")
        print("|---|---|---|")
        print(f"| tessik-vek status | {cli_wall:.1f} | {cli_cpu:.1f} |")
        print(f"| ssh host true | {true_wall:.1f} | |")
        print(f"| ssh host <tool> status | {warm[0]:.1f} | {warm[1]:.1f} |")
        if relay_runs:
            relay_wall = sorted(run[0] for run in relay_runs)[1]
            relay_cpu = sorted(run[1] for run in relay_runs)[1]
            print(f"| tessik-vek status through the relay | {relay_wall:.1f} | {relay_cpu:.1f} |")
        print(f"ratio tessik-vek status / ssh host true: {cli_wall / true_wall:.2f} (goal 1.5); "
              f"/ ssh host <tool> status: {cli_wall / warm[0]:.2f}")
        if relay_runs:
            print(f"ratio through the relay / ssh host true: {relay_wall / true_wall:.2f} "
                  f"(goal 1.5); / ssh host <tool> status: {relay_wall / warm[0]:.2f}")
        subprocess.run(base + ["-S", cli_socket[0], "-O", "exit", "bench"], capture_output=True)
        subprocess.run(base + ["-S", socket_path, "-O", "exit", "bench"], capture_output=True)
    finally:
        if relay:
            relay.terminate()
            relay.wait()
        if sshd:
            sshd.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
