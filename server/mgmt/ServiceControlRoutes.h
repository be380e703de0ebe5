// The service control routes under "/mgmt-api/cli/" and "/mgmt-api/registerOstrel": status,
// bring up (registration, then the tunnel), bring down, shut down and reset.
//
// Registration (registerOstrel, ostrelReset) and the tunnel client (startRtcClient, ...) come
// from cloud; the idle watcher is stopped through instances' stopIdleWatcher.
#pragma once

#include <string>
#include <vector>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// Switches the service off: the export flag is stored off first (false, and nothing else
// changes, when it cannot be written), then the tunnel stops, then every loaded instance is
// stopped and unloaded. `stillBusy` receives the ids of instances that stayed busy past the
// wait and keep their engine.
bool deactivateOstrel(std::vector<std::string>& stillBusy);

void handleMgmtCliStatus(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtCliUp(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtCliDown(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtCliShutdown(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtCliReset(HttpRequestHandler& connection, const Request& request, Response& response);
void handleMgmtRegisterOstrel(HttpRequestHandler& connection, const Request& request, Response& response);

}  // namespace ostrel
