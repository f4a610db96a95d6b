#include "app/tray/program_icon.h"

// The icon lives in a static library's resource, which the linker would
// leave out unless something names it.
static void RegisterProgramResources() {
  Q_INIT_RESOURCE(kestro);
}

namespace kestro {

QIcon ProgramIcon() {
  static const bool registered = (RegisterProgramResources(), true);
  static_cast<void>(registered);
  return QIcon(QStringLiteral(":/kestro/kestro-pro.png"));
}

}  // namespace kestro
