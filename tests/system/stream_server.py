"""An endless WAV stream of silence on loopback, sent at real-time pace, that counts its listeners."""
import http.server
import struct
import threading
import time

RATE = 8000  # 8-bit mono: one byte a sample


def wav_header():
    # The data size of a stream without end: the largest the format can say.
    size = 0xFFFFFFFF - 36
    return (b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE, 1, 8) + b"data" + struct.pack("<I", size))


class StreamServer:
    def __init__(self):
        self.lock = threading.Lock()
        self.listening = 0  # clients being sent the stream now
        self.served = 0     # clients ever sent any of it
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "audio/wav")
                self.end_headers()
                with owner.lock:
                    owner.listening += 1
                    owner.served += 1
                try:
                    self.wfile.write(wav_header())
                    chunk = b"\x80" * (RATE // 10)
                    while True:
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        time.sleep(0.1)
                except OSError:
                    pass
                finally:
                    with owner.lock:
                        owner.listening -= 1

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/stream.wav" % self.httpd.server_address[1]

    def counts(self):
        with self.lock:
            return self.listening, self.served

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
