#ifndef SCAN_TESTS_SUPPORT_CLOSED_PORT_H_
#define SCAN_TESTS_SUPPORT_CLOSED_PORT_H_

// Loopback ports and sockets for tests of connections and their faults.

namespace scan::testing {

// A port of 127.0.0.1 that nothing listens on: bound, then let go.
int ClosedPort();

// A socket listening on a free port of 127.0.0.1, which goes to `*port`.
// Throws std::runtime_error when none can be had.
int ListenOnLoopback(int* port);

// A socket connected to 127.0.0.1:`port`; -1 when the connection fails.
int ConnectToLoopback(int port);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_CLOSED_PORT_H_
