#pragma once
// A program started with standard input, output or error closed (`>&-`,
// or by a careless parent) would hand the first descriptors it opens to
// whatever takes descriptor 1 or 2 next: an epoll set, a socket, a file
// being read, which then receive the program's output, or fail to be
// watched as outputs. So the missing ones are opened on /dev/null before
// anything else opens a descriptor.

namespace kestro {

// False when a missing one cannot be opened; nothing can be said then, as
// there may be no stderr to say it on.
bool OpenMissingStandardStreams();

}  // namespace kestro
