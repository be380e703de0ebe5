#include "cli/Conf.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace ostrel::cli {
namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

ConfMap readConf(const std::string& path) {
    ConfMap map;
    std::ifstream in(path, std::ios::binary);
    if (!in) return map;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        map[key] = trim(line.substr(eq + 1));
    }
    return map;
}

uint16_t parsePort(const std::string& text) {
    // The server's reading: leading blanks, a sign, then the digits up to the first other character.
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < 1 || value > 65535)
        throw std::runtime_error("SERV_PORT must be a number from 1 to 65535, not \"" + text + "\"");
    return static_cast<uint16_t>(value);
}

ServerAddress readServerAddress(const std::string& confPath) {
    ConfMap conf = readConf(confPath);
    ServerAddress address;
    auto ip = conf.find("SERV_IP");
    address.host = ip == conf.end() ? "127.0.0.1" : ip->second;
    if (address.host == "localhost") address.host = "127.0.0.1";
    auto port = conf.find("SERV_PORT");
    if (port != conf.end()) address.port = parsePort(port->second);
    return address;
}

std::filesystem::path exeDirectory() {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
        throw std::runtime_error(std::string("cannot find the folder of the ostrel program: ") +
                                 (n < 0 ? std::strerror(errno) : "path too long"));
    return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(n))).parent_path();
}

}  // namespace ostrel::cli
