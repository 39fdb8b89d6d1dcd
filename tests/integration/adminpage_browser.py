#!/usr/bin/python3
"""The admin page in a real headless browser (Debian's chromium driven by
chromium-driver through python3-selenium) against a running node.

A small front server on 127.0.0.1 stands between the browser and the node:
it answers the page's three refresh paths ("/api/exchange/status",
"/api/network/users", "/api/peers") with fixed JSON of the shapes the node
gives, counts those requests, can make one of them answer 500, and passes
every other request (the page itself, the admin commands) to the node,
recording the command bodies. It also serves "/framed", a page that holds
the admin page in a frame.

Usage: adminpage_browser.py NODE_URL ADMIN_KEY ARTIFACT_DIR
Exit status: 0 passed, 1 failed (the reason on standard error), 77 no
browser on this machine (the reason on standard output).
"""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("python3-selenium is not installed (scripts/deps.sh --test installs it)")
    sys.exit(SKIP)

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"

PUBLIC_KEY = "02" + "ab" * 32  # 66 characters
MARKUP_URL = 'http://peer.example/<img src=x id="injected">'

EXCHANGE = {
    "status": "ok", "latest_block_id": "42", "sync_progress": "97.5", "genesis_match": "yes",
    "wallet_balance": "100", "public_key": PUBLIC_KEY, "local_peers": "3", "peer_sync": "yes",
    "issued_supply": "0.5", "ledger_balance_total": "2.25",
}
USERS = {"status": "ok", "users": [
    {"name": "alice", "balance": "12.5", "public_key": PUBLIC_KEY},
    {"name": "", "balance": "0", "public_key": "short-key"},
]}
PEERS = {"status": "ok", "peers": [
    {"url": MARKUP_URL, "reachable": "yes", "latest_block_id": "41", "score": "7"},
]}
FIXED = {"/api/exchange/status": EXCHANGE, "/api/network/users": USERS, "/api/peers": PEERS}
FRAMED = b'<!DOCTYPE html><html><body><iframe id="f" src="/admin" width="800" height="600"></iframe></body></html>'


class Front:
    """What the front server has seen and how it answers."""

    def __init__(self, node):
        self.node = node.rstrip("/")
        self.lock = threading.Lock()
        self.counts = {path: [] for path in FIXED}  # path -> arrival times
        self.failing = None  # a refresh path that answers 500
        self.hold_until = 0.0  # refresh answers wait until then
        self.command_bodies = []

    def count(self, path):
        with self.lock:
            return len(self.counts[path])


def make_handler(front):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            # A long cache lifetime: a page that used the cache would stop
            # reaching the server.
            self.send_header("Cache-Control", "max-age=600")
            self.end_headers()
            self.wfile.write(body)

        def forward(self, method, body=None):
            req = urllib.request.Request(front.node + self.path, data=body, method=method)
            if body is not None:
                req.add_header("Content-Type", self.headers.get("Content-Type", "application/octet-stream"))
            try:
                with urllib.request.urlopen(req, timeout=20) as r:
                    self.answer(r.status, r.read(), r.headers.get("Content-Type", "text/plain"))
            except urllib.error.HTTPError as e:
                self.answer(e.code, e.read(), e.headers.get("Content-Type", "text/plain"))

        def do_GET(self):
            if self.path in FIXED:
                with front.lock:
                    front.counts[self.path].append(time.monotonic())
                    failing = front.failing == self.path
                    hold = front.hold_until - time.monotonic()
                if hold > 0:
                    time.sleep(hold)
                if failing:
                    return self.answer(500, b'{"status":"error"}', "application/json")
                return self.answer(200, json.dumps(FIXED[self.path]).encode(), "application/json")
            if self.path == "/framed":
                return self.answer(200, FRAMED, "text/html")
            self.forward("GET")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/api/admin/command":
                with front.lock:
                    front.command_bodies.append(body.decode())
            self.forward("POST", body)

    return Handler


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def set_viewport(driver, width, height=900):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def column_count(driver):
    return driver.execute_script(
        "return getComputedStyle(document.querySelector('.grid')).gridTemplateColumns.split(' ').length;")


