// Modes and owners of what a test makes or checks on disk, and the process's umask meanwhile.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kova::test {

namespace fs = std::filesystem;

// Permission bits of `p` itself (a link is not followed) as four octal digits ("0750"), or
// "missing".
std::string mode_text(const fs::path& p);

// Creates the directory `p` with any missing parents and gives it exactly `mode`.
void make_dir(const fs::path& p, unsigned mode);

// Another account on the machine: nobody and nogroup, when the tests run as root and so may
// give files to them or act as them; none otherwise.
struct Stranger {
  uid_t uid;
  gid_t gid;
};
std::optional<Stranger> stranger();

// Sets the process's file-creation mask for as long as it lives.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

}  // namespace kova::test
