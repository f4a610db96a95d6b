#pragma once
// Whole-file reading and replacing for the settings file. Both report the
// operating system's error instead of raising, so the caller decides what
// the user is shown.

#include <string>
#include <string_view>
#include <system_error>

namespace kestro {

// Whether a directory entry exists at `path`, following symbolic links. Only
// a definite "no such file" is false; any other failure to tell counts as
// existing, so that the subsequent read reports it.
bool PathExists(const std::string& path);

// Reads the whole file into `bytes`. Returns the error that stopped it, if
// any; `bytes` then holds nothing meaningful.
std::error_code ReadWholeFile(const std::string& path, std::string& bytes);

// Replaces the content of `path` with `bytes` so that a crash, a full disk or
// any other failure leaves either the old content or the new one, never a
// mix: the bytes go to a temporary file beside the target, are flushed to
// disk, get the old file's owner, group and permission bits (or 0666 less
// the umask for a new file) and are renamed over the target, and the
// directory is flushed. A symbolic link at `path` is kept; the file it
// points to is replaced.
// Fails, touching nothing, wherever writing the file in place would fail
// (a read-only file, another user's file, a read-only file system), when the
// target is not a regular file, and when the old owner and group cannot be
// kept. On failure the temporary file is removed and the error returned; an
// error is returned only while the old file is still the one on disk.
std::error_code ReplaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace kestro
