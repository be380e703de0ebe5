/*
 * Turns a key=value file into a server address and finds the folder of the running program.
 * readServerAddress chains readConf and parsePort, so a file that cannot be opened gives the
 * defaults, while a SERV_PORT that is present but does not read as a port throws.
 */
#include "cli/Conf.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/ExecutablePath.h"

namespace ostrel::cli {

ConfMap readConf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return parseConfText(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

uint16_t parsePort(const std::string& text) {
    const ServPortReading reading = readServPort(text);
    if (reading.kind != ServPortReading::Kind::Port)
        throw std::runtime_error("SERV_PORT must be a number from 1 to 65535, not \"" + text + "\"");
    return static_cast<uint16_t>(reading.port);
}

ServerAddress readServerAddress(const std::string& confPath) {
    ConfMap conf = readConf(confPath);
    ServerAddress address;
    auto ip = conf.find("SERV_IP");
    address.host = ip == conf.end() ? "127.0.0.1" : ip->second;
    // The HTTP client's exchange accepts only numeric IPv4 text, so this one name is mapped here.
    if (address.host == "localhost") address.host = "127.0.0.1";
    auto port = conf.find("SERV_PORT");
    if (port != conf.end()) address.port = parsePort(port->second);
    return address;
}

std::filesystem::path exeDirectory() {
    // Cleared so that a nonzero value below was set during executableDir and not by an earlier
    // call.
    errno = 0;
    std::string folder = platform::executableDir();
    if (folder.empty())
        throw std::runtime_error(std::string("cannot find the folder of the ostrel program: ") +
                                 (errno != 0 ? std::strerror(errno) : "path too long"));
    return folder;
}

}  // namespace ostrel::cli
