// The service control routes under "/mgmt-api/cli/" and "/mgmt-api/registerOstrel": status,
// bring up (registration, then the tunnel), bring down, shut down and reset.
//
// Registration lives in a folder of the same rank, and the idle watcher in start-up, so
// start-up fills MgmtServiceHooks; until then registration answers that it is unavailable.
#pragma once

#include <functional>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// What a registration or a cloud reset answered.
struct MgmtRegistrationResult {
    bool ok = false;
    std::string code;
    std::string message;
    std::string authType;  // with "pending_approval": how the user approves the box
    std::string authUrl;
};

struct MgmtServiceHooks {
    // Registers the box (again); on success the credentials, tunnel host and export flag on
    // are stored and the live settings reloaded.
    std::function<MgmtRegistrationResult()> registerBox;
    // Makes the cloud forget the box; ok without a request when the box has no identity.
    std::function<MgmtRegistrationResult()> resetBox;
    // Stops the server's background threads (the idle watcher) before the process ends.
    std::function<void()> stopBackground;
};

// Replaces the hooks; called once at start-up before the server accepts connections.
void setMgmtServiceHooks(MgmtServiceHooks hooks);

// Switches the service off: the export flag is stored off first (false, and nothing else
// changes, when it cannot be written), then the tunnel stops, then every loaded instance is
// stopped and unloaded. `stillBusy` receives the ids of instances that stayed busy past the
// wait and keep their engine.
bool deactivateOstrel(std::vector<std::string>& stillBusy);

void handleMgmtCliStatus(HttpRequestHandler& handler, const Request& request, Response& response);
void handleMgmtCliUp(HttpRequestHandler& handler, const Request& request, Response& response);
void handleMgmtCliDown(HttpRequestHandler& handler, const Request& request, Response& response);
void handleMgmtCliShutdown(HttpRequestHandler& handler, const Request& request, Response& response);
void handleMgmtCliReset(HttpRequestHandler& handler, const Request& request, Response& response);
void handleMgmtRegisterOstrel(HttpRequestHandler& handler, const Request& request, Response& response);

}  // namespace ostrel
