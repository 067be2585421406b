// How the HTTP server's bytes go over one connection: plainly, or through
// TLS (OpenSSL, only here). The server sees one interface and has no TLS
// branches of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace ostrak::bridge {

class Transport {
 public:
  virtual ~Transport() = default;
  // Bytes read into `buf` (> 0), 0 when none wait now, -1 when the
  // connection ended (the peer's end, a reset, a TLS failure).
  virtual long read(char* buf, std::size_t size) = 0;
  // Bytes of `pieces` written, in order (> 0), 0 when none can go now, -1
  // when the connection failed.
  virtual long write(std::span<const std::string_view> pieces) = 0;
  // Ends the sending side (TLS: its close_notify first).
  virtual void shutdownWrite() = 0;
  // TLS only: reading waits until the socket takes a write, and bytes read
  // already wait inside the session.
  bool wantsWrite = false;
  virtual bool pending() const { return false; }
};

std::unique_ptr<Transport> plainTransport(int fd);

// A certificate (and the rest of its chain) and its key, for every
// connection of a server.
class TlsContext {
 public:
  // PEM from memory; throws std::runtime_error when they cannot be used.
  TlsContext(const std::string& certPem, const std::string& keyPem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  // A server session on `fd`; nullptr when none can be made.
  std::unique_ptr<Transport> open(int fd) const;

 private:
  ssl_ctx_st* ctx_ = nullptr;
};

}  // namespace ostrak::bridge
