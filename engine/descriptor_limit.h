#pragma once
// Every relayed connection holds two descriptors, and a desktop session's
// usual soft limit of 1024 open files would cap the program at about 500
// connections. Both programs raise the soft limit to the hard limit at
// start-up, as servers commonly do.

namespace kestro {

// Returns the soft limit now in force.
long RaiseDescriptorLimit();

}  // namespace kestro
