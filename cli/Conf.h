// Configuration of the command-line tool: the key=value reader, the server's address taken
// from it, and the folder of the running program (the installation folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/foundation/KeyValueText.h"

namespace ostrel::cli {

// Reads the file by the server's rule (parseConfText: "#" starts a comment, blanks trimmed,
// the last value of a key wins). A file that cannot be opened gives an empty map.
ConfMap readConf(const std::string& path);

struct ServerAddress {
    std::string host;   // dotted-decimal IPv4 ("localhost" is taken as 127.0.0.1)
    uint16_t port = 9080;
};

// SERV_IP (default 127.0.0.1) and SERV_PORT (default 9080) of the file at `confPath`.
// Throws std::runtime_error when SERV_PORT does not read as a number from 1 to 65535.
ServerAddress readServerAddress(const std::string& confPath);

// Reads a port as the server reads SERV_PORT (readServPort: "+9080" and "9080x" are 9080).
// Throws std::runtime_error naming the value when no digits lead or the number is not 1..65535.
uint16_t parsePort(const std::string& text);

// The folder of the running program (platform's executableDir). Throws std::runtime_error
// when it cannot be read: nothing is looked for in the working folder instead.
std::filesystem::path exeDirectory();

}  // namespace ostrel::cli
