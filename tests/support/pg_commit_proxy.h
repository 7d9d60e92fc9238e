#ifndef SCAN_TESTS_SUPPORT_PG_COMMIT_PROXY_H_
#define SCAN_TESTS_SUPPORT_PG_COMMIT_PROXY_H_

// A TCP proxy on loopback between PostgreSQL clients and a server, which
// can cut a client's connection at its COMMIT: the faults after which a
// client cannot tell whether its transaction was kept. It reads the
// client's messages (the startup packet, then a type byte and a length
// each), so the server must be reached without SSL (sslmode=disable, or a
// server that refuses it).

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace scan::testing {

class PgCommitProxy {
 public:
  // Where a connection is cut at a simple query ('Q') whose last statement
  // is COMMIT.
  enum class Cut {
    // The query reaches the server, which answers it; the answer is kept
    // from the client and both sides are closed: committed, unknown to the
    // client.
    kAfterServerAnswered,
    // Both sides are closed before the query is passed on: not committed.
    kBeforeServer,
  };

  // Listens on a free port of 127.0.0.1 and passes each connection on to
  // 127.0.0.1:`server_port`.
  explicit PgCommitProxy(int server_port);
  // Closes every connection and the listening socket.
  ~PgCommitProxy();
  PgCommitProxy(const PgCommitProxy&) = delete;
  PgCommitProxy& operator=(const PgCommitProxy&) = delete;

  int port() const { return port_; }

  // The next COMMIT of any connection is cut so, once. With `refuse_after`,
  // every connection made after the cut is closed at once, before it
  // reaches the server, until Accept.
  void Arm(Cut cut, bool refuse_after = false);
  // New connections reach the server again.
  void Accept();
  // How many COMMITs were cut so far.
  int cuts() const { return cuts_; }

 private:
  void AcceptLoop();
  void Relay(int client);
  // Whether `message` (a client's message, type byte first) is to be cut,
  // and how; takes the armed cut when it is.
  bool TakeCut(const std::vector<char>& message, Cut& cut);

  int server_port_;
  int port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe, readable once everything is to stop
  std::mutex mu_;
  bool armed_ = false;
  Cut cut_ = Cut::kBeforeServer;
  bool refuse_after_ = false;
  std::atomic<bool> refusing_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // guarded by mu_
};

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_PG_COMMIT_PROXY_H_
