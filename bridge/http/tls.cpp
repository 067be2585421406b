/*
 * Moves a connection's bytes over a non-blocking socket, either straight through the kernel or
 * through an OpenSSL session, and turns both into the same results: a positive count, 0 for "try
 * again later", -1 for "over". One context is built from the certificate and key, then makes a
 * session for each descriptor. A session does its handshake inside the first reads and writes, so
 * callers have no separate step for it. Neither transport closes its descriptor.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace ostrak::bridge {

namespace {

class Plain final : public Transport {
 public:
  explicit Plain(int fd) : fd_(fd) {}
  long read(char* buf, std::size_t size) override {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n <= 0 ? -1 : static_cast<long>(n);
  }
  // Up to 16 pieces in one call.
  long write(std::span<const std::string_view> pieces) override {
    iovec v[16];
    std::size_t count = 0;
    for (const auto& p : pieces) {
      if (count == 16) break;
      v[count].iov_base = const_cast<char*>(p.data());
      v[count].iov_len = p.size();
      ++count;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // end the process. The kernel may take less than offered: for pieces of 100 and 50 bytes, 120
    // means the first went whole and 20 bytes of the second.
    const ssize_t sent = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return sent < 0 ? -1 : static_cast<long>(sent);
  }
  void shutdownWrite() override { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

class Tls final : public Transport {
 public:
  Tls(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~Tls() override { SSL_free(ssl_); }
  long read(char* buf, std::size_t size) override {
    // SSL_get_error() also looks at the thread's error queue, so an error left there by another
    // session would make this one look failed.
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    if (e == SSL_ERROR_WANT_WRITE) {
      wantsWrite = true;
      return 0;
    }
    return -1;  // the peer's end, or a TLS failure
  }
  // One piece a call: a record holds no more anyway.
  long write(std::span<const std::string_view> pieces) override {
    if (pieces.empty()) return 0;
    ERR_clear_error();
    const int r = SSL_write(ssl_, pieces[0].data(), static_cast<int>(std::min<std::size_t>(pieces[0].size(), 1 << 20)));
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  void shutdownWrite() override {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Bytes already decrypted no longer make the socket readable, so waiting on the descriptor alone
  // would leave them unread.
  bool pending() const override { return SSL_pending(ssl_) > 0; }

 private:
  SSL* ssl_;
  int fd_;
};

}  // namespace

std::unique_ptr<Transport> plainTransport(int fd) { return std::make_unique<Plain>(fd); }

TlsContext::TlsContext(const std::string& certPem, const std::string& keyPem) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error("HTTP: cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // The first mode lets SSL_write() return after part of the data; the second lets a retry pass
  // the same bytes from another address, which OpenSSL otherwise rejects.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* certs = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* key = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  bool ok = false;
  if (X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
    ok = SSL_CTX_use_certificate(ctx_, leaf) == 1;
    X509_free(leaf);
    // The context owns each chain certificate it accepts, so only a rejected one is freed here.
    while (X509* more = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr))
      if (SSL_CTX_add_extra_chain_cert(ctx_, more) != 1) X509_free(more);
  }
  if (EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr)) {
    ok = ok && SSL_CTX_use_PrivateKey(ctx_, k) == 1 && SSL_CTX_check_private_key(ctx_) == 1;
    EVP_PKEY_free(k);
  } else {
    ok = false;
  }
  BIO_free(certs);
  BIO_free(key);
  ERR_clear_error();
  if (!ok) {
    // A constructor that throws gets no destructor call, so the context is freed by hand.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("HTTP: the certificate and the key cannot be used, or do not go together");
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<Transport> TlsContext::open(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return nullptr;
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  return std::make_unique<Tls>(ssl, fd);
}

}  // namespace ostrak::bridge
