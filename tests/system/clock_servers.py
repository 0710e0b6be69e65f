"""Live servers on loopback for the recording tests, each fed by ffmpeg from the clock tone.

- IcecastServer: Debian's icecast2 as a plain process with a generated configuration in a folder
  of its own, its burst on connect as shipped (64 KiB), on a free port.
- ClockFeed: ffmpeg sending the clock in real time (-re) to an icecast mount, with its progress
  read so that the source second on the air at any moment is known.
- HlsServer: ffmpeg writing the clock live as an HLS stream into a folder, served over HTTP; the
  newest segment listed at any moment is known.
- FlakyProxy: an HTTP server in front of a mount that answers the next request once with 503 when
  armed and then passes the stream on.
"""
import bisect
import grp
import http.client
import http.server
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import clock_tone

PASSWORD = "clocksource"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class IcecastServer:
    """icecast2 with the shipped listener burst: every new listener first gets the last 64 KiB."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wavelark-icecast-")
        self.port = None
        self.process = None
        for _ in range(5):
            self.port = free_port()
            self._write_config()
            with open(os.path.join(self.dir, "stdout.log"), "wb") as log:
                self.process = subprocess.Popen(["icecast2", "-c", os.path.join(self.dir, "icecast.xml")],
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            # It answers on its port before it changes its user, and may still give up after that.
            if wait_until(lambda: self.process.poll() is not None or self._answers_status(), 20):
                if self.process.poll() is None:
                    return
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
        raise RuntimeError("icecast2 did not start:\n" + self.logs())

    def _write_config(self):
        # icecast2 refuses to go on as root: started by root it must become another user, here
        # "nobody", once it has read its configuration and opened its logs (as root still).
        security = ""
        logs = os.path.join(self.dir, "log")
        os.makedirs(logs, exist_ok=True)
        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            # It opens its logs as that user.
            os.chmod(self.dir, 0o755)
            os.chown(logs, nobody.pw_uid, nobody.pw_gid)
            security = ("<security><chroot>0</chroot><changeowner><user>nobody</user><group>%s</group>"
                        "</changeowner></security>" % grp.getgrgid(nobody.pw_gid).gr_name)
        config = """<icecast>
  <location>loopback</location><admin>test@localhost</admin>
  <limits>
    <clients>100</clients><sources>8</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>{password}</source-password><relay-password>{password}</relay-password>
    <admin-user>admin</admin-user><admin-password>{password}</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>{dir}</basedir><logdir>{dir}/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>
  </logging>
  {security}
</icecast>
""".format(password=PASSWORD, port=self.port, dir=self.dir, security=security)
        with open(os.path.join(self.dir, "icecast.xml"), "w") as f:
            f.write(config)

    def _answers_status(self):
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            connection.request("GET", "/status-json.xsl")
            ok = connection.getresponse().status == 200
            connection.close()
            return ok
        except (OSError, http.client.HTTPException):
            return False

    def mount_url(self, mount):
        return "http://127.0.0.1:%d/%s" % (self.port, mount)

    def source_url(self, mount):
        return "icecast://source:%s@127.0.0.1:%d/%s" % (PASSWORD, self.port, mount)

    def mount_live(self, mount):
        """True once the mount answers a listener with 200."""
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3)
            connection.request("GET", "/" + mount)
            response = connection.getresponse()
            ok = response.status == 200 and len(response.read(1024)) > 0
            connection.close()
            return ok
        except (OSError, http.client.HTTPException):
            return False

    def logs(self):
        text = []
        for name in ("stdout.log", os.path.join("log", "error.log")):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text.append("--- icecast2 %s ---\n%s" % (name, f.read()[-4000:]))
        return "\n".join(text)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class _Progress:
    """Reads ffmpeg's -progress lines: the pairs (monotonic time, seconds written) give the source
    second being sent at any moment. The smallest difference between the two is the best estimate
    of the moment the source's second 0 went out, since a report can only come late."""

    def __init__(self, stream):
        self.lock = threading.Lock()
        self.origin = None
        self.samples = 0
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("ascii", "replace").strip()
            if line.startswith("out_time_us="):
                try:
                    written = int(line.split("=", 1)[1]) / 1e6
                except ValueError:
                    continue
                now = time.monotonic()
                if written <= 0:
                    continue
                with self.lock:
                    origin = now - written
                    self.origin = origin if self.origin is None else min(self.origin, origin)
                    self.samples += 1

    def clock(self, moment):
        with self.lock:
            return None if self.origin is None else moment - self.origin


def _clock_input():
    return ["-re", "-f", "lavfi", "-i", clock_tone.aevalsrc_graph(clock_tone.FEED_RATE)]


