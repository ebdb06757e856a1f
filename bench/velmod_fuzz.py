"""Feeds velmod random requests for a while and checks it still serves.

    python3 bench/velmod_fuzz.py SOCKET SECONDS [SEED]

Run by hand against a velmod on the virtual board (velmod under
velmo-emu, best built in the sanitize preset), e.g.

    velmo-emu -- build/sanitize/bin/velmod --socket /tmp/f.sock --group 0 --config /dev/null &
    python3 bench/velmod_fuzz.py /tmp/f.sock 180

Each round opens a few connections and sends each a mix of mutated valid
requests, random bytes, long lines, partial lines and abrupt closes; then
a fresh connection must get "ok velmod 1" to "hello 1" within 2 s. Ends
with the rounds and requests sent; status 1 when velmod stopped serving."""
import random
import socket
import sys
import time

path, seconds = sys.argv[1], float(sys.argv[2])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
MAP = "0,2,3,4,1,2,6,7"
VALID = ["hello 1", "config 0x500 %s 15" % MAP, "get 0x500 %s 6" % MAP, "set 0x500 %s 6 1" % MAP,
         "claim 0x500 %s 6" % MAP, "release 0x500 %s 6" % MAP, "in 0x538", "out 0x538 0x04", "info",
         "watch 3,6", "set 0x500 %s 5 0" % MAP, "config 0x500 %s 256" % MAP]


def mutate(line):
    b = bytearray(line.encode())
    for _ in range(rng.randint(0, 4)):
        op = rng.randint(0, 4)
        i = rng.randint(0, max(len(b) - 1, 0))
        if op == 0 and b:
            b[i] = rng.randint(0, 255)
        elif op == 1:
            b.insert(i, rng.choice(b" ,0x9-\n\x00\xff"))
        elif op == 2 and b:
            del b[i]
        elif op == 3:
            b += bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 40)))
        else:
            b = b[:i] + b[i:] * 2
    return bytes(b)


def alive():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    try:
        s.connect(path)
        s.sendall(b"hello 1\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(100)
            if not chunk:
                break
            data += chunk
        return data == b"ok velmod 1\n"
    except OSError:
        return False
    finally:
        s.close()


end = time.monotonic() + seconds
rounds = requests = 0
while time.monotonic() < end:
    conns = []
    for _ in range(rng.randint(1, 6)):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(0.2)
        try:
            s.connect(path)
        except OSError:
            continue
        conns.append(s)
    for s in conns:
        for _ in range(rng.randint(1, 30)):
            kind = rng.random()
            if kind < 0.6:
                data = mutate(rng.choice(VALID)) + b"\n"
            elif kind < 0.8:
                data = bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 600)))
            elif kind < 0.9:
                data = b"x" * rng.randint(200, 5000)
            else:
                data = rng.choice(VALID).encode()[: rng.randint(0, 10)]
            try:
                s.sendall(data)
                requests += 1
                if rng.random() < 0.5:
                    s.recv(65536)
            except OSError:
                break
    for s in conns:
        s.close()
    rounds += 1
    if not alive():
        print("velmod stopped serving after %d rounds, %d requests" % (rounds, requests))
        sys.exit(1)
print("%d rounds, %d requests: velmod served throughout" % (rounds, requests))
