"""velmod against clients that misbehave, for velmod.sh robust.

   robust.py SOCKET VELMOGPIO

Each misbehaving client gets its refusal; a client that stalls in the
middle of a request, and one that floods requests without reading the
answers, hold up nobody: velmogpio, run meanwhile, answers within a
second. Prints what velmod answered, one line each, for the test to
compare."""
import socket
import subprocess
import sys
import time

path, velmogpio = sys.argv[1], sys.argv[2]
MAP = "0,2,3,4,1,2,6,7"


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    return s


def answer(s):
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            return data.decode(errors="replace") + "<end>"
        data += chunk
    return data.decode(errors="replace").rstrip("\n")


def ask(s, request):
    s.sendall(request + b"\n")
    print(answer(s))


def ended(s):
    """Whether velmod ended the connection (reads to its end)."""
    try:
        return s.recv(100) == b""
    except OSError:
        return True


# A client that stalls in the middle of a request, and one that floods.
stalled = connect()
stalled.sendall(b"set 0x500 " + MAP.encode() + b" 6")
flood = connect()
flood.setblocking(False)
sent = 0
try:
    while sent < 20000:
        flood.send(b"get 0x500 " + MAP.encode() + b" 6\n")
        sent += 1
except BlockingIOError:
    pass

start = time.monotonic()
run = subprocess.run([velmogpio, "get", "6"], capture_output=True, text=True, timeout=10)
took = time.monotonic() - start
print(run.stdout.strip(), run.stderr.strip(), "within a second" if took < 1 else "after %.1f s" % took)

good = connect()
for request in [b"hello 1", b"get 0x500 " + MAP.encode() + b" 6", b"set 0x500 " + MAP.encode() + b" 6 0",
                b"get 0x500 " + MAP.encode() + b" 6", b"set 0x500 " + MAP.encode() + b" 9 0",
                b"set 0x500 " + MAP.encode() + b" 6 2", b"config 0x500 " + MAP.encode() + b" 256",
                b"set 0x600 " + MAP.encode() + b" 6 1", b"set 0x500 0,2,3,4,1,5,6,7 6 1", b"in 0x80",
                b"in 0x538", b"out 0x61 0x03", b"frob 1 2", b"\x01\x02\xff", b"set 0x500", b"",
                b"set 0x500 " + MAP.encode() + b" 06 1", b"watch 9"]:
    ask(good, request)

long = connect()
long.sendall(b"x" * 300)
print(answer(long), "ended" if ended(long) else "still open")

other = connect()
ask(other, b"hello 2")
print("ended" if ended(other) else "still open")

bad = connect()
for _ in range(8):
    bad.sendall(b"nonsense\n")
print(" | ".join(answer(bad) for _ in range(8)), "ended" if ended(bad) else "still open")

flood.close()
stalled.settimeout(10)
print(answer(stalled), "ended" if ended(stalled) else "still open")