class ClockFeed:
    """ffmpeg sending the clock live to a mount: "mp3" at 128 kbit/s or "aac" (ADTS) at 96 kbit/s."""

    CODECS = {
        "mp3": (["-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"], "audio/mpeg"),
        "aac": (["-c:a", "aac", "-b:a", "96k", "-f", "adts"], "audio/aac"),
    }

    def __init__(self, server, mount, kind):
        self.server = server
        self.mount = mount
        codec, content_type = self.CODECS[kind]
        self.log_path = os.path.join(server.dir, mount + ".feed.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats_period", "0.1",
                 "-progress", "pipe:1", *_clock_input(), "-ac", "1", *codec,
                 "-content_type", content_type, server.source_url(mount)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.progress = _Progress(self.process.stdout)
        if not wait_until(lambda: self.process.poll() is not None or
                          (self.progress.samples > 5 and server.mount_live(mount)), 30):
            raise RuntimeError("the feed of /%s never went live:\n%s" % (mount, self.logs()))
        if self.process.poll() is not None:
            raise RuntimeError("the feed of /%s ended:\n%s" % (mount, self.logs()))

    @property
    def url(self):
        return self.server.mount_url(self.mount)

    def air(self, moment):
        """The source second on the air at the monotonic moment given."""
        return self.progress.clock(moment)

    def logs(self):
        with open(self.log_path, errors="replace") as f:
            return "--- feed of /%s ---\n%s" % (self.mount, f.read()[-4000:])

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.progress.thread.join(timeout=10)
        self.process.stdout.close()


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class HlsServer:
    """ffmpeg writes the clock live as HLS (2 s segments, 6 listed, older ones deleted) into a folder
    that a plain HTTP server serves. A watcher notes, every 50 ms, the end of the newest segment in
    source seconds: a listener cannot get anything later than that."""

    SEGMENT = 2.0

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wavelark-hls-")
        self.files = os.path.join(self.dir, "www")
        os.makedirs(self.files)
        self.log_path = os.path.join(self.dir, "writer.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *_clock_input(), "-ac", "1",
                 "-c:a", "aac", "-b:a", "96k", "-f", "hls", "-hls_time", str(self.SEGMENT),
                 "-hls_list_size", "6", "-hls_flags", "delete_segments+temp_file", "-hls_segment_filename",
                 os.path.join(self.files, "seg%05d.ts"), os.path.join(self.files, "live.m3u8")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        handler = lambda *a, **k: _QuietFiles(*a, directory=self.files, **k)  # noqa: E731
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.lock = threading.Lock()
        self.durations = {}  # segment number -> seconds
        self.edges = []  # (monotonic time, source second at the end of the newest segment)
        self.running = True
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()
        if not wait_until(lambda: self.process.poll() is not None or len(self.durations) >= 3, 40):
            raise RuntimeError("the HLS writer never listed three segments:\n" + self.logs())
        if self.process.poll() is not None:
            raise RuntimeError("the HLS writer ended:\n" + self.logs())

    @property
    def url(self):
        return "http://127.0.0.1:%d/live.m3u8" % self.httpd.server_address[1]

    def _watch(self):
        playlist = os.path.join(self.files, "live.m3u8")
        while self.running:
            try:
                with open(playlist) as f:
                    text = f.read()
            except OSError:
                text = ""
            duration = None
            found = {}
            for line in text.splitlines():
                m = re.match(r"#EXTINF:([0-9.]+)", line)
                if m:
                    duration = float(m.group(1))
                m = re.match(r"seg(\d+)\.ts$", line.strip())
                if m and duration is not None:
                    found[int(m.group(1))] = duration
                    duration = None
            if found:
                with self.lock:
                    self.durations.update(found)
                    # Segments are numbered from 0 with the source; the first ones were seen before
                    # they left the list, since the watcher looks far more often than one is cut.
                    newest = max(self.durations)
                    end = sum(self.durations.get(n, self.SEGMENT) for n in range(newest + 1))
                    if not self.edges or self.edges[-1][1] != end:
                        self.edges.append((time.monotonic(), end))
            time.sleep(0.05)

    def air(self, moment):
        with self.lock:
            index = bisect.bisect_right([t for t, _ in self.edges], moment) - 1
            return self.edges[index][1] if index >= 0 else None

    def logs(self):
        with open(self.log_path, errors="replace") as f:
            return "--- HLS writer ---\n%s" % f.read()[-4000:]

    def close(self):
        self.running = False
        self.httpd.shutdown()
        self.httpd.server_close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class FlakyProxy:
    """Passes GET requests on to an upstream stream, under a path of its own; once armed, the next
    request is answered with 503 instead, and the ones after it are passed on again."""

    def __init__(self, upstream_port, upstream_path, path):
        self.lock = threading.Lock()
        self.armed = False
        self.requests = []  # (status, monotonic time, User-Agent)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                if self.path != path:
                    self.send_error(404)
                    return
                agent = self.headers.get("User-Agent", "")
                with owner.lock:
                    refuse = owner.armed
                    owner.armed = False
                    owner.requests.append((503 if refuse else 200, time.monotonic(), agent))
                if refuse:
                    self.send_error(503, "Service Unavailable")
                    return
                try:
                    upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
                    upstream.request("GET", upstream_path, headers={"User-Agent": agent})
                    response = upstream.getresponse()
                    self.send_response(response.status)
                    self.send_header("Content-Type", response.getheader("Content-Type", "audio/aac"))
                    self.end_headers()
                    while True:
                        chunk = response.read1(16384)
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        self.wfile.flush()
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def arm(self):
        with self.lock:
            self.armed = True

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
