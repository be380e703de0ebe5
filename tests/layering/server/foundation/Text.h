// Layering-check fixture: a shared text helper including a server header, then another helper.
#include "server/foundation/Logger.h"
#include "server/foundation/Utf8.h"
