// The lifecycle of one registered instance over the management API: start (load its
// engine), stop (interrupt its generation), unload (stop, wait, free the engine), reset
// (clear its context) and reload (rebuild its configuration from its files).
#pragma once

#include <cstdint>
#include <string>

#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

// POST "/mgmt-api/nuvik/{id}/start": "started", or "already_running" / "already_loading";
// a load failure is 500 "start_failed" and the event "Nuvik start failed".
void handleMgmtNuvikStart(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& nuvikId);
// POST "/mgmt-api/nuvik/{id}/stop": "stopping"; 409 "nuvik_not_running" unless generating
// (at once while an engine loads).
void handleMgmtNuvikStop(HttpRequestHandler& connection, const Request& request, Response& response,
                         const std::string& nuvikId);
// POST "/mgmt-api/nuvik/{id}/unload": "unloaded"; 409 "nuvik_inferring" when a generation
// did not end within Nuvik::kStopWaitMs (the engine stays).
void handleMgmtNuvikUnload(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId);
// POST "/mgmt-api/nuvik/{id}/reset": "reset". An engine without a context reset throws its
// NuvikException, answered by the connection layer; the instance stays usable.
void handleMgmtNuvikReset(HttpRequestHandler& connection, const Request& request, Response& response,
                          const std::string& nuvikId);
// POST "/mgmt-api/nuvik/{id}/reload": "reloaded"; 409 "nuvik_occupied" while the instance
// generates or loads an engine (at once, without waiting for the load). The new configuration
// is built before anything changes: properties that cannot be read or used answer 500 and
// leave the instance as it was.
void handleMgmtNuvikReload(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId);

}  // namespace ostrel
