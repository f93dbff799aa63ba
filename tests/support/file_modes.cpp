/*
 * Test helpers for file-system modes and owners: reading and setting permission bits, finding an
 * unprivileged account when running as root, and swapping the umask for a scope.
 */
#include "file_modes.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace kova::test {

std::string mode_text(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so mode 04755 prints as "4755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

void make_dir(const fs::path& p, unsigned mode) {
  fs::create_directories(p);
  // Set after creation, so the umask cannot trim it; parent directories keep their default modes.
  fs::permissions(p, fs::perms(mode));
}

std::optional<Stranger> stranger() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  const group* gr = ::getgrnam("nogroup");
  if (!pw || !gr) return std::nullopt;
  return Stranger{pw->pw_uid, gr->gr_gid};
}

UmaskScope::UmaskScope(mode_t mask) : saved_(::umask(mask)) {}

UmaskScope::~UmaskScope() {
  ::umask(saved_);
}

}  // namespace kova::test
