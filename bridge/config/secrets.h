// Files the configuration names (passwords, certificates, keys), read in
// one way: from systemd's credentials directory when it holds the file's
// base name (LoadCredential=), else from the configured path; only regular
// files, never waiting on a FIFO; small ones only. Errors name the key
// ("mqtt.password_file") and the path. Knows nothing of the configuration's
// other types.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ostrak::bridge {

// Where a named file is read from: under systemd's LoadCredential=, the
// file of the same base name in $CREDENTIALS_DIRECTORY when there is one,
// else the path itself.
std::string credentialPath(const std::string& path);

// Opens a named file the way the bridge will (from credentialPath(), a
// regular file, without waiting on a FIFO) and closes it: a CA bundle may
// be large, and is opened, not read. Throws std::runtime_error
// "PATH: cannot be read: ..." (PATH where it was looked for).
void openNamedFile(const std::string& path);

// A whole small file (at most `limit` bytes), the same way; throws
// std::runtime_error naming the path and the reason.
inline constexpr std::size_t kMaxNamedFile = 64 << 10;
std::string readNamedFile(const std::string& path, std::size_t limit = kMaxNamedFile);

// A secret from its file: the first line, without its line end. `key`
// names the setting in messages ("http.password_file"); `log` gets a
// warning when others may read the file where it lies. Throws
// std::runtime_error "KEY PATH: ...".
std::string readSecret(const std::string& key, const std::string& path,
                       const std::function<void(const std::string&)>& log);

}  // namespace ostrak::bridge
