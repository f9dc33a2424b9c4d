// SPDX-License-Identifier: ISC
// A small HTTP(S) server for the web client tests: loopback, one connection at a time on its
// own thread; every request is recorded raw and answered by the test's handler, which writes
// whatever bytes it wants. Plus a throw-away PKI made with the openssl command.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testweb {

// One parsed request. head keeps its line endings and the closing blank line, so head plus body
// gives back the bytes exactly as they arrived.
struct Request {
  std::string head; // request line and header lines, through the blank line
  std::string body;
  std::string method;
  std::string target;

  std::string raw() const { return head + body; }
  /// First header of that name (any case), "" when absent.
  std::string header(const char* name) const {
    size_t n = strlen(name);
    // Starts at the CRLF that ends the request line, so the request line itself is never taken for
    // a header. Each pass then moves from one CRLF to the next; at the blank line start equals
    // end, nothing matches and the loop runs out.
    size_t p = head.find("\r\n");
    while (p != std::string::npos && p + 2 < head.size()) {
      size_t start = p + 2;
      size_t end = head.find("\r\n", start);
      if (end == std::string::npos) break;
      // The length test comes first so that the colon is looked up inside this line. Requiring the
      // colon right after the name keeps "Content" from matching "Content-Length: 5".
      if (end - start > n && head[start + n] == ':' && strncasecmp(head.c_str() + start, name, n) == 0) {
        size_t v = start + n + 1;
        while (v < end && head[v] == ' ')
          ++v;
        return head.substr(v, end - v);
      }
      p = end;
    }
    return std::string();
  }
  // Tells a header that is present but empty from one that is absent, which header() cannot, as it
  // returns "" for both. The leading CRLF in the probe ties the match to the start of a line, so
  // the name inside some other header's value does not count.
  bool hasHeader(const char* name) const {
    std::string probe = std::string("\r\n") + name + ":";
    std::string lower = head, lowerProbe = probe;
    for (auto& c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (auto& c : lowerProbe)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find(lowerProbe) != std::string::npos;
  }
};

/// "HTTP/1.1 <status> X" with a Content-Length, the extra header lines and the body.
inline std::string response(int status, const std::string& body = std::string(),
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& h : headers)
    r += h.first + ": " + h.second + "\r\n";
  // Content-Length is always added, so a handler that wants a chunked or cut-off reply has to
  // write its own head through Connection::send.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// Frames data as one HTTP chunk with its size in hex: "hello" becomes "5\r\nhello\r\n", and 16
// bytes get the size "10". Empty data gives "0\r\n\r\n", which is the chunk that ends a chunked
// body.
inline std::string chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The handler's view of one accepted socket, plain or TLS. It borrows the descriptor, the SSL
// object and the stop flag; serve() releases the first two after the handler returns, so a handler
// must not keep a reference to it.
class Connection {
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  // Bytes received but not yet handed out; a single read may bring the head together with part of
  // the body.
  std::string pending_;

  // End of stream and errors both come back as -1, so callers need only one test.
  ssize_t readSome(char* buffer, size_t size) {
    if (ssl_) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    ssize_t n = recv(fd_, buffer, size, 0);
    return n > 0 ? n : -1;
  }
  /// Waits for data; false when the server stops first.
  bool waitReadable() {
    // Bytes that OpenSSL has already decrypted no longer show up in poll, so without this check
    // the wait could go on although data is at hand.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    while (!stopping_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping_. A closed peer also makes poll return above
      // zero, so true may mean end of stream, which readSome then reports.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

public:
  Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}

  // Blocks until a whole request is in. It returns false when the client closes, a read fails or
  // the server stops first; request may then be partly filled.
  bool readRequest(Request& request) {
    char buffer[65536];
    size_t headEnd;
    // Searches all of pending_ each time, so a blank line split over two reads is still found.
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!waitReadable()) return false;
      ssize_t n = readSome(buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    request.head = pending_.substr(0, headEnd + 4);
    pending_.erase(0, headEnd + 4);
    size_t sp1 = request.head.find(' ');
    size_t sp2 = request.head.find(' ', sp1 + 1);
    request.method = request.head.substr(0, sp1);
    // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from position
    // 4, "/a".
    request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Only Content-Length delimits a body here. Without that header atol gets "" and yields 0, so
    // the body stays empty.
    size_t length = static_cast<size_t>(atol(request.header("Content-Length").c_str()));
    while (pending_.size() < length) {
      if (!waitReadable()) return false;
      ssize_t n = readSome(buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    request.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return true;
  }

  // Repeats until partial writes add up to everything. A failed write ends it silently, so a
  // handler is not told that the client has gone.
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL covers the plain socket only; for SSL_write it is the signal mask set in
      // serve() that keeps SIGPIPE away.
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                       : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  /// Returns when the client has closed its end (or the server stops).
  void waitForClose() {
    char buffer[4096];
    // Whatever the client still sends is read and thrown away, since the close only shows once the
    // data before it is consumed.
    while (waitReadable()) {
      if (readSome(buffer, sizeof buffer) <= 0) return;
    }
  }

  /// Waits until `ready` is true, the client goes away or the server stops; true when ready.
  bool waitFor(const std::function<bool()>& ready) {
    while (!stopping_) {
      if (ready()) return true;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char c;
        // Peeking leaves the byte in place for a later read. A result of 0 is an orderly close;
        // waiting data does not end the wait.
        if (recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false; // closed
      }
    }
    return false;
  }
};

using Handler = std::function<void(const Request& request, Connection& connection)>;

// Listens from construction to destruction and runs the handler on its own thread, so state shared
// between handler and test needs its own synchronisation. Connections are served strictly in turn:
// a handler that blocks holds up the next client.
class Server {
public:
  struct Tls {
    std::string certFile;
    std::string keyFile;
    std::string clientCaFile; ///< when set, a client certificate from this CA is required
  };

  explicit Server(Handler handler, const Tls* tls = nullptr) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0)
      throw std::runtime_error("test server cannot listen");
    // The port was left at 0 for the system to choose a free one; getsockname reads back which it
    // was.
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, tls->certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test server cannot load its certificate");
      if (!tls->clientCaFile.empty()) {
        SSL_CTX_load_verify_locations(ctx_, tls->clientCaFile.c_str(), nullptr);
        // SSL_VERIFY_PEER alone would ask for a certificate but accept a client that sends none;
        // the second flag makes that handshake fail.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
    }
    // Started last, because serve() uses the listening socket and ctx_ without a lock. Clients can
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }

