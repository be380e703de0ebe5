// A fake cloud for tests: a small HTTPS server on 127.0.0.1 with a test CA made by the
// `openssl` command at test time.
//
//   FakeCloud cloud;                                   // free port, certificate for "localhost"
//   EnvOverride trust("SSL_CERT_FILE", testCa().caFile.string());  // the client trusts the CA
//   cloud.addCatalogModel("m1", {{"name", "M1"}, {"params", {...}}});
//   cloud.serveFile("/files/m1.gguf", bytes);          // Range honoured with 206
//   cloud.setFileMode("/files/m1.gguf", FileMode::Stall);
//   cloud.approveRegistration("box-1", "tok", tunnel.hostSetting());  // or holdRegistration(...)
//   cloud.offerAppUpdate("2.0.0"); cloud.publishAppUpdate("v2.zip", zipBytes);
//   cloud.on("/ostrel/api/other", [](const FakeRequest& r) { return FakeReply::json(...); });
//   ... the code under test connects to cloud.hostSetting() ("localhost:PORT") ...
//   cloud.requests(), cloud.count("/ostrel/api/modelCatalog"), cloud.handshakeFailures()
//
// Every connection carries one request (read to the end of its header and, with a
// Content-Length, its body), answered by the handler of its exact path (the query is not part
// of it), or 404. Each piece of a reply is one TLS write, so a test controls where the client's
// reads split. A piece can wait for releaseStall(); pieces can drip with a pause between them;
// a filler can follow them for as long as the client reads; the connection can end with a TCP
// reset. The destructor releases every stall and shuts every connection down. Later tests
// extend the fake with handlers of their own paths.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::test {

namespace fs = std::filesystem;

// A test CA and the certificates the fake can present, made once per process.
struct TestCa {
    fs::path dir;
    fs::path caFile;          // the CA certificate (what SSL_CERT_FILE names)
    fs::path localhostCert;   // "localhost" and 127.0.0.1, signed by the CA
    fs::path localhostKey;
    fs::path wrongHostCert;   // "wrong.example", signed by the CA
    fs::path wrongHostKey;
    fs::path selfSignedCert;  // "localhost", signed by itself
    fs::path selfSignedKey;
    fs::path expiredCert;     // "localhost", signed by the CA, valid until yesterday
    fs::path expiredKey;
};
const TestCa& testCa();

// Bytes of a model file: `size` bytes of a pattern that `seed` varies.
std::string modelBytes(size_t size, int seed = 0);
// The lower-case hex SHA-256 of the bytes.
std::string sha256Of(const std::string& bytes);

enum class CertMode { Localhost, WrongHost, SelfSigned };

struct FakeRequest {
    std::string raw;                             // every byte received, body included
    std::string method;
    std::string target;                          // as on the request line
    std::string path;                            // target before "?"
    std::string query;                           // after "?"
    std::map<std::string, std::string> headers;  // lower-case names, trimmed values
    std::string body;
    std::string header(const std::string& lowerName) const;
};

struct FakeReply {
    std::vector<std::string> pieces;  // written in order, one TLS write each
    int stallBefore = -1;             // waits for releaseStall() before writing this piece
    bool closeNotify = true;          // false: the socket closes without a TLS close_notify
    int pauseMs = 0;                  // the pause before every piece after the first
    std::string filler;               // written again and again after the pieces ...
    int64_t fillerBytes = 0;          // ... up to this many bytes, or until the client has gone
    // The connection ends with a TCP reset (no close_notify, no FIN) once the client has
    // acknowledged every byte written.
    bool resetAtEnd = false;

    // "HTTP/1.1 status reason", Content-Length, Connection: close, the extra headers, body.
    static FakeReply http(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});
    static FakeReply json(const nlohmann::json& body, int status = 200);
    // The whole reply in one text (for splitting it into pieces by hand).
    std::string text() const;
    // The reply's text one byte a piece, `pauseMs` apart.
    FakeReply dripped(int pauseMs) const;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

// How a served file answers.
enum class FileMode {
    Normal,               // "Range: bytes=N-" gives 206 with the rest, else 200
    IgnoreRange,          // always 200 with the whole file
    RangeNotSatisfiable,  // always 416 with a short text body
    CloseEarly,           // the header promises the whole file; half of it, then the socket closes
    WrongBytes,           // 200 with bytes of the same length that differ
    Stall,                // the header and half the body, then waits for releaseStall()
};

