# The real-time client: a TCP client of a measurement application running in
# real-time mode. The client sends one-byte requests; the server answers with
# frames of an 8-byte header (message type, payload length; both unsigned
# 32-bit in the host's byte order) followed by the payload.


cdef _close_client_socket(sock):
    # Shutting down first wakes a receive thread waiting on this socket.
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


@cython.internal
cdef class _FrameCutter:
    """The frames of one connection's byte stream, cut as the bytes arrive:
    add() what a read returned, take the complete frames with next_frame()
    until it gives None, then drop_cut(). A length field is taken as it
    stands (any value, 0 included) and allocates nothing: a frame is complete
    once that many payload bytes have arrived."""

    # `all_data[offset:]` holds the bytes received and not yet cut into
    # frames. The buffer grows only by bytes actually received; cut frames
    # advance `offset` and are dropped from the front once per read, so every
    # byte is copied a bounded number of times.
    cdef bytearray all_data
    cdef Py_ssize_t offset
    cdef Py_ssize_t header_length
    # The frame whose header has been read: its total length (header
    # included; 0 while the next header is not complete) and type.
    cdef object message_length
    cdef object message_type
    cdef object byteorder

    def __cinit__(self):
        self.all_data = bytearray()
        self.offset = 0
        self.header_length = 8
        self.message_length = 0
        self.message_type = 0
        self.byteorder = sys.byteorder

    cdef add(self, chunk):
        self.all_data += chunk

    cdef next_frame(self):
        # (payload, message type) of the next complete frame, or None.
        cdef bytearray all_data = self.all_data
        cdef Py_ssize_t offset = self.offset
        cdef Py_ssize_t available = len(all_data) - offset
        if self.message_length == 0 and available >= self.header_length:
            # The header is read once; its fields keep their values until
            # the frame is complete.
            self.message_type = int.from_bytes(all_data[offset:offset + 4], self.byteorder)
            self.message_length = int.from_bytes(
                all_data[offset + 4:offset + 8], self.byteorder) + self.header_length
        if self.message_length == 0 or self.message_length > available:
            return None
        cdef Py_ssize_t message_length = self.message_length
        with memoryview(all_data) as view:
            message = view[offset + self.header_length:offset + message_length].tobytes()
        self.offset = offset + message_length
        self.message_length = 0
        return message, self.message_type

    cdef drop_cut(self):
        if self.offset:
            del self.all_data[:self.offset]
            self.offset = 0


class RTClientMessageType(Enum):
    DATA = 0
    ANALOG_DATA = 1


