// The application update routes of the management API that work on this machine: staging a
// local archive and starting the update tool.
#pragma once

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// Starts "ostrel app_update" from the program's folder as a detached process, with that
// folder as its working folder; false (after logging why) when it could not be started.
bool triggerLocalUpdate();

void handleMgmtAppUpdateLocal(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtAppTriggerUpdate(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
