// Layering-check fixture: one include up the layers, one down.
#include "server/app/Router.h"
#include "server/foundation/Logger.h"
