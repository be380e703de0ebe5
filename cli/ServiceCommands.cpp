/*
 * Carries out the service commands: one request to the local server, then text and an exit code
 * made from the reply. The four commands that change state share postCommand and leave the reply's
 * form to printReply. Status goes its own way, because it shows a failed request as a stopped
 * server and lays out a good reply as a report.
 */
#include "cli/ServiceCommands.h"

#include <exception>

#include "cli/Conf.h"
#include "cli/HttpClient.h"
#include "cli/Reply.h"
#include "cli/TerminalText.h"
#include "server/foundation/Utf8.h"

namespace ostrel::cli {
namespace {

const char* const kNotRunning =
    "\n=== Ostrel Status ===\n\n"
    "[Process]\n"
    "  Status     : not running\n\n"
    "[Inference Service]\n"
    "  (unavailable — ostrelsrv is not running)\n\n";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one character.
size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Left-aligned in a column of `width` characters; a longer value is written whole.
std::string column(const std::string& value, size_t width) {
    // Padding goes by characters, not bytes: "4096" in a column of 7 gets three spaces.
    size_t n = codePoints(value);
    return n >= width ? value : value + std::string(width - n, ' ');
}

// The width of 11 lines up the colons of the process block: "Port" gets seven spaces, "Ostrel ID"
// two.
std::string label(const std::string& name, const std::string& value) {
    return "  " + column(name, 11) + ": " + value + "\n";
}

// Compares the raw status word. "connected" and any word not named here fall through to the count,
// the one case that uses activeCount.
std::string hintFor(const std::string& gatewayStatus, int64_t activeCount) {
    if (gatewayStatus == "unregistered") return "  (Run 'ostrel up' to register and activate)\n";
    if (gatewayStatus == "down") return "  (Run 'ostrel up' to activate)\n";
    if (gatewayStatus == "connecting" || gatewayStatus == "disconnected")
        return "  (Connecting to Quendra APIGateway...)\n";
    return "  Active nuvikes: " + std::to_string(activeCount) + "\n";
}

// The heading and the rows repeat the widths 16, 28, 7 and 10, so a change to one must be made in
// the other. Rows that are not an array leave just the heading.
std::string instanceTable(const nlohmann::json& rows) {
    std::string text = "\n  " + column("NAME", 16) + column("MODEL", 28) + column("CTX", 7) + column("STATUS", 10) +
                       "IN / OUT tokens\n  " + std::string(75, '-') + "\n";
    if (!rows.is_array()) return text;
    for (const nlohmann::json& row : rows) {
        // modelColumn returns at most 27 bytes, which leaves a space in the column of 28 unless
        // escaping lengthens the name. A row that is not an object shows "-" and 0, since the
        // readers fall back.
        text += "  " + column(printable(textMember(row, "name", "-")), 16) +
                column(printable(modelColumn(textMember(row, "modelPath", "-"))), 28) +
                column(std::to_string(intMember(row, "nCtx")), 7) +
                column(printable(textMember(row, "status", "-")), 10) +
                std::to_string(intMember(row, "inTokens")) + " / " + std::to_string(intMember(row, "outTokens")) +
                "\n";
    }
    return text;
}

// The shared scheme of up, down, shutdown and reset.
int postCommand(const std::string& confPath, const std::string& route) {
    // Read outside the try block, so a configuration error passes to the caller and is not
    // reported here as a failed request.
    ServerAddress address = readServerAddress(confPath);
    nlohmann::json reply;
    try {
        reply = postJson(address.host, address.port, route, "{}");
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }
    return printReply(reply);
}

}  // namespace

std::string modelColumn(const std::string& modelPath) {
    // Accepts both separators, so "C:\m\a.gguf" and "/m/a.gguf" both give "a.gguf".
    size_t cut = modelPath.find_last_of("/\\");
    std::string name = cut == std::string::npos ? modelPath : modelPath.substr(cut + 1);
    // A name of 27 bytes passes whole; one of 28 is cut to at most 24 plus three dots, again no
    // more than 27.
    if (name.size() <= 27) return name;
    return name.substr(0, utf8CutPoint(name, 24)) + "...";
}

std::string statusReport(const nlohmann::json& reply) {
    // Both references may point into `reply`, which outlives them here. A missing member shows as
    // its default, such as port 0 or "unregistered".
    const nlohmann::json& process = objectMember(reply, "process");
    const nlohmann::json& inference = objectMember(reply, "inference");
    std::string ostrelId = textMember(process, "ostrelId");
    std::string gateway = textMember(process, "gatewayStatus", "unregistered");
    int64_t active = intMember(inference, "activeNuvikCount");

    std::string text = "\n=== Ostrel Status ===\n\n[Process]\n";
    text += label("Status", "running");
    text += label("Port", std::to_string(intMember(process, "port")));
    text += label("Ostrel ID", ostrelId.empty() ? "(not registered)" : printable(ostrelId));
    text += "\n[Inference Service: " + printable(gateway) + "]\n";
    text += hintFor(gateway, active);
    // The count comes from activeNuvikCount, not from the rows, so a positive count without a
    // "nuvikes" member still prints the table heading.
    if (gateway == "connected" && active > 0) {
        auto rows = inference.find("nuvikes");
        text += instanceTable(rows == inference.end() ? nlohmann::json::array() : *rows);
    }
    return text + "\n";
}

int runStatus(const std::string& confPath) {
    ServerAddress address = readServerAddress(confPath);
    nlohmann::json reply;
    try {
        reply = getJson(address.host, address.port, "/mgmt-api/cli/status");
    } catch (const std::exception&) {
        // An exception of any kind from the request gives this fixed report on standard output
        // with code 1; its own text is not shown.
        out(kNotRunning);
        return 1;
    }
    if (printErrorReply(reply)) return 1;
    // Must come before statusReport, which prints "running" and fills gaps with defaults even when
    // "process" is absent.
    if (!reply.is_object() || !reply.contains("process") || !reply["process"].is_object()) {
        err("Error: ostrelsrv answered without a status.\nRaw response: " +
            printable(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n");
        return 1;
    }
    out(statusReport(reply));
    return 0;
}

int runUp(const std::string& confPath) { return postCommand(confPath, "/mgmt-api/cli/up"); }
int runDown(const std::string& confPath) { return postCommand(confPath, "/mgmt-api/cli/down"); }
int runShutdown(const std::string& confPath) { return postCommand(confPath, "/mgmt-api/cli/shutdown"); }

int runReset(const std::string& confPath) {
    int code = postCommand(confPath, "/mgmt-api/cli/reset");
    // Code 0 also covers a reply that is neither an error nor a success object, so the hint
    // follows that too.
    if (code == 0) out("\nRun the following to activate again.\n\n  ostrel up\n");
    return code;
}

}  // namespace ostrel::cli
