#pragma once
// Reservations shared by every test process on this machine: a port or a
// test host's subnet is taken by locking a file named after it. Test
// processes run side by side (ctest -j, several builds at once), and a lock
// ends with the process that held it, also when that process crashed, so no
// reservation outlives its test.

#include <string>

namespace kestro::testing {

// Locks the file `name` in the shared lock directory without waiting: the
// descriptor that holds the lock (closing it gives the reservation back), or
// -1 when another holder has it or the file cannot be made.
int TryLockReservation(const std::string& name);

}  // namespace kestro::testing
