// The bdSeq of the Sparkplug edge node's next session, kept between runs
// in a file of the state directory.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak::bridge {

// The bdSeq of the next session, in a file of the state directory.
class BdSeqFile {
 public:
  // No directory: kept in memory only (and said so in the log).
  explicit BdSeqFile(std::string directory) : directory_(std::move(directory)) {}
  const std::string& directory() const { return directory_; }
  std::string path() const;
  // The stored value, or 0 (with why in `note`) when there is none or it is
  // not a number from 0 to 255.
  std::uint8_t load(std::string& note) const;
  // Written whole (a new file of its own renamed over the old); false with
  // `error`.
  bool save(std::uint8_t next, std::string& error) const;
  // Why the directory may not be used (others can write to it, so they
  // could plant a link where the bridge writes), or "".
  std::string problem() const;

 private:
  std::string directory_;
};

}  // namespace ostrak::bridge