def run(driver, front, base, key, artifacts):
    shot = lambda name: driver.save_screenshot(os.path.join(artifacts, name + ".png"))
    set_viewport(driver, 1280)

    # Before the first refresh completes (its answers held back): "-".
    with front.lock:
        front.hold_until = time.monotonic() + 2.0
    loaded = time.monotonic()
    driver.get(base + "/admin")
    for panel in ("latest", "wallet", "network", "supply", "users", "peers"):
        check(text(driver, panel) == "-", panel + " shows - before the first refresh: " + text(driver, panel))
    check(text(driver, "output") ==
          "Configure settings.dat with admin_api_key:<secret> to enable command execution.",
          "initial output: " + text(driver, "output"))
    shot("before-refresh")

    # The panels after it.
    wait_for("the first refresh", lambda: text(driver, "latest") == "42")
    check(text(driver, "latest-line") == "Sync 97.5% / Genesis yes", "latest line: " + text(driver, "latest-line"))
    check(text(driver, "wallet") == "100 VNL", "wallet: " + text(driver, "wallet"))
    check(text(driver, "wallet-line") == PUBLIC_KEY[:12] + "..." + PUBLIC_KEY[-6:],
          "short key: " + text(driver, "wallet-line"))
    check(text(driver, "network") == "3", "network: " + text(driver, "network"))
    check("success" in driver.find_element(By.ID, "network-line").get_attribute("class"), "peer sync styled")
    check(text(driver, "supply") == "0.5 VNL", "supply: " + text(driver, "supply"))
    check(text(driver, "supply-line") == "Ledger 2.25 VNL", "ledger: " + text(driver, "supply-line"))
    users = [[c.text for c in r.find_elements(By.CSS_SELECTOR, "th,td")]
             for r in driver.find_elements(By.CSS_SELECTOR, "#users tr")]
    check(users == [["Name", "Balance", "Address"], ["alice", "12.5", PUBLIC_KEY[:12] + "..." + PUBLIC_KEY[-6:]],
                    ["-", "0", "short-key"]], "users table: %r" % users)
    peers = [[c.get_attribute("textContent") for c in r.find_elements(By.CSS_SELECTOR, "th,td")]
             for r in driver.find_elements(By.CSS_SELECTOR, "#peers tr")]
    check(peers == [["URL", "Reachable", "Block", "Score"], [MARKUP_URL, "yes", "41", "7"]], "peers table: %r" % peers)
    check(driver.execute_script("return document.querySelectorAll('#injected, #peers img').length;") == 0,
          "markup from a peer URL made an element")
    shot("filled")

    # Three fetches of each path within 11 s of the load, none from the cache.
    wait_for("three refreshes", lambda: all(front.count(p) >= 3 for p in FIXED), timeout=12.0)
    with front.lock:
        for path, times in front.counts.items():
            check(len([t for t in times if t - loaded <= 11.0]) >= 3, path + " fetched three times within 11 s")

    # A failing answer: the error shown, the panels kept.
    with front.lock:
        front.failing = "/api/network/users"
    wait_for("the refresh error",
             lambda: text(driver, "output") == "Refresh failed: /api/network/users returned 500", timeout=8.0)
    check(text(driver, "wallet") == "100 VNL" and text(driver, "latest") == "42", "panels kept after an error")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#users tr")) == 3, "users table kept after an error")
    shot("refresh-failed")
    with front.lock:
        front.failing = None

    # A command with the key: the answer re-indented, the body api_key then command.
    driver.find_element(By.ID, "key").send_keys(key)
    field = driver.find_element(By.ID, "command")
    field.clear()
    field.send_keys("  peers ")
    with front.lock:
        front.command_bodies.clear()
    driver.find_element(By.ID, "run").click()
    wait_for("the command's answer", lambda: text(driver, "output").startswith("{\n  \"status\": \"ok\""))
    req = urllib.request.Request(front.node + "/api/admin/command",
                                 data=("api_key=" + key + "&command=peers").encode(), method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        expected = json.dumps(json.loads(r.read().decode()), indent=2, ensure_ascii=False)
    shown = driver.find_element(By.ID, "output").get_attribute("textContent")
    check(shown == expected, "command output:\n%s\nexpected:\n%s" % (shown, expected))
    with front.lock:
        bodies = list(front.command_bodies)
    check(bodies == ["api_key=" + key + "&command=peers"], "command bodies: %r" % bodies)
    shot("command")

    # Each command button fills the field and runs it.
    words = ["status", "network", "sync", "recover", "users", "mempool", "blockchain", "peers", "exchange",
             "accounts"]
    buttons = driver.find_elements(By.CSS_SELECTOR, ".commands button")
    check([b.text for b in buttons] == words, "command buttons: %r" % [b.text for b in buttons])
    for word, button in zip(words, buttons):
        with front.lock:
            front.command_bodies.clear()
        button.click()
        check(field.get_attribute("value") == word, "field after the %s button" % word)
        wait_for("the %s command" % word, lambda: front.command_bodies == ["api_key=" + key + "&command=" + word])

    # Nothing kept: no storage, no cookie, the URL unchanged; a reload
    # starts with an empty key field.
    check(driver.execute_script("return localStorage.length + sessionStorage.length;") == 0, "web storage used")
    check(driver.execute_script("return document.cookie;") == "", "cookie set")
    check(driver.get_cookies() == [], "cookies: %r" % driver.get_cookies())
    check(driver.current_url == base + "/admin", "URL changed: " + driver.current_url)
    check(key not in driver.current_url, "key in the URL")
    driver.refresh()
    wait_for("the page after a reload", lambda: text(driver, "latest") == "42")
    check(driver.find_element(By.ID, "key").get_attribute("value") == "", "key field kept after a reload")
    check(driver.find_element(By.ID, "key").get_attribute("type") == "password", "key field is a password field")

    # Four columns down to 900 px, one below; the header stays at the top.
    for width, columns in ((1280, 4), (900, 4), (899, 1), (800, 1)):
        set_viewport(driver, width)
        got = wait_for("%d columns at %d px" % (columns, width),
                       lambda: column_count(driver) == columns and column_count(driver), timeout=5.0)
        check(got == columns, "columns at %d px" % width)
        shot("width-%d" % width)
    set_viewport(driver, 800, 400)
    driver.execute_script("window.scrollTo(0, 600);")
    wait_for("scrolling", lambda: driver.execute_script("return window.scrollY;") > 100, timeout=5.0)
    top = driver.execute_script("return document.querySelector('header').getBoundingClientRect().top;")
    check(abs(top) < 1, "header top after scrolling: %r" % top)
    shot("scrolled")

    # Inside a frame: nothing shown.
    set_viewport(driver, 1280)
    driver.get(base + "/framed")
    driver.switch_to.frame(driver.find_element(By.ID, "f"))
    wait_for("the framed page's script",
             lambda: driver.execute_script("return document.documentElement.childElementCount;") == 0)
    driver.switch_to.default_content()
    shot("framed")

    # The page's own script and style ran under its policy.
    errors = [e for e in driver.get_log("browser") if "Content Security Policy" in e.get("message", "")]
    check(not errors, "policy violations: %r" % errors)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 1
    node, key, artifacts = sys.argv[1:]
    for path in (CHROMIUM, DRIVER):
        if not os.path.exists(path):
            print(path + " is not installed (scripts/deps.sh --test installs chromium and chromium-driver)")
            return SKIP
    os.makedirs(artifacts, exist_ok=True)
    front = Front(node)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(front))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]

    # A profile of its own for each run, so that two suites at once (or a
    # browser left over from a killed run) never share one.
    profile = tempfile.mkdtemp(prefix="varnel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    try:
        run(driver, front, base, key, artifacts)
    except Failure as failure:
        try:
            driver.save_screenshot(os.path.join(artifacts, "failure.png"))
        except Exception:
            pass
        print("FAILED: " + str(failure), file=sys.stderr)
        return 1
    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
