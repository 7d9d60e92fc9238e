/*
 * Relays PostgreSQL connections on loopback and, once armed, breaks one at its COMMIT. AcceptLoop
 * runs in its own thread and gives each accepted client a Relay thread with its own server
 * connection. Relay splits the client's bytes into messages and asks TakeCut about them; the
 * server's bytes pass through unparsed. `mu_` guards the armed cut and the list of relays, and a
 * byte in the `stop_` pipe ends all the threads.
 */
#include "tests/support/pg_commit_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tests/support/closed_port.h"

namespace scan::testing {
namespace {

// The startup packet's codes that ask for an encrypted session; the server
// answers with one byte and the client sends its startup packet next.
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssEncRequest = 80877104;

// Read as unsigned bytes, since a plain char above 127 could turn negative and spoil the sum.
// Bytes 0, 0, 1, 44 give 300.
uint32_t BigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
// test.
bool SendAll(int s, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The length of the first whole message in `buf` (a startup packet when
// `startup`, else a type byte and a length that counts itself); 0 until it
// is all there.
size_t WholeMessage(const std::vector<char>& buf, bool startup) {
  const size_t head = startup ? 0 : 1;
  if (buf.size() < head + 4) return 0;
  // The length leaves out the type byte. The query COMMIT with its NUL is 7 bytes, its length
  // field says 11, and the whole message is 12.
  const size_t size = head + BigEndian32(buf.data() + head);
  return buf.size() >= size ? size : 0;
}

// Whether simple query `message` ends with the statement COMMIT.
bool EndsWithCommit(const std::vector<char>& message) {
  if (message.empty() || message[0] != 'Q') return false;
  // Skips the type byte and the four length bytes.
  std::string text(message.begin() + 5, message.end());
  while (!text.empty() && (text.back() == '\0' || text.back() == ';' ||
                           std::isspace(static_cast<unsigned char>(text.back())))) {
    text.pop_back();
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const std::string word = "commit";
  if (text.size() < word.size() || text.compare(text.size() - word.size(), word.size(), word)) {
    return false;
  }
  if (text.size() == word.size()) return true;
  // The word must stand alone: "select 1;commit" matches, "precommit" does not.
  const char before = text[text.size() - word.size() - 1];
  return before == ';' || std::isspace(static_cast<unsigned char>(before));
}

}  // namespace

PgCommitProxy::PgCommitProxy(int server_port) : server_port_(server_port) {
  if (pipe(stop_) != 0) throw std::runtime_error("pipe failed");
  listener_ = ListenOnLoopback(&port_);
  // Last, because the thread uses the pipe and the listener at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

PgCommitProxy::~PgCommitProxy() {
  const char byte = 1;
  (void)!write(stop_[1], &byte, 1);
  // The byte is never read, so the pipe stays readable and wakes every poll on it. The acceptor is
  // joined first; after that no new relay can join the list.
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Joined outside the lock, because a relay may still need `mu_` in TakeCut before it can
    // finish.
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  close(listener_);
  close(stop_[0]);
  close(stop_[1]);
}

// One call arms one cut, for whichever connection commits first. Arming again before that replaces
// the earlier choice.
void PgCommitProxy::Arm(Cut cut, bool refuse_after) {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = true;
  cut_ = cut;
  refuse_after_ = refuse_after;
}

void PgCommitProxy::Accept() { refusing_ = false; }

// Testing and clearing `armed_` under one lock means that of two relays committing together just
// one gets the cut. `cut` is set only when the result is true.
bool PgCommitProxy::TakeCut(const std::vector<char>& message, Cut& cut) {
  if (!EndsWithCommit(message)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (!armed_) return false;
  armed_ = false;
  cut = cut_;
  // Before either side is closed, so that the client's next login already
  // meets the refusal.
  if (refuse_after_) refusing_ = true;
  ++cuts_;
  return true;
}

void PgCommitProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (refusing_) {
      // The client's connect succeeds, and the connection then ends before any answer.
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void PgCommitProxy::Relay(int client) {
  const int server = ConnectToLoopback(server_port_);
  if (server < 0) {
    close(client);
    return;
  }
  std::vector<char> from_client;
  bool startup = true;
  char chunk[64 * 1024];
  // Reads the server's messages until its ReadyForQuery ('Z'), passing
  // none of them on.
  auto swallow_answer = [&] {
    std::vector<char> answer;
    for (;;) {
      // One read may bring several messages or part of one, so whole ones are dropped one by one
      // and the remainder waits for more.
      while (const size_t size = WholeMessage(answer, false)) {
        if (answer[0] == 'Z') return;
        answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(size));
      }
      pollfd fds[2] = {{server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = recv(server, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      answer.insert(answer.end(), chunk, chunk + n);
    }
  };
  for (bool open = true; open;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) break;
    if (fds[0].revents) {
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      from_client.insert(from_client.end(), chunk, chunk + n);
      while (const size_t size = WholeMessage(from_client, startup)) {
        std::vector<char> message(from_client.begin(),
                                  from_client.begin() + static_cast<std::ptrdiff_t>(size));
        from_client.erase(from_client.begin(),
                          from_client.begin() + static_cast<std::ptrdiff_t>(size));
        if (startup) {
          const uint32_t code = BigEndian32(message.data() + 4);
          // After a request for encryption another startup packet follows, still without a type
          // byte. Any other code means that typed messages come next.
          startup = code == kSslRequest || code == kGssEncRequest;
        }
        Cut cut;
        if (!startup && TakeCut(message, cut)) {
          // With this cut the server gets the COMMIT and finishes it; otherwise the message is
          // dropped here. The client sees the same in both cases: a connection closed without an
          // answer.
          if (cut == Cut::kAfterServerAnswered &&
              SendAll(server, message.data(), message.size())) {
            swallow_answer();
          }
          open = false;
          break;
        }
        if (!SendAll(server, message.data(), message.size())) {
          open = false;
          break;
        }
      }
    }
    // `open` is tested again so that nothing from the server reaches the client after a cut.
    if (open && fds[1].revents) {
      const ssize_t n = recv(server, chunk, sizeof chunk, 0);
      if (n <= 0 || !SendAll(client, chunk, static_cast<size_t>(n))) break;
    }
  }
  close(client);
  close(server);
}

}  // namespace scan::testing