class RTClient:
    """Implements a real time server client.

    This class is used to connect to a Zof-3D/Zof-2D instance working in realtime mode and forward the
    desired data to any connected handlers.
    """

    def __init__(self, ip='localhost', port=20020):
        """RTClient.__init__(self, str ip: str = 'localhost', int port: int = 20020) -> None

        Initializes the instance from a supported source.

        Args:
            ip: IP address to connect Zof-3D/Zof-2D instance working in realtime mode.
            port: port to connect to Zof-3D/Zof-2D instance working in realtime mode.
        """
        if type(ip) is not str:
            raise TypeError("Argument 'ip' has incorrect type (expected str, got %.200s)"
                            % type(ip).__name__)
        if type(port) is not int:
            raise TypeError("Argument 'port' has incorrect type (expected int, got %.200s)"
                            % type(port).__name__)
        self.ip = ip
        self.port = port
        self.handlers = {}
        self.running = False
        self.socket = None
        self.thread = None

    def _RTClient__cleanup(self):
        # The state changes under the client's lock; the socket is closed
        # after it, since closing may wait (and a receive thread ending at
        # the same time takes the lock too).
        with _object_lock(self):
            self.running = False
            sock = self.socket
            self.socket = None
        if sock is not None:
            _close_client_socket(sock)

    def __enter__(self):
        return self

    def __exit__(self, type, value, traceback):
        self.disconnect()

    def _RTClient__listen(self, sock=None):
        # `sock` is the connection this thread serves. A disconnect, or a
        # reconnect made right after this loop ended, gives the client another
        # socket (or none); this thread then only closes its own and never
        # touches the client's newer state.
        if sock is None:
            sock = self.socket
            if sock is None:
                return
        # The wait is by poll: select.select refuses descriptors of 1024 and
        # above, which a process with many open files hands out, and poll
        # needs no descriptor of its own (epoll does, and a process at its
        # descriptor limit would have none to give). Where there is no poll,
        # the system's default selector. (Imported here: the module's
        # namespace holds what it always held.)
        import selectors
        waiting = None
        try:
            waiting = getattr(selectors, "PollSelector", selectors.DefaultSelector)()
            try:
                waiting.register(sock, selectors.EVENT_READ)
            except Exception:
                if self.running and self.socket is sock:
                    raise
                return  # disconnected before this thread got going
            frames = _FrameCutter()
            data_set_i = 0
            while self.running and self.socket is sock:
                try:
                    # A disconnect shuts the socket down, which ends the
                    # wait at once; the time-out bounds it otherwise.
                    if not waiting.select(0.25):
                        continue
                    chunk = sock.recv(1000000)
                except (BlockingIOError, InterruptedError):
                    continue
                except Exception:
                    if self.running and self.socket is sock:
                        raise
                    # The socket was closed by a disconnect while waiting or
                    # reading: an expected end, not an error.
                    return
                if not chunk:
                    break
                frames.add(chunk)
                while True:
                    frame = frames.next_frame()
                    if frame is None:
                        break
                    # A failing frame or handler is always reported, also when
                    # the handler disconnected before raising.
                    data_set_i = self._RTClient__process_data(frame[0], frame[1], data_set_i)
                    if not self.running or self.socket is not sock:
                        # A handler disconnected: no further frame.
                        return
                frames.drop_cut()
        finally:
            if waiting is not None:
                waiting.close()
            with _object_lock(self):
                if self.socket is sock:
                    # The connection ended by itself: the client stops.
                    self.running = False
                    self.socket = None
            _close_client_socket(sock)

    def _RTClient__process_data(self, message, message_type, data_set_i):
        if type(message_type) is not int:
            raise TypeError("Argument 'message_type' has incorrect type (expected int, got %.200s)"
                            % type(message_type).__name__)
        if type(data_set_i) is not int:
            raise TypeError("Argument 'data_set_i' has incorrect type (expected int, got %.200s)"
                            % type(data_set_i).__name__)
        if message_type == 3:
            data_set = ZofDataSet()
            data_set.load_from_data(message, "data_%05d_0.out" % data_set_i)
            handlers = self.handlers
            if RTClientMessageType.DATA in handlers:
                handlers[RTClientMessageType.DATA](data_set_i, data_set)
            return data_set_i + 1
        if message_type == 6:
            handlers = self.handlers
            if RTClientMessageType.ANALOG_DATA in handlers:
                handlers[RTClientMessageType.ANALOG_DATA](data_set_i, message.decode("utf-8"))
            return data_set_i
        if message_type == 0:
            raise Exception("Error from server: {}".format(message.decode("utf-8")))
        raise Exception("Unknown message type, exiting.")

    def register_handler(self, message_type, handler):
        """register_handler(self, message_type: RTClientMessageType, handler: Callable) -> None

        Register handler for different message type.

        Usage example:
            client.register_handler(RTClientMessageType.DATA, lambda data_i, cs_data_set: print(f"Received data: {data_i}"))

        Args:
            message_type: Message type to handle.
            handle: Function to handle the specified message type.
        """
        self.handlers[message_type] = handler

    def connect(self):
        """connect(self) -> None

        Connects to the server.
        """
        # connect and disconnect may run at once on several threads (and on
        # the receive thread, from a handler): each step that looks at and
        # changes the state holds the client's lock, the waits do not. A
        # connection whose socket was taken away while it was being made (by
        # a disconnect or another connect) is given up, so that the client
        # ends up connected with a live receive thread or stopped without a
        # socket.
        lock = _object_lock(self)
        with lock:
            if self.running:
                return
            previous = self.thread
        if previous is not None and previous is not threading.current_thread():
            # A receive thread whose loop has ended may still be running its
            # clean-up; let it finish before the client gets a new socket.
            previous.join()
        with lock:
            if self.running:
                return  # another thread connected meanwhile
            self._RTClient__cleanup()
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.socket = sock
        try:
            sock.connect((self.ip, self.port))
        except BaseException:
            if self.socket is sock:
                raise
            sock.close()
            return  # disconnected while connecting
        with lock:
            if self.socket is not sock:
                sock.close()
                return  # disconnected while connecting
            sock.setblocking(False)
            self.running = True
            thread = threading.Thread(target=self._RTClient__listen, args=(sock,), daemon=True)
            # Started before it is stored: a disconnect joins only a started thread.
            try:
                thread.start()
            except BaseException:
                # No thread could be started (a thread or memory limit): a
                # connection nobody reads is closed, so that the client is
                # stopped and the next connect tries again.
                self._RTClient__cleanup()
                raise
            self.thread = thread

    def disconnect(self):
        """disconnect(self) -> None

        Disconnects from the server.
        """
        with _object_lock(self):
            # The thread of this clean-up's connection: one that a connect
            # starts right after it is not this call's to wait for.
            self._RTClient__cleanup()
            thread = self.thread
        if thread is not None:
            # A handler may disconnect from the receive thread itself, which
            # cannot wait for itself; it ends once the handler returns.
            if thread is not threading.current_thread():
                thread.join()
            with _object_lock(self):
                # A connect made meanwhile (by a handler or another thread)
                # keeps its own receive thread.
                if self.thread is thread:
                    self.thread = None

    def request_start_data_streaming(self):
        """request_start_data_streaming(self) -> None

        Request start streaming ZofDataSet files.
        """
        sock = self.socket
        if sock is None or not self.running:
            raise ConnectionError("Real time client is not connected.")
        sock.send("S".encode("utf-8"))

    def request_stop_data_streaming(self):
        """request_stop_data_streaming(self) -> None

        Request stop streaming ZofDataSet files.
        """
        sock = self.socket
        if sock is None or not self.running:
            raise ConnectionError("Real time client is not connected.")
        sock.send("P".encode("utf-8"))

    def request_analog_data_while_streaming(self):
        """request_analog_data_while_streaming(self) -> None

        Request streaming analog data (in JSON format) along with data files.
        """
        sock = self.socket
        if sock is None or not self.running:
            raise ConnectionError("Real time client is not connected.")
        sock.send("A".encode("utf-8"))


RTClient.__init__.__annotations__ = {"ip": "str", "port": "int", "return": "None"}
RTClient.register_handler.__annotations__ = {
    "message_type": "RTClientMessageType", "handler": "Callable", "return": "None"}
RTClient._RTClient__process_data.__annotations__ = {"return": "int"}
