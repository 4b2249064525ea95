#!/usr/bin/env python3
"""The two peers of bench/loop_flood.sh.

  loop_flood.py camera DIR
      A plain RTSP camera (H.264 over interleaved TCP) that, once playing,
      sends one small packet every 40 ms, and while DIR/flood exists sends
      as fast as the connection takes them (or at DIR/flood's number of
      Mbit/s when it holds one). Prints "PORT n"; adds the bytes it sent to
      DIR/sent every second.
  loop_flood.py reader URL SECONDS
      Plays an rtsps:// address (Basic login from the URL, any certificate)
      for SECONDS and prints "worst_gap_ms packets" for the video: the longest
      time between two packets arriving, after the first second.
"""
import base64
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=flood\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n")


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(4096)
        if not data:
            return None, buf
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def header(text, name):
    for line in text.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return ""


def rtp(seq, ts, size):
    head = bytes([0x80, 96, (seq >> 8) & 0xFF, seq & 0xFF, (ts >> 24) & 0xFF, (ts >> 16) & 0xFF, (ts >> 8) & 0xFF,
                  ts & 0xFF, 0, 0, 0, 42])
    body = head + bytes([0x41]) + b"\x55" * (size - 13)
    return b"$\x00" + len(body).to_bytes(2, "big") + body


def serve_camera(conn, flag_dir):
    buf = b""
    while True:
        req, buf = read_request(conn, buf)
        if req is None:
            return
        method = req.split(" ", 1)[0]
        cseq = header(req, "CSeq")
        extra = ""
        if method == "OPTIONS":
            extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"
        elif method == "DESCRIBE":
            url = req.split(" ")[1]
            extra = f"Content-Base: {url}/\r\nContent-Type: application/sdp\r\nContent-Length: {len(SDP)}\r\n"
        elif method == "SETUP":
            extra = "Session: F1;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
        elif method == "PLAY":
            extra = "Session: F1\r\n"
        answer = f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}\r\n"
        if method == "DESCRIBE":
            answer += SDP
        conn.sendall(answer.encode())
        if method == "PLAY":
            break
    lock = threading.Lock()

    def answer_keepalives():
        rest = buf
        while True:
            req, rest = read_request(conn, rest)
            if req is None:
                return
            with lock:
                conn.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {header(req, 'CSeq')}\r\nSession: F1\r\n\r\n".encode())

    threading.Thread(target=answer_keepalives, daemon=True).start()
    burst = b"".join(rtp(i, i * 90, 1400) for i in range(700))  # about 1 MiB
    flag = os.path.join(flag_dir, "flood")
    seq, sent, counted = 0, 0, time.monotonic()
    while True:
        now = time.monotonic()
        if now - counted >= 1:
            with open(os.path.join(flag_dir, "sent"), "a") as f:
                f.write(f"{sent}\n")
            sent, counted = 0, now
        rate = None
        try:
            with open(flag) as f:
                text = f.read().strip()
            rate = float(text) if text else 0.0
        except FileNotFoundError:
            pass
        with lock:
            if rate is None:
                data = rtp(seq, seq * 3600, 200)
                seq = (seq + 1) & 0xFFFF
            else:
                data = burst
            conn.sendall(data)
        sent += len(data)
        if rate is None:
            time.sleep(0.04)
        elif rate > 0:
            time.sleep(len(data) * 8 / (rate * 1e6))


def camera(flag_dir):
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", 0))
    ln.listen(8)
    print(f"PORT {ln.getsockname()[1]}", flush=True)
    while True:
        conn, _ = ln.accept()

        def run(c=conn):
            try:
                serve_camera(c, flag_dir)
            except OSError:
                pass
            finally:
                c.close()

        threading.Thread(target=run, daemon=True).start()


def reader(url, seconds):
    u = urllib.parse.urlsplit(url)
    auth = base64.b64encode(f"{urllib.parse.unquote(u.username)}:{urllib.parse.unquote(u.password)}".encode()).decode()
    bare = f"rtsps://{u.hostname}:{u.port}{u.path}"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = ctx.wrap_socket(socket.create_connection((u.hostname, u.port)), server_hostname=u.hostname)
    cseq = [0]
    buf = [b""]

    def request(method, target, headers=""):
        cseq[0] += 1
        conn.sendall(f"{method} {target} RTSP/1.0\r\nCSeq: {cseq[0]}\r\nAuthorization: Basic {auth}\r\n{headers}\r\n"
                     .encode())
        while True:
            head, buf[0] = read_request(conn, buf[0])
            if head is None:
                sys.exit(f"{method}: connection closed")
            length = int(header(head, "Content-Length") or 0)
            while len(buf[0]) < length:
                buf[0] += conn.recv(65536)
            body, buf[0] = buf[0][:length].decode("latin-1"), buf[0][length:]
            if head.startswith("RTSP/"):
                if " 200 " not in head.split("\r\n")[0]:
                    sys.exit(f"{method}: {head.splitlines()[0]}")
                return head, body

    _, sdp = request("DESCRIBE", bare, "Accept: application/sdp\r\n")
    controls, media = [], None
    for line in sdp.splitlines():
        if line.startswith("m="):
            media = line.split()[0][2:]
            controls.append([media, None])
        elif line.startswith("a=control:") and controls:
            controls[-1][1] = line[len("a=control:"):]
    session = ""
    video_channel = None
    for i, (kind, control) in enumerate(controls):
        target = control if control and "://" in control else f"{bare}/{control}"
        head, _ = request("SETUP", target,
                          f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}\r\n" +
                          (f"Session: {session}\r\n" if session else ""))
        session = header(head, "Session").split(";")[0]
        if kind == "video" and video_channel is None:
            video_channel = 2 * i
    request("PLAY", bare, f"Session: {session}\r\n")
    start = time.monotonic()
    end = start + seconds
    last, worst, packets = None, 0.0, 0
    data = buf[0]
    conn.settimeout(1)
    while time.monotonic() < end:
        while len(data) >= 4 and data[0] == 0x24:
            size = int.from_bytes(data[2:4], "big")
            if len(data) < 4 + size:
                break
            if data[1] == video_channel:
                now = time.monotonic()
                packets += 1
                if last is not None and now - start > 1:
                    worst = max(worst, now - last)
                last = now
            data = data[4 + size:]
        if data and data[0] != 0x24:  # an answer or request of the server: skip its head
            cut = data.find(b"\r\n\r\n")
            if cut < 0:
                data += conn.recv(65536)
                continue
            data = data[cut + 4:]
            continue
        try:
            chunk = conn.recv(65536)
        except (socket.timeout, TimeoutError):
            continue
        if not chunk:
            break
        data += chunk
    print(f"{worst * 1000:.0f} {packets}")


if __name__ == "__main__":
    if sys.argv[1] == "camera":
        camera(sys.argv[2])
    else:
        reader(sys.argv[2], float(sys.argv[3]))
