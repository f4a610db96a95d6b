#pragma once
// The program's icon, from the resources linked into the program.

#include <QIcon>

namespace kestro {

QIcon ProgramIcon();

}  // namespace kestro
