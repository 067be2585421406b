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
  ClientError(Role role, const std::string& message, int code = 0)
      : std::runtime_error(message), role_(role), code_(code) {}
  Role role() const { return role_; }
  // For Role::Socket: the system's error number (errno, or Winsock's), or
  // the resolver's code for a name that cannot be looked up.
  int code() const { return code_; }

  // The device ended an open connection: end of stream, a reset, an abort,
  // or a send refused because of one.
  bool endedByPeer() const;

  // "Socket error N: what: the system's text".
  static ClientError socket(int err, const std::string& what);

 private:
  Role role_;
  int code_;
};

}  // namespace ostrak
