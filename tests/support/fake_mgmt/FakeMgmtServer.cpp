// A stand-in for ostrelsrv's management API, for tests of the command-line tool. Run in a
// folder that holds conf/serv.conf (SERV_PORT) and fake-mgmt.json:
//   {"routes": {"GET /mgmt-api/cli/status": [reply, reply, ...], ...}, "ignoreShutdown": false}
// A route answers its replies in turn and repeats the last. A reply is {"json": value},
// {"body": "text"}, {"bytes": "text"} (a body of any bytes: each character U+0000..U+00FF of
// the text is one byte), {"raw": "whole response bytes"} or {"endless": "text"} (a head, then
// the text over and over until the client goes away), with an optional "status".
// Every request is appended to fake-mgmt.log as "METHOD TARGET BODY". POST
// /mgmt-api/cli/shutdown answers and ends the process 300 ms later unless ignoreShutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

int confPort() {
    std::ifstream in("conf/serv.conf");
    std::string line;
    int port = 9080;
    while (std::getline(in, line))
        if (line.rfind("SERV_PORT=", 0) == 0) port = std::stoi(line.substr(10));
    return port;
}

std::string readRequest(int fd, std::string& method, std::string& target) {
    std::string data;
    char buf[4096];
    size_t head;
    while ((head = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        data.append(buf, static_cast<size_t>(n));
    }
    std::istringstream first(data.substr(0, data.find("\r\n")));
    first >> method >> target;
    size_t length = 0;
    size_t cl = data.find("Content-Length: ");
    if (cl != std::string::npos && cl < head) length = std::stoul(data.substr(cl + 16));
    std::string body = data.substr(head + 4);
    while (body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    return body;
}

// The bytes that the characters U+0000..U+00FF of a UTF-8 text stand for.
std::string latin1Bytes(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < text.size())
            c = static_cast<unsigned char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        bytes += static_cast<char>(c);
    }
    return bytes;
}

void sendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void sendEndless(int fd, const std::string& chunk) {
    sendAll(fd, "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    std::string block;
    while (!chunk.empty() && block.size() < 65536) block += chunk;
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
}

std::string response(const nlohmann::json& reply) {
    if (reply.contains("raw")) return reply["raw"].get<std::string>();
    std::string body = reply.contains("json")    ? reply["json"].dump()
                       : reply.contains("bytes") ? latin1Bytes(reply["bytes"].get<std::string>())
                                                 : reply.value("body", "");
    int status = reply.value("status", 200);
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

int main() {
    nlohmann::json config = nlohmann::json::parse(std::ifstream("fake-mgmt.json"));
    const nlohmann::json& routes = config["routes"];
    bool ignoreShutdown = config.value("ignoreShutdown", false);
    std::map<std::string, size_t> served;

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(confPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("fake-mgmt: bind");
        return 2;
    }
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string method, target;
        std::string body = readRequest(fd, method, target);
        std::ofstream("fake-mgmt.log", std::ios::app) << method << ' ' << target << ' ' << body << '\n';
        std::string key = method + " " + target;
        nlohmann::json reply = {{"status", 404}, {"json", {{"error", {{"code", "not_found"}, {"message", key}}}}}};
        if (routes.contains(key) && !routes[key].empty()) {
            size_t i = served[key]++;
            reply = routes[key][std::min(i, routes[key].size() - 1)];
        } else if (key == "POST /mgmt-api/cli/shutdown") {
            reply = {{"json", {{"success", {{"message", "Ostrel is shutting down."}}}}}};
        }
        if (reply.contains("endless")) sendEndless(fd, reply["endless"].get<std::string>());
        else sendAll(fd, response(reply));
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        if (key == "POST /mgmt-api/cli/shutdown" && !ignoreShutdown) {
            ::close(listener);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 0;
        }
    }
}
