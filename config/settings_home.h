#pragma once
// Where the tray program keeps its settings file. Beside the executable is
// the rule wherever the user may write there: a portable copy, a build
// tree. An installed program's directory is not writable for its users, so
// there the file lives in the user's configuration folder instead,
// $XDG_CONFIG_HOME/kestro/ (by default ~/.config/kestro/), which is created
// on the first save. The choice is made once, at start-up.

#include <string>
#include <system_error>

namespace kestro {

struct SettingsHome {
  std::string Directory;      // ends with "/"
  bool CreateOnSave = false;  // the folder may not exist yet
  bool operator==(const SettingsHome&) const = default;
};

// The choice itself. `xdgConfigHome` and `home` are the environment's
// values, null when unset; a relative or empty $XDG_CONFIG_HOME counts as
// unset, as the base directory rules ask.
SettingsHome ChooseSettingsHome(const std::string& programDirectory, bool programDirectoryWritable,
                                const char* xdgConfigHome, const char* home);

// The choice for this process: whether this user may create files in
// `programDirectory`, and this process's environment (the password
// database's home when $HOME is unset).
SettingsHome ChooseSettingsHome(const std::string& programDirectory);

// Creates `directory` and its missing parents, each with mode 0700 less the
// umask. An existing directory is no error.
std::error_code CreateSettingsFolder(const std::string& directory);

}  // namespace kestro
