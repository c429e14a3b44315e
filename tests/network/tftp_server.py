# A TFTP server on 127.0.0.1 that says what the test wants: the file name picks the answer.
#   zero   - tsize 0, then 100 bytes
#   upper  - "TSIZE" 600, then 600 bytes
#   huge   - a tsize whose page count does not fit in 64 bits
#   extra  - tsize 1000, then 1500 bytes
#   error  - an ERROR packet
# Usage: tftp_server.py PORTFILE (the port it bound is written there).
import socket, struct, sys

DATA = {"zero": (b"0", 100), "upper": (b"600", 600), "huge": (b"18446744073709551615", 10),
        "extra": (b"1000", 1500)}

def payload(n):
    return bytes((i * 7) % 256 for i in range(n))

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
s.settimeout(60)
state = {}
while True:
    try:
        packet, peer = s.recvfrom(2048)
    except socket.timeout:
        break
    op = struct.unpack("!H", packet[:2])[0]
    if op == 1:
        parts = packet[2:].split(b"\0")
        name = parts[0].decode()
        options = parts[2:-1]
        if name == "error" or name not in DATA:
            s.sendto(struct.pack("!HH", 5, 1) + b"File not found\0", peer)
            continue
        tsize, size = DATA[name]
        state[peer] = payload(size)
        if options:
            key = b"TSIZE" if name == "upper" else b"tsize"
            s.sendto(struct.pack("!H", 6) + key + b"\0" + tsize + b"\0", peer)
        else:
            s.sendto(struct.pack("!HH", 3, 1) + state[peer][:512], peer)
    elif op == 4 and peer in state:
        block = struct.unpack("!H", packet[2:4])[0]
        data = state[peer]
        if block * 512 <= len(data):
            s.sendto(struct.pack("!HH", 3, block + 1) + data[block * 512:(block + 1) * 512], peer)
    elif op == 5:
        state.pop(peer, None)
