#include "server/shell/DesktopShell.h"

#include <cstdlib>

#if OSTREL_HAVE_DESKTOP
#error "the desktop build is not ready"
#else

namespace ostrel {

bool openDesktop(int*, char***) { return false; }
void runDesktop(int, char**) { std::abort(); }

}  // namespace ostrel

#endif
