#!/usr/bin/env python3
"""Loopback stand-in for the remote data web service, for the tests of the
remote connection kind.

Usage: remote_data_server.py FIXTURES CONTROL LISTENER...
  FIXTURES is the folder of reply fixtures, CONTROL a folder the test and
  the server share; LISTENER is "plain" or "tls:CERT:KEY" as for
  tests/net/http_test_server.py, whose listeners this reuses. The ports are
  printed on one line once every listener is ready; the server runs until
  stdin is closed.

Every POST to /ws/qorvel.exe
  - is recorded: its body bytes are written to CONTROL/NNNN.env (NNNN
    counting from 0001) before the reply goes out;
  - is answered with the fixture whose file name the test wrote into
    CONTROL/reply, with the status in CONTROL/status (200 when that file is
    missing) and the content type "text/xml;charset=ISO-8859-1" (or
    "text/html" for a fixture ending in ".html"). Fixtures are UTF-8 files;
    they are sent in Windows-1252, as the service writes its replies.
Any other path, or a missing fixture, is answered 404.
"""

import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
import http_test_server  # noqa: E402

FIXTURES, CONTROL = sys.argv[1], sys.argv[2]
lock = threading.Lock()
received = 0


class RemoteDataHandler(http_test_server.Handler):
    def dispatch(self):
        global received
        body = self.read_body()
        if self.command != "POST" or self.path != "/ws/qorvel.exe":
            self.answer(404, b"no such path")
            return
        with lock:
            received += 1
            with open(os.path.join(CONTROL, f"{received:04d}.env"), "wb") as f:
                f.write(body)
        try:
            with open(os.path.join(CONTROL, "reply"), encoding="utf-8") as f:
                name = f.read().strip()
            with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
                reply = f.read().encode("cp1252")
        except OSError as e:
            self.answer(404, f"no fixture: {e}".encode())
            return
        try:
            with open(os.path.join(CONTROL, "status"), encoding="utf-8") as f:
                status = int(f.read().strip())
        except OSError:
            status = 200
        ctype = "text/html" if name.endswith(".html") else "text/xml;charset=ISO-8859-1"
        self.answer(status, reply, ctype)


if __name__ == "__main__":
    http_test_server.run(sys.argv[3:], RemoteDataHandler)
