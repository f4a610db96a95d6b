#include "config/settings_home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestro {

namespace {

constexpr const char* FolderName = "kestro/";

std::string WithSlash(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

const char* PasswordHome() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_dir : nullptr;
}

}  // namespace

SettingsHome ChooseSettingsHome(const std::string& programDirectory, bool programDirectoryWritable,
                                const char* xdgConfigHome, const char* home) {
  if (programDirectoryWritable) return {programDirectory, false};
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
    return {WithSlash(xdgConfigHome) + FolderName, true};
  }
  if (home != nullptr && home[0] == '/') {
    return {WithSlash(home) + ".config/" + FolderName, true};
  }
  // Nowhere to go: the program directory, where a save then reports that it
  // cannot write.
  return {programDirectory, false};
}

SettingsHome ChooseSettingsHome(const std::string& programDirectory) {
  // Writing a file there takes write and search access to the directory;
  // asked for the effective user, who is the one who will save.
  const bool writable =
      ::faccessat(AT_FDCWD, programDirectory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') home = PasswordHome();
  return ChooseSettingsHome(programDirectory, writable, std::getenv("XDG_CONFIG_HOME"), home);
}

std::error_code CreateSettingsFolder(const std::string& directory) {
  const std::string path = WithSlash(directory);
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return {errno, std::generic_category()};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace kestro
