"""Starting the real server (optionally under strace) and talking to it, for the strace checks."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

REPLY_END = re.compile(rb"(?:^|\n)Affected rows: \d+\n$")


def find_binary(build_dir, name):
    for path in (os.path.join(build_dir, "apps", name, name), os.path.join(build_dir, name)):
        if os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise SystemExit(f"no {name} binary under {build_dir}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process over a data directory that outlives restarts."""

    def __init__(self, build_dir, work_dir=None):
        self.binary = find_binary(build_dir, "server")
        self.dir = work_dir or tempfile.mkdtemp(prefix="brevault_strace_")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "configs"), exist_ok=True)
        with open(os.path.join(self.dir, "configs", "config.json"), "w") as f:
            f.write('{"server": {"host": "127.0.0.1", "port": %d}, "storage": {"data_dir": "./data"}}' % self.port)
        self.proc = None
        self.stdout_path = os.path.join(self.dir, "server.out")

    def start(self, strace_args=None, trace_path=None, timeout=60):
        """Starts the server; under strace when `strace_args` is given (a list, the trace
        written to `trace_path`). Returns once it listens, or None when it exited first."""
        command = [self.binary]
        if strace_args is not None:
            command = ["strace", "-f", "-o", trace_path] + strace_args + ["--"] + command
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
        self.out = open(self.stdout_path, "w+b")
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if b"Brevault server listening on" in self.output():
                return self.proc
            if self.proc.poll() is not None:
                return None
            time.sleep(0.02)
        raise RuntimeError("server did not start listening: " + self.output().decode(errors="replace"))

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def server_pid(self):
        """The server's own pid: strace's child when it runs under strace."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            children = []
        return int(children[0]) if children else self.proc.pid

    def stop(self, timeout=60):
        """SIGTERM to the server, then the exit status of what was started (SIGKILL after
        `timeout` seconds)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            os.kill(self.server_pid(), signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def connect(self):
        return Client(self.port)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    def __init__(self, port, timeout=120):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def ask(self, sql):
        """Sends one statement; returns its reply, or None when the connection ended first."""
        try:
            self.sock.sendall(sql.encode() + b"\n")
            while True:
                if self.buffer.startswith(b"Error: ") and b"\n" in self.buffer:
                    end = self.buffer.index(b"\n") + 1
                    break
                if REPLY_END.search(self.buffer):
                    end = len(self.buffer)
                    break
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                self.buffer += chunk
        except OSError:
            return None
        reply, self.buffer = self.buffer[:end], self.buffer[end:]
        return reply.decode(errors="replace")

    def close(self):
        self.sock.close()