  ~Server() {
    // The flag has to be set before the join, as it ends serve() and the waits in Connection. The
    // socket and the context are released only after the join, when the thread no longer uses
    // them.
    stopping_ = true;
    thread_.join();
    close(listenFd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  // The scheme does not follow the TLS setting: a test with a TLS server passes "https" itself.
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, so the caller can walk it while the server thread adds
  // more.
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  size_t requestCount() const { return requests().size(); }
  /// Accepted connections, TLS handshakes that failed included.
  int connections() const { return connections_; }

private:
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::thread thread_;

  void serve() {
    // a client that went away must not end the test run
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    while (!stopping_) {
      struct pollfd p = {listenFd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          // The error queue belongs to the thread and outlives the SSL object, so leftovers could
          // confuse error checks on later connections.
          ERR_clear_error();
          SSL_free(ssl);
          close(fd);
          continue;
        }
      }
      Connection c(fd, ssl, stopping_);
      Request r;
      // One request per connection, as the client makes them.
      if (c.readRequest(r)) {
        {
          std::lock_guard<std::mutex> g(lock_);
          // Recorded before the handler runs, so a request already counts while its reply is still
          // being written.
          requests_.push_back(r);
        }
        handler_(r, c);
      }
      if (ssl) {
        // Sends the TLS close notice while the socket is still open. SSL_free does not close a
        // descriptor given by SSL_set_fd, hence the separate close.
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(fd);
    }
  }
};

inline std::string md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

/// Certificates made once per test run: a CA; for 127.0.0.1 and localhost one from the CA and
/// one self-signed; one from the CA for another name; a client certificate (cert and key in one
/// file); the CA in a hashed directory.
struct Pki {
  std::string dir;
  std::string caFile, caDir;
  std::string serverCert, serverKey;
  std::string wrongCert, wrongKey;
  std::string selfCert, selfKey;
  std::string clientPem;
  // Set only after every step has succeeded. While it is false the file paths are empty, so check
  // it before using them.
  bool ok = false;
};

// The first call builds everything and later calls return the same object. It needs sh and openssl
// on the path.
inline const Pki& testPki() {
  static Pki pki = [] {
    Pki p;
    char templ[] = "/tmp/qz7pki.XXXXXX";
    if (!mkdtemp(templ)) return p;
    p.dir = templ;
    // With set -e the first failing command ends the script with an error. The CA must come first,
    // since signed() uses ca.pem and ca.key; rehash adds the hash-named links by which OpenSSL
    // finds a CA in a directory.
    std::string script = "set -e; cd '" + p.dir + "'\n" + R"(
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"; }
signed() { # name cn san
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out "$1.pem" -extfile "$1.ext"
}
key ca
openssl req -x509 -new -key ca.key -subj "/CN=qz7 test CA" -days 3650 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
signed server localhost "DNS:localhost,IP:127.0.0.1"
signed wrong wrong.qz7.test "DNS:wrong.qz7.test"
signed client qz7client "DNS:qz7client"
cat client.pem client.key > clientboth.pem
key self
openssl req -x509 -new -key self.key -subj "/CN=localhost" -days 3650 -out self.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
mkdir cadir && cp ca.pem cadir/ && openssl rehash cadir
)";
    std::string path = p.dir + "/make.sh";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return p;
    fputs(script.c_str(), f);
    fclose(f);
    std::string command = "sh '" + path + "' >'" + p.dir + "/make.log' 2>&1";
    // dir is already set at this point, so the directory is removed at exit even when the script
    // failed.
    if (system(command.c_str()) != 0) return p;
    p.caFile = p.dir + "/ca.pem";
    p.caDir = p.dir + "/cadir";
    p.serverCert = p.dir + "/server.pem";
    p.serverKey = p.dir + "/server.key";
    p.wrongCert = p.dir + "/wrong.pem";
    p.wrongKey = p.dir + "/wrong.key";
    p.selfCert = p.dir + "/self.pem";
    p.selfKey = p.dir + "/self.key";
    p.clientPem = p.dir + "/clientboth.pem";
    p.ok = true;
    return p;
  }();
  // Removes the directory when the program exits. It keeps its own copy of the path, which is
  // empty if no directory was made, and then nothing is run.
  static struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) {
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
      }
    }
  } cleanup{pki.dir};
  return pki;
}

} // namespace testweb
