#include "server/foundation/AppInit.h"

namespace ostrel {

void initApp() {}

}  // namespace ostrel
