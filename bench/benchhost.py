"""What the Python benchmarks share: a loopback sshd of their own, the real host tool on a demo
configuration behind a wrapper that logs each run, and CPU figures read from /proc."""
import os
import re
import shutil
import socket
import subprocess
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def proc_cpu(pid, children=False):
    """CPU seconds of a process; with `children`, those of its reaped children as well."""
    fields = proc_stat(pid)
    if fields is None:
        return 0.0
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def proc_rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def descendants(root):
    """Every process below `root`, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = proc_stat(entry)
            if fields is not None:
                parents[int(entry)] = int(fields[1])
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        kids = [p for p, parent in parents.items() if parent == pid]
        found += kids
        todo += kids
    return found


def until(test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.2)
    return None


def relay_service(service, host_command, scratch, settings=""):
    """A relay set up with its own init in scratch/relay, serving on a free loopback port,
    with `settings` ("name=value" lines) added; returns the process, its address and an
    invitation code."""
    folder = f"{scratch}/relay"
    os.makedirs(folder)
    config = f"{folder}/relay.conf"
    # The address the app is given when it joins is the public one: the port listened on.
    port = free_port()
    subprocess.run([service, "--config", config, "init", "--public-url",
                    f"http://127.0.0.1:{port}", "--host-command", host_command], check=True,
                   stdout=subprocess.DEVNULL)
    text = open(config).read()
    text = re.sub(r"(?m)^listen=.*$", f"listen=127.0.0.1:{port}\n{settings}", text)
    open(config, "w").write(text)
    code = subprocess.run([service, "--config", config, "invite", "benchmark"], check=True,
                          capture_output=True, text=True).stdout.splitlines()[0]
    log = open(f"{folder}/serve.log", "w")
    process = subprocess.Popen([service, "--config", config, "serve"], stdout=log, stderr=log)
    url = until(lambda: (re.search(r"listening on (http://[0-9.:]+)",
                                   open(f"{folder}/serve.log").read()) or [None, None])[1], 10)
    if not url:
        sys.exit("tessik-vek-relay did not start listening")
    return process, url, code


def demo_host_tool(tool, scratch):
    """Sets the host tool up on a demo repository in `scratch`; returns the path of a wrapper
    that runs it there and logs each run's command to scratch/host-runs.log."""
    subprocess.run([tool, "init", "--demo", f"{scratch}/demo"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    command = f"{scratch}/host-command"
    with open(command, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {scratch}/host-runs.log\n"
                f"TESSIK_VEK_HOST_CONFIG={scratch}/demo/host.conf exec {tool} \"$@\"\n")
    os.chmod(command, 0o755)
    return command


def host_runs(scratch):
    """How many times the host tool's wrapper has run so far."""
    try:
        with open(f"{scratch}/host-runs.log") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


class LoopbackSshd:
    """An sshd on a free loopback port with throw-away keys, and the client's configuration
    for it: `ssh -F self.client_config bench` reaches it."""

    def __init__(self, scratch):
        self.scratch = scratch
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            f"{scratch}/{key}"], check=True)
        shutil.copy(f"{scratch}/client_key.pub", f"{scratch}/authorized_keys")
        self.port = free_port()
        with open(f"{scratch}/sshd_config", "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {scratch}/host_key\n"
                    f"PidFile {scratch}/sshd.pid\nAuthorizedKeysFile {scratch}/authorized_keys\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "StrictModes no\nPermitRootLogin prohibit-password\nLogLevel ERROR\n")
        host_key = open(f"{scratch}/host_key.pub").read().split()[:2]
        with open(f"{scratch}/known_hosts", "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {' '.join(host_key)}\n")
        self.client_config = f"{scratch}/client_config"
        with open(self.client_config, "w") as f:
            f.write(f"Host bench\n  HostName 127.0.0.1\n  Port {self.port}\n"
                    f"  IdentityFile {scratch}/client_key\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {scratch}/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                    "  StrictHostKeyChecking yes\n  LogLevel ERROR\n")
        # An ssh of its own for programs that take the client's path: the same with -F.
        self.ssh_path = f"{scratch}/ssh-client"
        with open(self.ssh_path, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {self.client_config} \"$@\"\n")
        os.chmod(self.ssh_path, 0o755)
        os.makedirs("/run/sshd", exist_ok=True)
        server = ["/usr/sbin/sshd", "-D", "-e", "-f", f"{scratch}/sshd_config"]
        if os.geteuid() == 0 and shutil.which("unshare"):
            # The account's login shell reads every remote command: a shell whose start-up
            # files load a toolchain (this machine's root bash takes about 85 ms) would hide
            # the client's own cost. As root the server sees /bin/sh, a build account's usual
            # light shell, through a password database of its own in a private mount namespace.
            with open("/etc/passwd") as f:
                lines = [line.rstrip("\n").split(":") for line in f]
            with open(f"{scratch}/passwd", "w") as f:
                for fields in lines:
                    if len(fields) == 7 and fields[2] == "0":
                        fields[6] = "/bin/sh"
                    f.write(":".join(fields) + "\n")
            server = ["/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
                      'mount --bind "$0" /etc/passwd && exec "$@"', f"{scratch}/passwd"] + server
            self.login_shell = "/bin/sh"
        else:
            self.login_shell = "the account's own"
        # Its log goes to a file: the port check below is a connection it complains about.
        with open(f"{scratch}/sshd.log", "w") as log:
            self.server = subprocess.Popen(server, stderr=log)
        wait_for_port(self.port)

    def cpu(self):
        """CPU seconds of the sshd sessions running now, and of what they reaped."""
        return sum(proc_cpu(pid, children=True) for pid in descendants(self.server.pid))

    def stop(self):
        for pid in descendants(self.server.pid):
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        self.server.terminate()
        self.server.wait()
