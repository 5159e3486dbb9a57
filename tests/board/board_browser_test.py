#!/usr/bin/env python3
"""The board's page in headless chromium, driven over chromedriver's HTTP
API: a running development deployment (a service that goes on, its board
on loopback) publishes a round whose posts include markup; the page shows
them as text, and shows the next round without being reloaded. A
screenshot of the page is kept at the path given.

  board_browser_test.py LEADER CLIENT SCREENSHOT

Status 0 when it passes, 1 when it fails, 77 (skipped) when chromium or
chromedriver is missing."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROWS = 100
DATA_LEN = 256
WAIT_SECONDS = 60
MARKUP_POST = "<script>document.title='taken'</script><img src=x onerror=\"document.title='taken'\">"


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value is not None and value is not False and value != []:  # round 0 is a value
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def http_json(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


class Deployment:
    """posting_leader with its own follower, as a service that goes on whose
    rounds need two writers, and its board on a free loopback port."""

    def __init__(self, leader, client, work):
        self.client, self.work = client, work
        self.log = open(os.path.join(work, "leader.log"), "w+")
        self.leader = subprocess.Popen(
            [leader, "--port", "0", "--dir", os.path.join(work, "certificates"), "--rounds", "0", "--writes", "1",
             "--clients", "2", "--min-clients", "2", "--min-writers", "2", "--admission-seconds", "1",
             "--rows", str(ROWS), "--data-len", str(DATA_LEN), "--board", "127.0.0.1:0", "--keep-rounds", "5"],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.port = wait_for("the leader's port", lambda: self.line_value("port "))
        self.board = wait_for("the board's address", lambda: self.line_value("board "))

    def line_value(self, prefix):
        if self.leader.poll() is not None:
            fail("the leader ended:\n" + self.output())
        for line in self.output().splitlines():
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    def output(self):
        with open(self.log.name) as log:
            return log.read()

    def post(self, *lines):
        """Runs one client per line, at once; each posts its line and leaves."""
        env = dict(os.environ, LEADER_ENDPOINT="127.0.0.1:" + self.port,
                   LEADER_CA_FILE=os.path.join(self.work, "certificates", "ca.pem"),
                   FOLLOWER_KEYS_FILE=os.path.join(self.work, "certificates", "follower.fingerprint"))
        clients = [subprocess.Popen([self.client, "1", str(DATA_LEN), "1", str(ROWS)], env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in lines]
        for client, line in zip(clients, lines):
            client.stdin.write(line + "\n")
            client.stdin.close()
        for client in clients:
            out = client.stdout.read()
            if client.wait(timeout=WAIT_SECONDS) != 0:
                fail("a client failed:\n" + out + "\nthe leader:\n" + self.output())

    def newest_round(self):
        rounds = http_json("GET", self.board + "api/rounds")["rounds"]
        return rounds[0]["round"] if rounds else None

    def stop(self):
        if self.leader.poll() is None:
            self.leader.send_signal(signal.SIGTERM)
            try:
                self.leader.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.leader.kill()
                self.leader.wait()


class Browser:
    """Headless chromium through chromedriver, on a free loopback port."""

    def __init__(self, work):
        self.port = free_port()
        self.driver = subprocess.Popen(["chromedriver", "--port=" + str(self.port)], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for("chromedriver", self.ready, 30)
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--window-size=412,915",
                "--user-data-dir=" + os.path.join(work, "profile")]
        capabilities = {"browserName": "chrome", "goog:chromeOptions": {"binary": shutil.which("chromium"),
                                                                       "args": args}}
        answer = http_json("POST", self.base + "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.session = self.base + "/session/" + answer["value"]["sessionId"]

    def ready(self):
        try:
            return http_json("GET", self.base + "/status")["value"]["ready"]
        except (urllib.error.URLError, ConnectionError):
            return False

    def open(self, url):
        http_json("POST", self.session + "/url", {"url": url})

    def run(self, script, *args):
        return http_json("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})["value"]

    def screenshot(self, path):
        png = base64.b64decode(http_json("GET", self.session + "/screenshot")["value"])
        with open(path, "wb") as out:
            out.write(png)

    def close(self):
        try:
            http_json("DELETE", self.session)
        except Exception:  # the browser may be gone already; chromedriver ends below anyway
            pass
        self.driver.terminate()
        self.driver.wait()


POSTS_OF_ROUND = "return Array.from(document.querySelectorAll('#round-' + arguments[0] + ' .post'))" \
                 ".map((e) => e.textContent);"


def check_board(deployment, browser, screenshot):
    deployment.post("news: " + MARKUP_POST, "sport: home side wins 2-1")
    first = wait_for("the first round on the board", deployment.newest_round)
    browser.open(deployment.board)
    texts = wait_for("round %d on the page" % first, lambda: browser.run(POSTS_OF_ROUND, first), 10)
    if sorted(texts) != sorted([MARKUP_POST, "home side wins 2-1"]):
        fail("the page shows %r" % texts)
    # The markup stayed text: no script of its, no image, the title as it was.
    if browser.run("return document.scripts.length;") != 1 or browser.run("return document.images.length;") != 0:
        fail("a post became markup")
    if browser.run("return document.title;") != "Board":
        fail("a post's script ran")
    paint = browser.run("const p = performance.getEntriesByName('first-contentful-paint')[0];"
                        " return p ? p.startTime : null;")
    print("first contentful paint: %s ms" % (round(paint) if paint is not None else "unknown"))

    browser.run("window.boardNotReloaded = true;")
    deployment.post("weather: frost tonight", "news: the next round")
    second = wait_for("the next round on the board",
                      lambda: (lambda newest: newest if newest is not None and newest > first else None)(
                          deployment.newest_round()))
    shown = time.monotonic()
    texts = wait_for("round %d on the page" % second, lambda: browser.run(POSTS_OF_ROUND, second), 10)
    print("round %d shown %.2f s after the board listed it" % (second, time.monotonic() - shown))
    if sorted(texts) != sorted(["frost tonight", "the next round"]):
        fail("the page shows %r for the next round" % texts)
    if browser.run("return window.boardNotReloaded === true;") is not True:
        fail("the page was reloaded")
    if not browser.run(POSTS_OF_ROUND, first):
        fail("the first round went from the page")
    browser.screenshot(screenshot)
    print("screenshot: " + screenshot)


def main():
    leader, client, screenshot = sys.argv[1:4]
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("SKIPPED: chromium and chromedriver are needed (scripts/setup installs them)")
        return 77
    with tempfile.TemporaryDirectory(prefix="board-browser-") as work:
        deployment = Deployment(leader, client, work)
        browser = None
        try:
            browser = Browser(work)
            check_board(deployment, browser, screenshot)
        finally:
            if browser:
                browser.close()
            deployment.stop()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