class FakeCloud {
public:
    explicit FakeCloud(CertMode mode = CertMode::Localhost);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    int port() const { return port_; }
    // "localhost:PORT", the form of the server's cloud host settings.
    std::string hostSetting() const;
    // "https://localhost:PORT" + path.
    std::string url(const std::string& path) const;

    // The certificate of later connections.
    void setCertMode(CertMode mode);
    // Answers the exact path (replacing an earlier handler of it).
    void on(const std::string& path, FakeHandler handler);

    // GET /ostrel/api/modelCatalog?modelId=<id, percent-encoded>: {"retcode":0,"retdesc":"ok",
    // "data":{"model":model}}; an unknown id gets retcode 404. setCatalogReply gives an id any
    // body of its own.
    void addCatalogModel(const std::string& modelId, const nlohmann::json& model);
    void setCatalogReply(const std::string& modelId, const std::string& body);

    // POST /ostrel/api/registerOstrel approves the box: retcode 0 with the identity, the API key
    // "key-" + ostrelId, the token and the tunnel host.
    void approveRegistration(const std::string& ostrelId, const std::string& token, const std::string& rtsHost);
    // POST /ostrel/api/registerOstrel answers that the user has yet to approve the box (retcode 5)
    // through the web page at `authUrl`.
    void holdRegistration(const std::string& message, const std::string& authUrl);

    // GET /ostrel/api/checkAppUpdate (any query) answers {"retcode":0,"data":{"latestVersion":
    // latestVersion,"updateAvailable":true}}; setCheckAppUpdateReply gives it any reply.
    void offerAppUpdate(const std::string& latestVersion);
    void setCheckAppUpdateReply(const FakeReply& reply);
    // Serves an update archive at "/files/<name>" and answers GET /ostrel/api/appUpdateManifest
    // with {"retcode":0,"data":data}; data, which it returns, is {"zipUrl", "zipSha256" (the
    // archive's lower-case digest unless given), "zipSize" (its size unless given)}.
    // setAppUpdateManifestReply gives the manifest any reply.
    nlohmann::json publishAppUpdate(const std::string& name, const std::string& zipBytes, const std::string& sha256 = "",
                                    int64_t zipSize = -1, FileMode mode = FileMode::Normal);
    void setAppUpdateManifestReply(const FakeReply& reply);

    void serveFile(const std::string& path, const std::string& bytes, FileMode mode = FileMode::Normal);
    void setFileMode(const std::string& path, FileMode mode);
    // Serves a model file at "/files/<modelId>/<name>" and returns its catalog entry:
    // {"filename", "dnUrl", "fileSize", "sha256" (lower-case)}; tests edit it before listing it,
    // as the top level of a single-file model or as an element of "files".
    nlohmann::json serveModelFile(const std::string& modelId, const std::string& name, const std::string& bytes,
                                  FileMode mode = FileMode::Normal);
    // The requests for a path, in order.
    std::vector<FakeRequest> requestsFor(const std::string& path) const;

    // Whole requests received, in order.
    std::vector<FakeRequest> requests() const;
    // Requests received for the path (without query).
    int count(const std::string& path) const;
    int handshakeFailures() const { return handshakeFailures_; }
    int connections() const { return connections_; }
    // The bytes that TLS writes of replies to the path (without query) took, all together.
    int64_t bytesSent(const std::string& path) const;

    // Waits until a reply is held at its stall (true) or the time-out passes.
    bool waitForStall(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Lets every held and later stall go on.
    void releaseStall();

private:
    struct ServedFile {
        std::string bytes;
        FileMode mode;
    };

    void acceptLoop();
    void serveConnection(int fd);
    FakeReply answer(const FakeRequest& request);
    FakeReply catalogReply(const FakeRequest& request);
    FakeReply fileReply(const FakeRequest& request, const ServedFile& file);
    void waitForRelease();
    // Writes the reply; false when the client has gone or the fake stops.
    bool writeReply(void* ssl, const FakeReply& reply, const std::string& path);
    bool writePiece(void* ssl, const std::string& bytes, const std::string& path);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakeFailures_{0};
    std::atomic<int> connections_{0};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    CertMode certMode_;
    std::map<std::string, FakeHandler> handlers_;
    std::map<std::string, std::string> catalog_;  // modelId -> reply body
    std::map<std::string, ServedFile> files_;
    std::vector<FakeRequest> requests_;
    std::map<std::string, int64_t> bytesSent_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
    int stalled_ = 0;
    bool released_ = false;
};

}  // namespace ostrel::test
