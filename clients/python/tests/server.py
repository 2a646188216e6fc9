"""A real Brevault server for the tests: the binary named by BREVAULT_SERVER, started in a
scratch directory with a config that puts it on a free loopback port."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(_HERE))

import brevault  # noqa: E402

START_WAIT_SECONDS = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_binary():
    path = os.environ.get("BREVAULT_SERVER")
    if not path:
        raise RuntimeError("set BREVAULT_SERVER to the path of the server binary")
    return path


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="brevault_py_")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "configs"))
        with open(os.path.join(self.dir, "configs", "config.json"), "w") as f:
            json.dump({"server": {"host": "127.0.0.1", "port": self.port}, "storage": {"data_dir": "./data"}}, f)
        self.process = None

    def start(self):
        self.log = open(os.path.join(self.dir, "server.out"), "wb")
        self.process = subprocess.Popen([server_binary()], cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("server exited at start: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start listening: " + self.output())

    def output(self):
        with open(os.path.join(self.dir, "server.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(START_WAIT_SECONDS)
        finally:
            self.process = None
            self.log.close()
        if status != 0:
            raise RuntimeError("server ended with status %s: %s" % (status, self.output()))

    def remove(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self, **kwargs):
        return brevault.connect(host="127.0.0.1", port=self.port, timeout=120, **kwargs)
