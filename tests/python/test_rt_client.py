"""RTClient against a real TCP server on 127.0.0.1 run by the tests.

The server side is driven from the test's own thread: the listening socket
accepts the client's connection from its backlog, so a test can send frames,
read requests and close the connection at exactly the point it wants.
Synchronisation is by events and conditions with time-outs only.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
import types

import pytest

import out_image

TIMEOUT = 10.0
LITTLE = sys.byteorder == "little"


def frame(message_type, payload):
    return (message_type.to_bytes(4, sys.byteorder) + len(payload).to_bytes(4, sys.byteorder)
            + payload)


PAYLOAD_TAGS = {}


def data_payload(tag):
    """The .out bytes of a data set marked by `tag` (in its reference image name)."""
    payload = out_image.image([out_image.plate(name="aoi")], reference="ref%d" % tag,
                              deformed="def")
    PAYLOAD_TAGS[payload] = tag
    return payload


def data_tag(value):
    """The tag of a received data set, or of the bytes sent for one."""
    if isinstance(value, bytes):
        return PAYLOAD_TAGS[value]
    return int(value.reference_image()[3:])


class Server:
    """A listening socket on 127.0.0.1; connections are taken from its backlog."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.connections = []

    def accept(self):
        assert len(self.connections) < 4
        conn, _ = self.listener.accept()
        conn.settimeout(TIMEOUT)
        self.connections.append(conn)
        return conn

    @staticmethod
    def read_exactly(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        for conn in self.connections:
            conn.close()
        self.listener.close()


class Calls:
    """Handler calls in the order they happened, with a way to wait for them."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def handler(self, kind):
        def record(index, value):
            if kind == "data" or not isinstance(value, str):
                item = (kind, index, value.file_name(), data_tag(value))
            else:
                item = (kind, index, value)
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
        return record

    def wait(self, n):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.items) >= n, TIMEOUT), self.items
            return list(self.items)


@pytest.fixture
def server():
    srv = Server()
    yield srv
    srv.close()


def watch_threads(errors):
    # pytest installs its own thread hook around each test phase (and puts the
    # previous one back afterwards), so ours goes in during the test itself.
    threading.excepthook = lambda args: errors.append(args.exc_value)


@pytest.fixture
def thread_errors():
    """Exceptions that ended a receive thread, as the thread hook saw them."""
    return []


@pytest.fixture
def client(rerod, server, thread_errors):
    cl = rerod.RTClient("127.0.0.1", server.port)
    threads = []
    real_connect = cl.connect

    def connect():
        watch_threads(thread_errors)
        real_connect()
        if cl.thread is not None and cl.thread not in threads:
            threads.append(cl.thread)

    cl.connect = connect
    yield cl
    cl.disconnect()
    assert cl.thread is None
    for t in threads:
        t.join(TIMEOUT)
        assert not t.is_alive()


def connected(client, server):
    client.connect()
    return server.accept()


def wait_ended(client):
    client.thread.join(TIMEOUT)
    assert not client.thread.is_alive()
    assert client.running is False and client.socket is None


def register(rerod, client, calls):
    client.register_handler(rerod.RTClientMessageType.DATA, calls.handler("data"))
    client.register_handler(rerod.RTClientMessageType.ANALOG_DATA, calls.handler("analog"))


def expected_calls(frames_):
    """What the handlers should see for a list of (type, payload) frames."""
    out, i = [], 0
    for kind, payload in frames_:
        if kind == 3:
            out.append(("data", i, "data_%05d_0.out" % i, data_tag(payload)))
            i += 1
        elif kind == 6:
            out.append(("analog", i, payload.decode("utf-8")))
    return out


STREAM = [(3, data_payload(0)), (6, b'{"ch0": 1.5}'), (6, "{\"\u00b5\": 2}".encode()),
          (3, data_payload(1)), (6, b""), (3, data_payload(2))]


# --- module placement -----------------------------------------------------

def test_namespace_and_class_layout(rerod):
    names = [n for n in vars(rerod) if not n.startswith("__")]
    assert names.index("RTClientMessageType") + 1 == names.index("RTClient")
    assert names[-1] == "RTClient"
    kinds = rerod.RTClientMessageType
    assert [(m.name, m.value) for m in kinds] == [("DATA", 0), ("ANALOG_DATA", 1)]
    assert issubclass(kinds, rerod.Enum) and not issubclass(kinds, int)
    assert kinds.__module__ == rerod.RTClient.__module__ == "revodu.rerod.rerod"
    assert rerod.RTClient.__bases__ == (object,)
    methods = [n for n in vars(rerod.RTClient) if callable(vars(rerod.RTClient)[n])]
    assert methods == ["__init__", "_RTClient__cleanup", "__enter__", "__exit__",
                       "_RTClient__listen", "_RTClient__process_data", "register_handler",
                       "connect", "disconnect", "request_start_data_streaming",
                       "request_stop_data_streaming", "request_analog_data_while_streaming"]
    assert rerod.RTClient.__doc__.startswith(
        "Implements a real time server client.\n\n    This class is used to connect to a "
        "Zof-3D/Zof-2D instance working in realtime mode and forward the\n    desired data")
    assert rerod.RTClient.__init__.__doc__.startswith(
        "RTClient.__init__(self, str ip: str = 'localhost', int port: int = 20020) -> None")
    assert rerod.RTClient.__init__.__annotations__ == {"ip": "str", "port": "int",
                                                        "return": "None"}


def test_construction(rerod):
    cl = rerod.RTClient()
    assert vars(cl) == {"ip": "localhost", "port": 20020, "handlers": {}, "running": False,
                        "socket": None, "thread": None}
    assert rerod.RTClient().handlers is not cl.handlers
    cl = rerod.RTClient(port=1, ip="10.0.0.1")
    assert (cl.ip, cl.port) == ("10.0.0.1", 1)


@pytest.mark.parametrize("kwargs, message", [
    ({"port": "20020"}, "Argument 'port' has incorrect type (expected int, got str)"),
    ({"port": True}, "Argument 'port' has incorrect type (expected int, got bool)"),
    ({"port": None}, "Argument 'port' has incorrect type (expected int, got NoneType)"),
    ({"port": 20020.0}, "Argument 'port' has incorrect type (expected int, got float)"),
    ({"ip": None}, "Argument 'ip' has incorrect type (expected str, got NoneType)"),
    ({"ip": b"localhost"}, "Argument 'ip' has incorrect type (expected str, got bytes)"),
])
def test_construction_refuses_wrong_types(rerod, kwargs, message):
    with pytest.raises(TypeError) as err:
        rerod.RTClient(**kwargs)
    assert str(err.value) == message


def test_construction_argument_count(rerod):
    with pytest.raises(TypeError, match=r"takes at most 3 positional arguments \(4 given\)"):
        rerod.RTClient("a", 1, 2)


# --- dispatch of one frame ----------------------------------------------------

@pytest.mark.parametrize("args, message", [
    ((b"", True, 0), "Argument 'message_type' has incorrect type (expected int, got bool)"),
    ((b"", 6, "0"), "Argument 'data_set_i' has incorrect type (expected int, got str)"),
    ((b"", None, 0), "Argument 'message_type' has incorrect type (expected int, got NoneType)"),
])
def test_process_data_argument_types(rerod, args, message):
    with pytest.raises(TypeError) as err:
        rerod.RTClient()._RTClient__process_data(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("message_type, payload, error, text", [
    (0, b"disk full", Exception, "Error from server: disk full"),
    (0, b"", Exception, "Error from server: "),
    (0, b"\xff", UnicodeDecodeError, None),
    (7, b"", Exception, "Unknown message type, exiting."),
    (5, b"\xff", Exception, "Unknown message type, exiting."),
    (2 ** 32 - 1, b"", Exception, "Unknown message type, exiting."),
    (3, b"", ValueError, "Unable to decode memory buffer"),
    (3, b"not a data set", ValueError, "Unable to decode memory buffer"),
])
def test_process_data_failures(rerod, message_type, payload, error, text):
    cl = rerod.RTClient()
    calls = Calls()
    register(rerod, cl, calls)
    with pytest.raises(error) as err:
        cl._RTClient__process_data(payload, message_type, 4)
    assert type(err.value) is error
    if text is not None:
        assert str(err.value) == text
    assert calls.items == []


def test_process_data_handlers_and_counter(rerod):
    cl = rerod.RTClient()
    process = cl._RTClient__process_data
    # No handler: the data set still counts, analog data is dropped unread.
    assert process(data_payload(7), 3, 0) == 1
    assert process(b"\xff\xfe", 6, 1) == 1
    calls = Calls()
    cl.register_handler(0, calls.handler("int key"))
    cl.register_handler(1, calls.handler("int key"))
    assert process(data_payload(7), 3, 99999) == 100000
    assert process(b"x", 6, 5) == 5
    assert calls.items == []
    register(rerod, cl, calls)
    assert process(data_payload(8), 3, 99999) == 100000
    assert process("\u00e9".encode(), 6, 100000) == 100000
    assert calls.items == [("data", 99999, "data_99999_0.out", 8), ("analog", 100000, "\u00e9")]
    assert process(data_payload(9), 3, 100000) == 100001
    assert calls.items[-1] == ("data", 100000, "data_100000_0.out", 9)
    # A handler replaced between frames serves the next frame.
    later = Calls()
    cl.register_handler(rerod.RTClientMessageType.ANALOG_DATA, later.handler("later"))
    process(b"y", 6, 0)
    assert later.items == [("later", 0, "y")]


# --- connection life cycle ----------------------------------------------------

def test_requests_are_single_bytes(rerod, client, server):
    conn = connected(client, server)
    client.request_start_data_streaming()
    client.request_analog_data_while_streaming()
    client.request_stop_data_streaming()
    assert server.read_exactly(conn, 3) == b"SAP"
    client.disconnect()
    assert conn.recv(1) == b""


def test_requests_when_not_connected(rerod, client, server):
    requests = [client.request_start_data_streaming, client.request_stop_data_streaming,
                client.request_analog_data_while_streaming]

    def refused():
        for request in requests:
            with pytest.raises(ConnectionError) as err:
                request()
            assert str(err.value) == "Real time client is not connected."
            assert type(err.value) is ConnectionError

    refused()                          # never connected
    conn = connected(client, server)
    client.disconnect()                # disconnected
    refused()
    client.connect()
    conn = server.accept()
    conn.close()                       # ended by the server
    wait_ended(client)
    refused()


def test_connect_refused(rerod, thread_errors):
    watch_threads(thread_errors)
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()                      # nobody listens there now
    cl = rerod.RTClient("127.0.0.1", port)
    with pytest.raises(ConnectionRefusedError):
        cl.connect()
    assert cl.running is False and cl.thread is None and cl.socket is not None
    with pytest.raises(ConnectionError, match="Real time client is not connected."):
        cl.request_start_data_streaming()
    cl.disconnect()
    assert cl.socket is None and thread_errors == []


def test_connect_when_no_thread_can_start(rerod, client, server, thread_errors):
    # Thread stacks that cannot be had (a memory or thread limit): the
    # connection is made but its receive thread is not. The client must not
    # stay "running" without one, or no later connect would start one.
    try:
        previous = threading.stack_size(1 << 44)
    except ValueError:
        pytest.skip("the system takes no thread stack size this large")
    try:
        with pytest.raises(RuntimeError):
            client.connect()
    finally:
        threading.stack_size(previous)
    assert client.running is False and client.socket is None and client.thread is None
    assert server.accept().recv(1) == b""  # closed, not left for nobody to read
    with pytest.raises(ConnectionError, match="Real time client is not connected."):
        client.request_start_data_streaming()
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    conn.sendall(frame(6, b"alive"))
    assert calls.wait(1) == [("analog", 0, "alive")] and thread_errors == []


def test_connect_twice_keeps_one_thread(rerod, client, server):
    connected(client, server)
    thread, sock = client.thread, client.socket
    client.connect()
    assert client.thread is thread and client.socket is sock and thread.is_alive()
    assert sock.getblocking() is False and thread.daemon


def test_disconnect_is_idempotent(rerod, client, server):
    client.disconnect()
    client.disconnect()
    connected(client, server)
    thread = client.thread
    client.disconnect()
    assert not thread.is_alive() and client.thread is None and client.socket is None
    client.disconnect()


def test_with_statement(rerod, server, thread_errors):
    watch_threads(thread_errors)
    with rerod.RTClient("127.0.0.1", server.port) as cl:
        with pytest.raises(ConnectionError):
            cl.request_start_data_streaming()
        cl.connect()
        server.accept()
        thread = cl.thread
    assert not thread.is_alive() and cl.thread is None and cl.running is False
    with pytest.raises(KeyError):
        with rerod.RTClient("127.0.0.1", server.port) as cl:
            cl.connect()
            server.accept()
            thread = cl.thread
            raise KeyError("inside")
    assert not thread.is_alive() and cl.thread is None
    assert thread_errors == []


def test_server_closes_at_once(rerod, client, server, thread_errors):
    conn = connected(client, server)
    thread = client.thread
    conn.close()
    wait_ended(client)
    client.disconnect()
    assert client.thread is None and not thread.is_alive() and thread_errors == []


# --- frames on a live connection --------------------------------------------

def test_frames_in_one_send(rerod, client, server, thread_errors):
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    conn.sendall(b"".join(frame(t, p) for t, p in STREAM))
    assert calls.wait(len(STREAM)) == expected_calls(STREAM)
    assert client.running and thread_errors == []


def test_header_in_host_byte_order(rerod, client, server):
    calls = Calls()
    register(rerod, client, calls)
    payload = data_payload(3)
    header = struct.pack("=II", 3, len(payload))
    assert header == (3).to_bytes(4, sys.byteorder) + len(payload).to_bytes(4, sys.byteorder)
    conn = connected(client, server)
    conn.sendall(header + payload)
    assert calls.wait(1) == [("data", 0, "data_00000_0.out", 3)]


@pytest.mark.skipif(not LITTLE, reason="the example header is little-endian")
def test_example_header(rerod, client, server):
    # Frame cutting seen at the dispatch itself: (payload, type, counter).
    seen = Calls()
    cut = []

    def process(message, message_type, data_set_i):
        cut.append((message, message_type, data_set_i))
        seen.handler("analog")(data_set_i, "")
        return data_set_i + 1

    client._RTClient__process_data = process
    conn = connected(client, server)
    payload = bytes(range(16))
    conn.sendall(bytes.fromhex("0300000010000000") + payload + bytes.fromhex("09000000"))
    conn.sendall(bytes.fromhex("00000000"))
    seen.wait(2)
    assert cut == [(payload, 3, 0), (b"", 9, 1)]


class ScriptedStream:
    """Stands for the connection in the receive loop, without a socket: each
    read returns the next of `chunks`, then b"" (the server closed). A pipe
    holding one byte it never gives up makes the wait always succeed."""

    def __init__(self, chunks):
        self.chunks = iter(chunks)
        self.ready, self.writer = os.pipe()
        os.write(self.writer, b"!")
        self.reads = 0

    def fileno(self):
        return self.ready

    def recv(self, size):
        self.reads += 1
        chunk = next(self.chunks, b"")
        assert len(chunk) <= size
        return chunk

    def shutdown(self, how):
        pass

    def close(self):
        for fd in (self.ready, self.writer):
            try:
                os.close(fd)
            except OSError:
                pass


def cut_frames(rerod, chunks):
    """The (payload, message type, reads so far) of every frame the receive
    loop cuts from the chunks, in order, run on this thread."""
    cl = rerod.RTClient("127.0.0.1", 1)
    stream = ScriptedStream(chunks)
    cut = []

    def process(message, message_type, data_set_i):
        cut.append((message, message_type, stream.reads))
        return data_set_i + 1

    cl._RTClient__process_data = process
    cl.running, cl.socket = True, stream
    cl._RTClient__listen(stream)
    assert cl.running is False and cl.socket is None
    return cut


def header(message_type, length):
    return message_type.to_bytes(4, sys.byteorder) + length.to_bytes(4, sys.byteorder)


P16 = bytes(range(16))

# (name, chunks as the reads return them, frames cut as (payload, type, read))
SPLITS = [
    ("fewer than a header", [b"\x03\x00\x00\x00\x10\x00\x00"], []),
    ("header over two reads", [header(3, 16)[:3], header(3, 16)[3:] + P16], [(P16, 3, 2)]),
    ("header byte by byte", [bytes([b]) for b in header(6, 2) + b"ab"], [(b"ab", 6, 10)]),
    ("two frames and the start of a third",
     [frame(3, P16) + frame(6, b"xy") + header(6, 3)[:5], header(6, 3)[5:] + b"abc"],
     [(P16, 3, 1), (b"xy", 6, 1), (b"abc", 6, 2)]),
    ("payload over several reads", [header(0, 6) + b"ab", b"cd", b"ef"], [(b"abcdef", 0, 3)]),
    ("empty payload", [header(6, 0) + header(3, 0)], [(b"", 6, 1), (b"", 3, 1)]),
    ("example header", [bytes.fromhex("0300000010000000") + P16 + b"rest"], [(P16, 3, 1)]),
    ("any type code", [header(0xFFFFFFFF, 1) + b"z"], [(b"z", 0xFFFFFFFF, 1)]),
    # A length no frame will reach is taken as it stands: the bytes wait and
    # nothing is cut before the stream ends.
    ("largest length", [header(3, 0xFFFFFFFF) + b"x" * 1000, frame(6, b"after")], []),
    ("length past the data", [header(3, 17) + P16], []),
]


@pytest.mark.parametrize("name, chunks, expected", SPLITS, ids=[c[0] for c in SPLITS])
def test_frame_cutting_without_a_socket(rerod, name, chunks, expected):
    assert cut_frames(rerod, chunks) == expected


def test_frame_cutting_at_every_offset(rerod):
    stream = b"".join(frame(t, p) for t, p in [(3, P16), (6, b""), (0, b"x" * 40), (6, b"end")])
    whole = [(p, t) for p, t, _ in cut_frames(rerod, [stream])]
    assert [t for _, t in whole] == [3, 6, 0, 6]
    for first in range(len(stream) + 1):
        for second in (first + 1, first + 9, len(stream)):
            # (An empty read would be the end of the stream.)
            pieces = [p for p in (stream[:first], stream[first:second], stream[second:]) if p]
            assert [(p, t) for p, t, _ in cut_frames(rerod, pieces)] == whole


def use_socket_class(monkeypatch, rerod, cls):
    """Makes the client open its sockets as `cls` (a socket.socket subclass)."""
    fake = types.ModuleType("socket")
    fake.__dict__.update(vars(socket))
    fake.socket = cls
    monkeypatch.setattr(rerod, "socket", fake)


def capped_socket(monkeypatch, rerod, sizes):
    """Makes the client's reads return at most the next size of `sizes`."""
    sizes = iter(sizes)

    class CappedSocket(socket.socket):
        def recv(self, n, *flags):
            return super().recv(min(n, next(sizes, n)), *flags)

    use_socket_class(monkeypatch, rerod, CappedSocket)


def test_frames_split_at_every_byte(rerod, client, server, monkeypatch, thread_errors):
    unit = b"".join(frame(t, p) for t, p in STREAM)
    n = len(unit)
    # Repetition k of the stream is read as k bytes and then the rest, and one
    # more repetition one byte at a time: every frame is cut at every offset,
    # header bytes included.
    sizes = [s for k in range(1, n) for s in (k, n - k)] + [1] * n
    capped_socket(monkeypatch, rerod, sizes)
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    per_unit = expected_calls(STREAM)
    data_sets = sum(1 for t, _ in STREAM if t == 3)
    for repetition in range(n):
        # The next repetition goes out once the previous one is consumed, so
        # each read finds all the bytes it may take.
        conn.sendall(unit)
        calls.wait(len(per_unit) * (repetition + 1))
    expected = [(c[0], c[1] + r * data_sets) + ((
        "data_%05d_0.out" % (c[1] + r * data_sets), c[3]) if c[0] == "data" else c[2:])
        for r in range(n) for c in per_unit]
    assert calls.items == expected
    assert thread_errors == []


def test_interleaved_sends(rerod, client, server, thread_errors):
    # Frame boundaries and send boundaries never coincide: the stream goes out
    # in pieces of 3 bytes, the second frame's header split across two sends.
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = b"".join(frame(t, p) for t, p in STREAM)
    for i in range(0, len(data), 3):
        conn.sendall(data[i:i + 3])
    assert calls.wait(len(STREAM)) == expected_calls(STREAM)
    assert thread_errors == []


def test_short_header_waits(rerod, client, server, monkeypatch):
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    whole = frame(6, b"abc") + frame(6, b"def")
    conn.sendall(whole[:5])
    # Two complete frames and 5 bytes of a third in one read.
    conn.sendall(whole[5:] + frame(6, b"ghi")[:5])
    assert calls.wait(2) == [("analog", 0, "abc"), ("analog", 0, "def")]
    conn.sendall(frame(6, b"ghi")[5:])
    assert calls.wait(3)[2] == ("analog", 0, "ghi")


def test_large_frame_over_many_reads(rerod, client, server):
    calls = Calls()
    register(rerod, client, calls)
    text = "0123456789abcdef" * (3 * 2 ** 16 + 7)     # about 3 MB
    conn = connected(client, server)
    conn.sendall(frame(6, text.encode()) + frame(6, b"after"))
    got = calls.wait(2)
    assert got[0] == ("analog", 0, text) and got[1] == ("analog", 0, "after")


def test_data_without_handler_still_counts(rerod, client, server):
    calls = Calls()
    client.register_handler(rerod.RTClientMessageType.ANALOG_DATA, calls.handler("analog"))
    conn = connected(client, server)
    conn.sendall(frame(3, data_payload(0)) + frame(6, b"one"))
    assert calls.wait(1) == [("analog", 1, "one")]
    client.register_handler(rerod.RTClientMessageType.DATA, calls.handler("data"))
    conn.sendall(frame(3, data_payload(5)))
    assert calls.wait(2)[1] == ("data", 1, "data_00001_0.out", 5)


def test_analog_without_handler_dropped(rerod, client, server, thread_errors):
    calls = Calls()
    client.register_handler(rerod.RTClientMessageType.DATA, calls.handler("data"))
    client.register_handler(1, calls.handler("int key"))
    conn = connected(client, server)
    conn.sendall(frame(6, b"\xff\xfe not utf-8") + frame(3, data_payload(4)))
    assert calls.wait(1) == [("data", 0, "data_00000_0.out", 4)]
    assert client.running and thread_errors == []


# --- what ends the receive loop ---------------------------------------------

def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def raising_handler(index, data_set):
    raise RuntimeError("handler failed at %d" % index)


ENDINGS = {
    # name: (bytes sent after one good analog frame, then close?, expected error)
    "close mid-header": (frame(6, b"x")[:5], "close", None, None),
    "close mid-payload": (frame(3, data_payload(1))[:-1], "close", None, None),
    "huge length then close": (struct.pack("=II", 3, 2 ** 32 - 1) + b"abc", "close",
                               None, None),
    "reset": (frame(6, b"y")[:3], "reset", ConnectionResetError, None),
    "unknown type": (frame(7, b"zz"), None, Exception, "Unknown message type, exiting."),
    "error message": (frame(0, "no camera \u00e4".encode()), None, Exception,
                      "Error from server: no camera \u00e4"),
    "error message not utf-8": (frame(0, b"\xc3"), None, UnicodeDecodeError, None),
    "undecodable data set": (frame(3, b"\x00" * 40), None, ValueError,
                             "Unable to decode memory buffer"),
    "handler raises": (frame(3, data_payload(2)), "raising handler", RuntimeError,
                       "handler failed at 0"),
}


@pytest.mark.parametrize("name", ENDINGS)
def test_loop_endings(rerod, client, server, thread_errors, name):
    sent, how, error, text = ENDINGS[name]
    calls = Calls()
    register(rerod, client, calls)
    if how == "raising handler":
        client.register_handler(rerod.RTClientMessageType.DATA, raising_handler)
    tracemalloc.start()
    try:
        conn = connected(client, server)
        # Frames behind the fault must never be dispatched.
        conn.sendall(frame(6, b"first") + sent + (frame(6, b"never") if how is None else b""))
        if how == "close":
            conn.close()
        elif how == "reset":
            assert calls.wait(1)
            reset(conn)
        wait_ended(client)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The buffer holds what was received, whatever a length field claims.
    assert peak < 50 * 2 ** 20
    assert calls.items == [("analog", 0, "first")]
    if error is None:
        assert thread_errors == []
    else:
        assert len(thread_errors) == 1 and type(thread_errors[0]) is error
        if text is not None:
            assert str(thread_errors[0]) == text
    with pytest.raises(ConnectionError):
        client.request_start_data_streaming()


def test_disconnect_while_streaming(rerod, client, server, thread_errors):
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    stop = threading.Event()

    def stream():
        # Bounded: ends when the client has gone or after 20000 frames.
        for i in range(20000):
            try:
                conn.sendall(frame(6, b"%d" % i))
            except OSError:
                return
            if stop.is_set():
                return

    feeder = threading.Thread(target=stream, daemon=True)
    feeder.start()
    try:
        calls.wait(3)
        thread = client.thread
        client.disconnect()
        seen = len(calls.items)
        assert not thread.is_alive() and client.thread is None and client.socket is None
    finally:
        stop.set()
        feeder.join(TIMEOUT)
    assert len(calls.items) == seen and thread_errors == []
    assert [c[2] for c in calls.items] == [str(i) for i in range(seen)]


def test_disconnect_from_handler(rerod, client, server, thread_errors):
    calls = Calls()
    returned = threading.Event()

    def handler(index, text):
        client.disconnect()
        calls.handler("analog")(index, text)
        returned.set()

    client.register_handler(rerod.RTClientMessageType.ANALOG_DATA, handler)
    conn = connected(client, server)
    thread = client.thread
    conn.sendall(frame(6, b"bye") + frame(6, b"never"))
    assert returned.wait(TIMEOUT)
    thread.join(TIMEOUT)
    assert not thread.is_alive() and client.thread is None and client.socket is None
    assert calls.items == [("analog", 0, "bye")] and thread_errors == []


def test_handler_error_after_disconnect_is_reported(rerod, client, server, thread_errors):
    # Only a wait or read broken by the disconnect ends quietly; the handler's
    # own error still reaches the thread hook.
    def handler(index, text):
        client.disconnect()
        raise RuntimeError("bad analog data: " + text)

    client.register_handler(rerod.RTClientMessageType.ANALOG_DATA, handler)
    conn = connected(client, server)
    thread = client.thread
    conn.sendall(frame(6, b"x"))
    thread.join(TIMEOUT)
    assert not thread.is_alive() and client.socket is None and client.running is False
    assert len(thread_errors) == 1 and type(thread_errors[0]) is RuntimeError
    assert str(thread_errors[0]) == "bad analog data: x"


def test_reconnect_from_handler(rerod, client, server, thread_errors):
    # The old receive thread is still running its loop when the new connection
    # exists; it must end without touching the new one.
    calls = Calls()
    register(rerod, client, calls)
    first_thread = []

    def reconnect(index, text):
        first_thread.append(client.thread)
        client.disconnect()
        client.connect()
        calls.handler("analog")(index, text)

    client.register_handler(rerod.RTClientMessageType.ANALOG_DATA, reconnect)
    conn = connected(client, server)
    conn.sendall(frame(6, b"switch") + frame(6, b"never"))
    calls.wait(1)
    second = server.accept()
    register(rerod, client, calls)
    first_thread[0].join(TIMEOUT)
    assert not first_thread[0].is_alive() and client.thread is not first_thread[0]
    assert client.running and client.thread.is_alive()
    second.sendall(frame(3, data_payload(6)) + frame(6, b"new"))
    assert calls.wait(3)[1:] == [("data", 0, "data_00000_0.out", 6), ("analog", 1, "new")]
    client.request_start_data_streaming()
    assert server.read_exactly(second, 1) == b"S"
    assert thread_errors == []


def settled(client):
    """True when the client is connected with a live receive thread, or stopped
    without a socket: the two states any mix of connects and disconnects
    must end in."""
    if client.running:
        return (client.socket is not None and client.thread is not None
                and client.thread.is_alive())
    return client.socket is None


def test_disconnect_while_a_handler_reconnects(rerod, client, server, thread_errors):
    # The script disconnects while a handler on the receive thread connects
    # again: the disconnect waits for the old receive thread and must leave
    # the new connection, with its thread, as the handler made it.
    in_handler, joining, reconnected = threading.Event(), threading.Event(), threading.Event()

    def reconnect(index, text):
        in_handler.set()
        assert joining.wait(TIMEOUT)  # the disconnect has cleaned up
        client.connect()
        reconnected.set()

    client.register_handler(rerod.RTClientMessageType.ANALOG_DATA, reconnect)
    conn = connected(client, server)
    old = client.thread
    real_join = old.join

    def join(timeout=None):
        joining.set()
        real_join(timeout)

    old.join = join
    conn.sendall(frame(6, b"switch"))
    assert in_handler.wait(TIMEOUT)
    client.disconnect()
    assert reconnected.is_set() and not old.is_alive()
    assert client.running and client.thread is not old and settled(client)
    second = server.accept()
    calls = Calls()
    register(rerod, client, calls)
    second.sendall(frame(6, b"new"))
    assert calls.wait(1) == [("analog", 0, "new")]
    client.request_start_data_streaming()
    assert server.read_exactly(second, 1) == b"S"
    client.disconnect()
    assert client.thread is None and settled(client) and thread_errors == []


def test_connect_and_disconnect_from_two_threads(rerod, thread_errors):
    watch_threads(thread_errors)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    listener.settimeout(0.05)
    done = threading.Event()
    accepted = []

    def accept():
        while not done.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                continue

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    unsettled, errors, threads = [], [], []
    try:
        deadline = time.monotonic() + 20
        for trial in range(200):
            if time.monotonic() > deadline:
                break
            cl = rerod.RTClient("127.0.0.1", listener.getsockname()[1])
            if trial % 2:
                cl.connect()  # disconnect from a live connection too
            start = threading.Barrier(2)
            # The disconnect comes 0 to 300 us after the connect starts, so
            # that it falls on every step of the connect.
            delay = (trial * 37 % 31) * 1e-5

            def run(action, pause):
                try:
                    start.wait(TIMEOUT)
                    until = time.perf_counter() + pause
                    while time.perf_counter() < until:
                        pass
                    action()
                except Exception as error:
                    errors.append(repr(error))

            pair = [threading.Thread(target=run, args=(cl.connect, 0.0)),
                    threading.Thread(target=run, args=(cl.disconnect, delay))]
            for t in pair:
                t.start()
            for t in pair:
                t.join(TIMEOUT)
            if cl.thread is not None:
                threads.append(cl.thread)
            if not settled(cl):
                unsettled.append((trial, cl.running, cl.socket, cl.thread))
            cl.disconnect()
            assert cl.thread is None and cl.socket is None and not cl.running
            while len(accepted) > 8:
                accepted.pop(0).close()
    finally:
        done.set()
        acceptor.join(TIMEOUT)
        listener.close()
        for conn in accepted:
            conn.close()
    for t in threads:
        t.join(TIMEOUT)
        assert not t.is_alive()
    assert unsettled == [] and errors == [] and thread_errors == []


def test_reconnect_while_old_thread_cleans_up(rerod, client, server, monkeypatch,
                                              thread_errors):
    # The first connection's receive thread is held inside its clean-up, with
    # `running` already cleared, until the reconnect either waits for it or
    # has its new socket in place; either way the result must be one working
    # connection that the old thread leaves alone.
    in_cleanup, release = threading.Event(), threading.Event()
    held = []

    class HeldSocket(socket.socket):
        def close(self):
            if not held and threading.current_thread() is not threading.main_thread():
                held.append(self)
                in_cleanup.set()
                assert release.wait(TIMEOUT)
            super().close()

        def connect(self, address):
            release.set()
            super().connect(address)

    use_socket_class(monkeypatch, rerod, HeldSocket)
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    release.clear()
    old_thread = client.thread
    real_join = old_thread.join

    def join(timeout=None):
        release.set()
        real_join(timeout)

    old_thread.join = join
    conn.close()
    assert in_cleanup.wait(TIMEOUT)
    assert client.running is False
    reconnecting = threading.Thread(target=client.connect, daemon=True)
    reconnecting.start()
    reconnecting.join(TIMEOUT)
    real_join(TIMEOUT)
    assert not reconnecting.is_alive() and not old_thread.is_alive()
    second = server.accept()
    assert client.running and client.socket is not None and client.socket is not held[0]
    second.sendall(frame(6, b"alive"))
    assert calls.wait(1) == [("analog", 0, "alive")]
    client.request_stop_data_streaming()
    assert server.read_exactly(second, 1) == b"P"
    assert thread_errors == []


def test_reconnect_after_loop_ended(rerod, client, server, thread_errors):
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    conn.sendall(frame(3, data_payload(0)) + frame(5, b""))
    calls.wait(1)
    old = client.thread
    old.join(TIMEOUT)
    assert len(thread_errors) == 1 and str(thread_errors[0]) == "Unknown message type, exiting."
    client.connect()
    assert client.thread is not old
    second = server.accept()
    # The data set counter starts again on the new connection.
    second.sendall(frame(3, data_payload(9)))
    assert calls.wait(2)[1] == ("data", 0, "data_00000_0.out", 9)


def test_spurious_wake_ups_are_not_errors(rerod, client, server, monkeypatch, thread_errors):
    # select may report the socket readable when a read then finds nothing.
    faults = [BlockingIOError(11, "Resource temporarily unavailable"),
              InterruptedError(4, "Interrupted system call")]

    class WakingSocket(socket.socket):
        def recv(self, n, *flags):
            if faults:
                raise faults.pop(0)
            return super().recv(n, *flags)

    use_socket_class(monkeypatch, rerod, WakingSocket)
    calls = Calls()
    register(rerod, client, calls)
    conn = connected(client, server)
    conn.sendall(frame(6, b"one"))
    assert calls.wait(1) == [("analog", 0, "one")]
    conn.sendall(frame(6, b"two"))
    assert calls.wait(2)[1] == ("analog", 0, "two")
    assert faults == [] and client.running and thread_errors == []


@pytest.fixture
def many_open_files():
    """1100 more open descriptors, so that new sockets get numbers above 1023
    (beyond what select.select takes); the descriptor limit is raised within
    the hard limit for the test and put back afterwards."""
    resource = pytest.importorskip("resource")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if wanted < 1200:
        pytest.skip("the descriptor limit cannot be raised above 1200")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    files = []
    try:
        for _ in range(1100):
            files.append(os.open(os.devnull, os.O_RDONLY))
        yield files
    finally:
        for fd in files:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def receive_stream(rerod, client, server, before_connect=lambda: None):
    """Connects, sends the whole stream in one go and waits for every handler call."""
    calls = Calls()
    register(rerod, client, calls)
    before_connect()
    conn = connected(client, server)
    conn.sendall(b"".join(frame(t, p) for t, p in STREAM))
    assert calls.wait(len(STREAM)) == expected_calls(STREAM)


def test_many_open_files(many_open_files, rerod, client, server, thread_errors):
    receive_stream(rerod, client, server)
    assert client.socket.fileno() >= 1024
    # A disconnect still wakes the waiting receive thread.
    thread = client.thread
    started = time.monotonic()
    client.disconnect()
    assert not thread.is_alive() and time.monotonic() - started < 5
    assert thread_errors == []


@pytest.fixture
def spare_descriptors():
    """Opens files until the descriptor limit is reached, then frees as many
    descriptors as the test asks for (a low limit keeps the count small)."""
    resource = pytest.importorskip("resource")
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("needs /proc/self/fd")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    limit = highest + 64
    if soft != resource.RLIM_INFINITY and soft < limit:
        pytest.skip("the descriptor limit is too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    files = []

    def leave(count):
        try:
            while True:
                files.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        for _ in range(count):
            os.close(files.pop())

    try:
        yield leave
    finally:
        for fd in files:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_works_at_the_descriptor_limit(spare_descriptors, rerod, client, server, thread_errors):
    """With descriptors left for the client's socket and the server's end of
    the connection only, the receive thread still waits and frames arrive."""
    receive_stream(rerod, client, server, before_connect=lambda: spare_descriptors(2))
    assert client.running and thread_errors == []


# --- many connections, blocked connects, the interpreter's exit -------------

class StreamingServer:
    """Accepts every connection and streams data set and analog frames on it
    until the client goes; connections marked to break stop mid-frame."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.break_next = False
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            serving = threading.Thread(target=self.serve, args=(conn, self.break_next),
                                       daemon=True)
            self.threads.append(serving)
            serving.start()

    def serve(self, conn, cut):
        frames = frame(3, data_payload(0)) + frame(6, b"{}")
        try:
            conn.settimeout(TIMEOUT)
            if cut:
                conn.sendall(frames[:len(frames) - 3])
                return
            while not self.done.is_set():
                conn.sendall(frames)
                time.sleep(0.002)
        except OSError:
            pass
        finally:
            conn.close()

    def wait_served(self):
        """Waits until every connection so far has ended on the server's side."""
        for t in self.threads[1:]:
            t.join(TIMEOUT)
            assert not t.is_alive()

    def close(self):
        self.done.set()
        for t in self.threads:
            t.join(TIMEOUT)
        self.listener.close()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_many_connections_leave_no_descriptor_or_thread(rerod, thread_errors):
    # Each cycle connects, lets one thing happen on the receive thread and
    # disconnects; whatever happened, the client is left idle, and after all
    # cycles no descriptor and no receive thread is left.
    watch_threads(thread_errors)
    server = StreamingServer()
    try:
        cl = rerod.RTClient("127.0.0.1", server.port)
        seen = threading.Event()
        action = [None]

        def on_data(index, data_set):
            todo, action[0] = action[0], None
            try:
                if todo == "disconnect":
                    cl.disconnect()
                elif todo == "reconnect":
                    cl.disconnect()
                    cl.connect()
                elif todo == "raise":
                    raise RuntimeError("handler fails")
            finally:
                if todo is not None:
                    seen.set()

        cl.register_handler(rerod.RTClientMessageType.DATA, on_data)
        action[0] = "none"
        cl.connect()
        assert seen.wait(TIMEOUT)
        cl.disconnect()
        server.wait_served()
        before = open_descriptors()
        receivers = []
        kinds = ["none", "disconnect", "reconnect", "raise", "cut"]
        for cycle in range(300):
            kind = kinds[cycle % len(kinds)]
            action[0] = kind
            server.break_next = kind == "cut"
            seen.clear()
            cl.connect()
            receivers.append(cl.thread)
            if kind == "cut":
                receivers[-1].join(TIMEOUT)
            else:
                assert seen.wait(TIMEOUT), cycle
            if kind == "reconnect":
                receivers.append(cl.thread)
            cl.disconnect()
            assert (cl.running, cl.socket, cl.thread) == (False, None, None), (cycle, kind)
        for t in receivers:
            t.join(TIMEOUT)
            assert not t.is_alive()
        server.wait_served()
        assert open_descriptors() == before
        assert [str(e) for e in thread_errors] == ["handler fails"] * 60
    finally:
        server.close()


def test_disconnect_during_a_blocking_connect(rerod, thread_errors):
    # A server whose backlog is full: the kernel drops the client's SYNs and
    # connect() blocks. A disconnect from another thread ends the attempt.
    watch_threads(thread_errors)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(4):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        time.sleep(0.1)
        for attempt in range(3):
            cl = rerod.RTClient("127.0.0.1", port)
            errors = []

            def connect():
                try:
                    cl.connect()
                except Exception as error:
                    errors.append(error)

            connecting = threading.Thread(target=connect)
            connecting.start()
            deadline = time.monotonic() + TIMEOUT
            while cl.socket is None and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(0.05)
            assert connecting.is_alive(), "the connect did not block"
            started = time.monotonic()
            cl.disconnect()
            connecting.join(TIMEOUT)
            assert not connecting.is_alive() and time.monotonic() - started < 5
            assert errors == [] and (cl.running, cl.socket, cl.thread) == (False, None, None)
    finally:
        for filler in fillers:
            filler.close()
        listener.close()
    assert thread_errors == []


EXITS_WHILE_CONNECTED = """
import socket, sys, threading, time
sys.path.insert(0, sys.argv[2])
import out_image
from revodu.rerod import rerod
payload = out_image.image([out_image.plate(60, 60, name="aoi")] * 20)
frame = (3).to_bytes(4, sys.byteorder) + len(payload).to_bytes(4, sys.byteorder) + payload
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)

def serve():
    conn = listener.accept()[0]
    try:
        while True:
            conn.sendall(frame)
    except OSError:
        pass

threading.Thread(target=serve, daemon=True).start()
client = rerod.RTClient("127.0.0.1", listener.getsockname()[1])
received = threading.Event()

def on_data(index, data_set):
    data_set.at_global_xy(1.0, 1.0, ["X"], True)
    received.set()

client.register_handler(rerod.RTClientMessageType.DATA, on_data)
client.connect()
assert received.wait(10)
time.sleep(float(sys.argv[1]))
"""


@pytest.mark.parametrize("linger", [0.0, 0.003, 0.02, 0.1])
def test_interpreter_exits_while_connected(linger):
    # The receive thread is a daemon thread, busy decoding and in a handler
    # when the interpreter ends: the process must end normally.
    child = subprocess.run([sys.executable, "-c", EXITS_WHILE_CONNECTED, str(linger),
                            os.path.dirname(os.path.abspath(__file__))],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0 and "Fatal" not in child.stderr, (child.returncode,
                                                                    child.stderr[-2000:])
