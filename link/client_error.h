// The errors of a device connection, told by role. The texts name what
// failed ("Socket error 111: cannot connect to 10.0.0.7:49153: Connection
// refused"); front ends show them as they are.
#pragma once

#include <stdexcept>
#include <string>

namespace ostrak {

class ClientError : public std::runtime_error {
 public:
  enum class Role { AlreadyConnected, HostRequired, PortRequired, Socket, ConnectionClosed };
  // Why a connection failed or ended, in the words of the statistics and
  // the tool's one-line messages.
  enum class Cause { Other, Lookup, Timeout, Refused, Reset, Closed };
  ClientError(Role role, const std::string& message, int code = 0)
      : std::runtime_error(message), role_(role), code_(code) {}
  Role role() const { return role_; }
  // For Role::Socket: the system's error number (errno, or Winsock's), or
  // the resolver's code for a name that cannot be looked up.
  int code() const { return code_; }
  Cause cause() const;
  ClientError& because(Cause cause) {
    cause_ = cause;
    return *this;
  }
  // A short text for one line after "HOST:PORT: ": "connection refused",
  // "no connection within 2000 ms", "cannot look up the name: ...".
  std::string plain() const;

  // The device ended an open connection: end of stream, a reset, an abort,
  // or a send refused because of one.
  bool endedByPeer() const;

  // "Socket error N: what: the system's text".
  static ClientError socket(int err, const std::string& what);

 private:
  Role role_;
  int code_;
  Cause cause_ = Cause::Other;
};

}  // namespace ostrak
