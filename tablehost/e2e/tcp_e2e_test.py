#!/usr/bin/env python3
"""tablehost as a process of its own, reached by real TCP clients on port 5050.

Runs inside a private network namespace (ctest starts it under `unshare --net`): loopback is
brought up and a veth pair carries an address, since the server listens only once the host has an
address other than 127.0.0.1. Usage: tcp_e2e_test.py TABLEHOST SQLQ [unittest arguments]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TABLEHOST = SQLQ = None
PORT = 5050

SCHEMA = (
    'DATABASE "TCP Anlage"\r\n'
    "DIR_DATA \\VarnFlash\\data\r\n"
    "DBGMSG\r\n"
    "{winsock}"
    "TABLE k7Log Log 100 80\r\nITEM AUTO_ID N Y\r\nITEM TIME DT Y\r\nITEM CLIENT A Y\r\nITEM TEXT A Y\r\nEND\r\n"
    "TABLE T\r\nITEM AUTO_ID N Y\r\nITEM Name A Y I\r\nITEM Wert F2 Y\r\nEND\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('a', 1.5);\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('b', 2);\r\n"
    "SQL INSERT INTO T (Name, Wert) VALUES ('c', -3);\r\n"
    "TABLE Leer\r\nITEM AUTO_ID N Y\r\nITEM X I Y\r\nEND\r\n"
)

LISTING = (
    "#TABLE k7Log\r\n#ITEM AUTO_ID\r\n#ITEM TIME\r\n#ITEM CLIENT\r\n#ITEM TEXT\r\n"
    "#TABLE T\r\n#ITEM AUTO_ID\r\n#ITEM Name\r\n#ITEM Wert\r\n"
    "#TABLE Leer\r\n#ITEM AUTO_ID\r\n#ITEM X\r\n"
    "\r\n"
).encode()


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def setUpModule():
    sh("ip link set lo up")
    sh("ip link add th0 type veth peer name th1")
    sh("ip addr add 10.78.0.1/24 dev th0")
    sh("ip link set th0 up && ip link set th1 up")


class Client:
    def __init__(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def read_until(self, end, timeout=5.0):
        """Bytes up to and including `end` (b"" at a closed connection before it)."""
        self.s.settimeout(timeout)
        while end not in self.buf:
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                out, self.buf = self.buf, b""
                return out
            self.buf += chunk
        i = self.buf.index(end) + len(end)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def answer(self, line, timeout=5.0):
        """One statement line; its answer up to the empty line that ends it."""
        self.send(line.encode("cp1252") + b"\r\n")
        return self.read_answer(timeout)

    def read_answer(self, timeout=5.0):
        head = self.read_until(b"\r\n", timeout)
        if head is None or head == b"\r\n":  # an answer without rows is the empty line alone
            return head
        # more rows up to the empty line, or the empty line right behind the first row
        end = b"\r\n" if self.buf.startswith(b"\r\n") else b"\r\n\r\n"
        rest = self.read_until(end, timeout)
        return None if rest is None else head + rest

    def closed(self, timeout=5.0):
        self.s.settimeout(timeout)
        try:
            while True:
                chunk = self.s.recv(4096)
                if not chunk:
                    return True
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.s.close()


class Tablehost(unittest.TestCase):
    winsock = True

    def setUp(self):
        base = os.environ.get("K7_TEST_TMP", tempfile.gettempdir())
        os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="th-tcp-", dir=base)
        os.makedirs(os.path.join(self.root, "VarnFlash"))
        with open(os.path.join(self.root, "VarnFlash", "DBSchema.txt"), "wb") as f:
            f.write(SCHEMA.format(winsock="WINSOCK\r\n" if self.winsock else "").encode())
        self.prepare()
        env = dict(os.environ, K7_ROOT=self.root)
        self.proc = subprocess.Popen([TABLEHOST], env=env)
        self.clients = []

    def prepare(self):
        pass

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if not os.environ.get("K7_KEEP_TMP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def client(self):
        c = Client()
        self.clients.append(c)
        return c

    def log(self):
        with open(os.path.join(self.root, "log", "dbgout-Tabs.log"), "rb") as f:
            return f.read()


class Answers(Tablehost):
    def test_rows_then_an_empty_line_errors_as_one_line(self):
        c = self.client()
        cases = [
            ("SELECT Name, Wert FROM T;", b"'a'\t1.50\r\n'b'\t2.00\r\n'c'\t-3.00\r\n\r\n"),
            ("SELECT Wert FROM T WHERE Name = 'b';", b"2.00\r\n\r\n"),
            ("SELECT * FROM Leer;", b"\r\n"),
            ("UPDATE T SET Wert = 4 WHERE Name = 'c';", b"OK\r\n\r\n"),
            ("SELECT Wert FROM T WHERE Name = 'c';", b"4.00\r\n\r\n"),
            ("SELECT COUNT(*) FROM T;", b"3\r\n\r\n"),
        ]
        for line, want in cases:
            self.assertEqual(c.answer(line), want, line)
        for line in ("SELECT * FROM Nix;", "SELECT * FROM T", "DELETE T;"):
            got = c.answer(line)
            self.assertIsNotNone(got, line)
            text = got[:-4]
            self.assertTrue(text and b"\r\n" not in text, (line, got))  # one line of text

    def test_tcp_commands(self):
        c = self.client()
        # Only the request driver and the serial link know "#version": here it is any other word.
        for word in ("#version", "#tables", "#x y z", "#" + "w" * 40):
            c.send(word.encode() + b"\r\n")
            self.assertEqual(c.read_until(b"\r\n\r\n"), LISTING, word)
        for word in ("#log-", "#pi"):
            c.send(word.encode() + b"\r\n")
            self.assertEqual(c.read_until(b"\r\n"), b"\r\n", word)
        self.assertEqual(c.answer("SELECT * FROM Leer;"), b"\r\n")  # still serving

    def test_log_plus_queues_every_line_for_k7Log(self):
        c = self.client()
        c.send(b"#log+\r\n")
        self.assertEqual(c.read_until(b"\r\n"), b"\r\n")
        c.answer("SELECT * FROM Leer;")
        c.send(b"#log-\r\n")
        self.assertEqual(c.read_until(b"\r\n"), b"\r\n")
        c.answer("SELECT Name FROM T;")
        texts = b""
        for _ in range(50):  # the main loop writes the queue when it is idle
            texts = c.answer("SELECT TEXT FROM k7Log;")
            if b"#log-" in texts:
                break
            time.sleep(0.1)
        # A line is queued before it is handled: "#log+" itself is not, "#log-" is.
        self.assertEqual(texts, b"'Start'\r\n'SELECT * FROM Leer;'\r\n'#log-'\r\n\r\n")

    def test_long_line_is_lost_and_the_next_served(self):
        c = self.client()
        c.send(b"SELECT Name FROM T WHERE Name = '" + b"x" * 1100 + b"';\r\n")
        c.send(b"SELECT Wert FROM T WHERE Name = 'a';\r\n")
        self.assertEqual(c.read_answer(), b"1.50\r\n\r\n")
        # A tail of the lost line must not pass for a statement.
        c.send(b"x" * 1023 + b"DELETE FROM T;\r\n")
        self.assertEqual(c.answer("SELECT COUNT(*) FROM T;"), b"3\r\n\r\n")

    def test_cr_without_lf_ends_the_connection(self):
        c = self.client()
        self.assertEqual(c.answer("SELECT * FROM Leer;"), b"\r\n")
        c.send(b"SELECT * FROM Leer;\rX\r\n")
        self.assertTrue(c.closed())
        self.assertEqual(self.client().answer("SELECT * FROM Leer;"), b"\r\n")

    def test_seventeen_clients_are_served_the_eighteenth_waits(self):
        first = [self.client() for _ in range(17)]
        for c in first:
            self.assertEqual(c.answer("SELECT * FROM Leer;"), b"\r\n")
        waiting = self.client()  # taken by the kernel's queue, not by the server
        waiting.send(b"SELECT Wert FROM T WHERE Name = 'b';\r\n")
        self.assertIsNone(waiting.read_answer(timeout=1.0))
        first[0].close()
        self.clients.remove(first[0])
        self.assertEqual(waiting.read_answer(timeout=5.0), b"2.00\r\n\r\n")

    def test_end_stops_the_server_with_status_0(self):
        c = self.client()
        c.send(b"#end\r\n")
        self.assertEqual(c.read_until(b"\r\n"), b"Terminate Tabsrv\r\n")
        self.assertEqual(self.proc.wait(timeout=5), 0)


class Reboot(Tablehost):
    def prepare(self):
        # A CMOS image with a shutdown byte left over from an earlier start.
        os.makedirs(os.path.join(self.root, "dev"), exist_ok=True)
        cmos = bytearray(128)
        cmos[0x0F] = 0x0A
        with open(os.path.join(self.root, "dev", "cmos"), "wb") as f:
            f.write(cmos)

    def test_warm_clears_the_shutdown_byte_and_asks_for_a_reboot(self):
        for word in ("#warm", "#init"):
            if word == "#init":
                self.tearDown()
                self.setUp()
            c = self.client()
            c.send(word.encode() + b"\r\n")
            self.assertEqual(self.proc.wait(timeout=10), 86, word)  # the platform's reboot status
            with open(os.path.join(self.root, "dev", "cmos"), "rb") as f:
                self.assertEqual(f.read()[0x0F], 0, word)
            with open(os.path.join(self.root, "run", "reboot"), "rb") as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 1, word)
            self.assertTrue(lines[0].startswith(b"warm cmos0f=0x00 "), lines)


class WithoutWinsock(Tablehost):
    winsock = False

    def test_no_port_without_winsock_line(self):
        env = dict(os.environ, K7_ROOT=self.root)
        for _ in range(200):  # until the server has started
            out = subprocess.run([SQLQ, "-t", "20", "#signatur"], env=env, capture_output=True, timeout=60)
            if out.returncode != 2:
                break
            time.sleep(0.05)
        self.assertEqual(out.stdout, b"[ff 80] TCP Anlage\n", out.stderr)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", PORT), timeout=2).close()


if __name__ == "__main__":
    TABLEHOST, SQLQ = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
