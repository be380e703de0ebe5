// Layering-check fixture: includes down the layers only.
#include "server/net/HttpSite.h"
#include "platform/PosixSocket.h"
