/*
 * Runs an HTTPS server on a loopback port inside the test process and lets tests script its
 * replies and failures. The accept thread starts one worker per connection; a worker does the TLS
 * handshake, reads a single request, records it, finds the handler for its path and writes the
 * reply piece by piece. Tests register handlers and read the records from their own thread, so
 * handlers, files, records and open descriptors are guarded by one mutex, which is released before
 * a handler runs. Certificates come from a throwaway CA created once per process, before the first
 * server starts listening.
 */
#include "support/FakeCloud.h"
#include "support/AcceptLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

// Output is discarded, so the exception text is the only trace of a failed command; it carries the
// command without the redirection.
void run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("test CA: command failed: " + command);
}

// Single quotes keep spaces in a path from splitting the shell argument. The path itself must not
// hold a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// An EC key and a certificate request for `name`, signed by the CA with `extensions`.
void makeSignedCert(const TestCa& ca, const std::string& name, const fs::path& cert, const fs::path& key,
                    const std::string& extensions) {
    // The name becomes part of file names and of a quoted shell argument, so it has to be a plain
    // host name.
    const fs::path csr = ca.dir / (name + ".csr");
    const fs::path ext = ca.dir / (name + ".ext");
    writeFile(ext, extensions);
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + quoted(key) +
        " -out " + quoted(csr) + " -subj '/CN=" + name + "'");
    // The extensions are passed in a file at signing time, because this command does not carry
    // them over from the request by default.
    run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca.caFile) + " -CAkey " +
        quoted(ca.dir / "ca.key") + " -CAcreateserial -days 2 -out " + quoted(cert) + " -extfile " + quoted(ext));
}

// A certificate for "localhost" signed by the CA whose validity ended a day ago (the openssl
// command cannot date one in the past).
void makeExpiredCert(const TestCa& ca) {
    auto fail = [](const char* what) { throw std::runtime_error(std::string("test CA: expired certificate: ") + what); };
    FILE* caKeyFile = std::fopen((ca.dir / "ca.key").c_str(), "r");
    FILE* caCertFile = std::fopen(ca.caFile.c_str(), "r");
    if (!caKeyFile || !caCertFile) fail("cannot open the CA");
    EVP_PKEY* caKey = PEM_read_PrivateKey(caKeyFile, nullptr, nullptr, nullptr);
    X509* caCert = PEM_read_X509(caCertFile, nullptr, nullptr, nullptr);
    std::fclose(caKeyFile);
    std::fclose(caCertFile);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!caKey || !caCert || !key || !cert) fail("cannot load or create keys");
    // The stored version number counts from zero, so 2 means X.509 v3, the version that allows
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    // Offsets are in seconds from now: valid from three days ago until one day ago, so only the
    // dates are wrong and the chain and host name still check out.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer must equal the CA's subject name, or a client could not link this certificate to
    // the CA and would fail for that reason instead of the expiry.
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, caCert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "CA:FALSE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext) fail("extension");
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above;
    // changing one afterwards would invalidate it.
    if (X509_sign(cert, caKey, EVP_sha256()) == 0) fail("cannot sign");
    FILE* certOut = std::fopen(ca.expiredCert.c_str(), "w");
    FILE* keyOut = std::fopen(ca.expiredKey.c_str(), "w");
    if (!certOut || !keyOut) fail("cannot write");
    PEM_write_X509(certOut, cert);
    PEM_write_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(certOut);
    std::fclose(keyOut);
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
}

TestCa makeTestCa() {
    // Static, so the folder outlives this call: the returned TestCa holds only paths into it, and
    // workers load the certificates from disk for each connection.
    static TempDir folder;
    TestCa ca;
    ca.dir = folder.path();
    ca.caFile = ca.dir / "ca.pem";
    // The CA key and certificate must exist before makeSignedCert and makeExpiredCert run, since
    // both read them from the folder.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
        quoted(ca.dir / "ca.key") + " -out " + quoted(ca.caFile) +
        " -subj '/CN=Ostrel Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    ca.localhostCert = ca.dir / "localhost.pem";
    ca.localhostKey = ca.dir / "localhost.key";
    makeSignedCert(ca, "localhost", ca.localhostCert, ca.localhostKey,
                   server + "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ca.wrongHostCert = ca.dir / "wrong.pem";
    ca.wrongHostKey = ca.dir / "wrong.key";
    // Signed by the same CA as the localhost certificate, so a client that trusts the CA can
    // object only to the host name.
    makeSignedCert(ca, "wrong.example", ca.wrongHostCert, ca.wrongHostKey, server + "subjectAltName=DNS:wrong.example\n");
    ca.selfSignedCert = ca.dir / "self.pem";
    ca.selfSignedKey = ca.dir / "self.key";
    // The opposite case: the names match localhost, but the certificate signs itself and does not
    // lead to the CA.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
        quoted(ca.selfSignedKey) + " -out " + quoted(ca.selfSignedCert) +
        " -subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'");
    ca.expiredCert = ca.dir / "expired.pem";
    ca.expiredKey = ca.dir / "expired.key";
    makeExpiredCert(ca);
    return ca;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Decodes only a '%' followed by two hex digits, so "a%20b" becomes "a b" while "50%" and
        // "%zz" stay as they are. A '+' is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string queryValue(const std::string& query, const std::string& name) {
    size_t pos = 0;
    // When no '&' is left, end is the query's size and pos becomes size + 1, which ends the loop.
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(pos, end - pos);
        // Comparing with the '=' included keeps a longer parameter name from matching its prefix.
        // The first match wins, and an absent parameter gives the same empty string as an empty
        // value.
        if (item.rfind(name + "=", 0) == 0) return percentDecode(item.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// Parses the head of `raw` (which holds "\r\n\r\n").
FakeRequest parseRequest(const std::string& raw, size_t headEnd) {
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?b=1", the path "/a" and the query "b=1". The path is not percent-decoded, so handlers
    // are matched against its raw form.
    FakeRequest request;
    request.raw = raw;
    const std::string head = raw.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    size_t s1 = requestLine.find(' ');
    size_t s2 = requestLine.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
    request.method = requestLine.substr(0, s1);
    if (s1 != std::string::npos) request.target = requestLine.substr(s1 + 1, s2 == std::string::npos ? s2 : s2 - s1 - 1);
    size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        // Names are stored in lower case, which makes lookups independent of the client's
        // spelling. A repeated header keeps its last value, and a line without a colon is skipped.
        if (colon != std::string::npos) request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        pos = end + 2;
    }
    return request;
}

const char* reasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

void closeFd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Closes with a TCP reset: no FIN, and bytes the peer has not read are lost on its side only.
void resetFd(int fd) {
    // Lingering switched on with a zero timeout makes close drop the connection with a reset
    // instead of the usual FIN.
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

// Waits (a few seconds at most) until the peer has acknowledged every byte written, so that a
// reset cannot overtake them.
void waitUntilAcknowledged(int fd) {
    for (int i = 0; i < 5000; ++i) {
        int unacknowledged = 0;
        // SIOCOUTQ reports the bytes in the send queue that the peer has not acknowledged. An
        // ioctl error also ends the wait, and after about 5000 sleeps of 1 ms it gives up
        // silently.
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

const TestCa& testCa() {
    // The static is initialised once even if several threads get here together, and the reference
    // stays valid until the process exits.
    static const TestCa ca = makeTestCa();
    return ca;
}

// Reproducible pseudo-random content: the same seed gives the same bytes, and a shorter result is
// a prefix of a longer one. The arithmetic relies on uint32_t wrapping around.
std::string modelBytes(size_t size, int seed) {
    std::string bytes(size, '\0');
    uint32_t state = 2166136261u ^ static_cast<uint32_t>(seed);
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes bits 23 to 30 of the state, because the low bits of such a generator repeat after
        // very short periods.
        bytes[i] = static_cast<char>(state >> 23);
    }
    return bytes;
}

std::string sha256Of(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0xa5 becomes "a5" and the 32-byte digest gives 64
        // lower-case characters.
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// The name must be given in lower case, as parseRequest stores it. A missing header and an empty
// one look the same to the caller.
std::string FakeRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

FakeReply FakeReply::http(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    // The length is that of the full body, so a reply whose pieces are cut afterwards still
    // announces the original size. Connection: close matches serveConnection, which handles one
    // request and then hangs up.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    FakeReply reply;
    reply.pieces = {head + body};
    return reply;
}

FakeReply FakeReply::json(const nlohmann::json& body, int status) {
    return http(status, body.dump(), {{"Content-Type", "application/json"}});
}

std::string FakeReply::text() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
}

// Returns a copy that sends head and body one byte per piece with a pause between them. A 200-byte
// reply with a pause of 5 ms thus takes about a second (199 pauses).
FakeReply FakeReply::dripped(int pause) const {
    FakeReply reply = *this;
    reply.pieces.clear();
    for (char c : text()) reply.pieces.emplace_back(1, c);
    // The old index referred to the original pieces and would stall at an arbitrary byte now.
    reply.stallBefore = -1;
    reply.pauseMs = pause;
    return reply;
}

FakeCloud::FakeCloud(CertMode mode) : certMode_(mode) {
    // A client that hung up must not end the test process when the fake writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    // Creates the certificates here, so that a failure is thrown to the test instead of ending the
    // process from a worker thread, and the first connection does not wait for them.
    testCa();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below, so several
    // fakes can run at once.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake cloud: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    on("/ostrel/api/modelCatalog", [this](const FakeRequest& r) { return catalogReply(r); });
    // Started last, when the port and the catalog handler are in place. The socket already
    // listens, so a client may connect as soon as the constructor returns.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeCloud::~FakeCloud() {
    // The order matters. The flag is set first, so a worker woken from a stall sees it and stops
    // writing; the accept thread is joined next, so no worker can be added after the list is
    // taken.
    stopping_ = true;
    releaseStall();
    acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Shutting the sockets down wakes workers blocked in a read or write, which would
        // otherwise hold up the join until their 20-second timeout.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without the mutex, because each worker takes it in finish before it ends.
    for (std::thread& worker : workers) worker.join();
    ::close(listenFd_);
}

// Uses the name "localhost", not the address, so the host check has a name to compare with the
// certificate.
std::string FakeCloud::hostSetting() const { return "localhost:" + std::to_string(port_); }

std::string FakeCloud::url(const std::string& path) const { return "https://" + hostSetting() + path; }

// Takes effect for connections whose worker has not yet read the mode; running ones keep their
// certificate.
void FakeCloud::setCertMode(CertMode mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    certMode_ = mode;
}

void FakeCloud::on(const std::string& path, FakeHandler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    // One handler per path: a later call replaces the earlier one, which is how a test turns a
    // held registration into an approved one.
    handlers_[path] = std::move(handler);
}

void FakeCloud::approveRegistration(const std::string& ostrelId, const std::string& token, const std::string& rtsHost) {
    const nlohmann::json data = {{"ostrelId", ostrelId},        {"ostrelName", "Box " + ostrelId},
                                 {"apiBase", url("/api")},      {"ostrel_api_key", "key-" + ostrelId},
                                 {"ostrelToken", token},        {"rtsHost", rtsHost},
                                 {"expiresDays", 30}};
    // The data is captured by value, as the handler runs later on a worker thread, when the
    // arguments are gone.
    on("/ostrel/api/registerOstrel", [data](const FakeRequest&) {
        return FakeReply::json({{"retcode", 0}, {"retdesc", "ok"}, {"data", data}});
    });
}

void FakeCloud::holdRegistration(const std::string& message, const std::string& authUrl) {
    const nlohmann::json reply = {{"retcode", 5}, {"retdesc", message}, {"data", {{"auth", {{"type", "web"}, {"url", authUrl}}}}}};
    on("/ostrel/api/registerOstrel", [reply](const FakeRequest&) { return FakeReply::json(reply); });
}

void FakeCloud::offerAppUpdate(const std::string& latestVersion) {
    setCheckAppUpdateReply(
        FakeReply::json({{"retcode", 0}, {"data", {{"latestVersion", latestVersion}, {"updateAvailable", true}}}}));
}

void FakeCloud::setCheckAppUpdateReply(const FakeReply& reply) {
    on("/ostrel/api/checkAppUpdate", [reply](const FakeRequest&) { return reply; });
}

// An empty sha256 or a negative zipSize stands for the true value; anything else is announced as
// given, so a test can publish a manifest that contradicts the file. The returned data is what the
// manifest reply carries.
nlohmann::json FakeCloud::publishAppUpdate(const std::string& name, const std::string& zipBytes,
                                           const std::string& sha256, int64_t zipSize, FileMode mode) {
    const std::string path = "/files/" + name;
    serveFile(path, zipBytes, mode);
    const nlohmann::json data = {{"zipUrl", url(path)},
                                 {"zipSha256", sha256.empty() ? sha256Of(zipBytes) : sha256},
                                 {"zipSize", zipSize < 0 ? static_cast<int64_t>(zipBytes.size()) : zipSize}};
    setAppUpdateManifestReply(FakeReply::json({{"retcode", 0}, {"data", data}}));
    return data;
}

void FakeCloud::setAppUpdateManifestReply(const FakeReply& reply) {
    on("/ostrel/api/appUpdateManifest", [reply](const FakeRequest&) { return reply; });
}

void FakeCloud::addCatalogModel(const std::string& modelId, const nlohmann::json& model) {
    setCatalogReply(modelId, nlohmann::json{{"retcode", 0}, {"retdesc", "ok"}, {"data", {{"model", model}}}}.dump());
}

// Stores the body as raw text, so a test can also serve something that is not valid JSON.
void FakeCloud::setCatalogReply(const std::string& modelId, const std::string& body) {
    std::lock_guard<std::mutex> guard(mutex_);
    catalog_[modelId] = body;
}

void FakeCloud::serveFile(const std::string& path, const std::string& bytes, FileMode mode) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        files_[path] = {bytes, mode};
    }
    on(path, [this, path](const FakeRequest& r) {
        ServedFile file;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Looked up on each request rather than captured, so setFileMode also affects a path
            // already being served. Copying the file lets the reply be built without holding the
            // mutex.
            file = files_.at(path);
        }
        return fileReply(r, file);
    });
}

void FakeCloud::setFileMode(const std::string& path, FileMode mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The path must have been served before; at() throws otherwise.
    files_.at(path).mode = mode;
}

nlohmann::json FakeCloud::serveModelFile(const std::string& modelId, const std::string& name,
                                         const std::string& bytes, FileMode mode) {
    const std::string path = "/files/" + modelId + "/" + name;
    serveFile(path, bytes, mode);
    return {{"filename", name}, {"dnUrl", url(path)}, {"fileSize", bytes.size()}, {"sha256", sha256Of(bytes)}};
}

std::vector<FakeRequest> FakeCloud::requestsFor(const std::string& path) const {
    std::vector<FakeRequest> out;
    // Works on the copy returned by requests(), so the mutex is not held during the filtering.
    for (const FakeRequest& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

std::vector<FakeRequest> FakeCloud::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Counts decrypted bytes handed to TLS for the path, over all requests and including the response
// heads, so the figure is larger than the file content alone.
int64_t FakeCloud::bytesSent(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = bytesSent_.find(path);
    return it == bytesSent_.end() ? 0 : it->second;
}

int FakeCloud::count(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [&](const FakeRequest& r) { return r.path == path; }));
}

// Returns true once some worker is held at its stall point, meaning the pieces before it have been
// written, and false if the timeout passes first.
bool FakeCloud::waitForStall(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return stalled_ > 0; });
}

void FakeCloud::releaseStall() {
    std::lock_guard<std::mutex> guard(mutex_);
    // The flag stays set, so later stalls on this server pass straight through, including one
    // reached while the destructor runs.
    released_ = true;
    changed_.notify_all();
}

void FakeCloud::waitForRelease() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++stalled_;
    changed_.notify_all();
    // Waiting gives up the mutex, so other connections and the test's own calls go on while this
    // reply is held.
    changed_.wait(guard, [&] { return released_; });
    --stalled_;
}

void FakeCloud::acceptLoop() {
    acceptUntilStopped(listenFd_, stopping_, [this](int fd) {
        // Counts accepted TCP connections, including those whose handshake fails later.
        ++connections_;
        std::lock_guard<std::mutex> guard(mutex_);
        // The descriptor is listed before its worker starts, under one lock, so finish always
        // finds it and the destructor can shut it down.
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serveConnection(fd); });
    });
}

void FakeCloud::serveConnection(int fd) {
    // Limits each blocking read or write to 20 seconds, so a silent client cannot keep a worker
    // forever.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    CertMode mode;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        mode = certMode_;
    }
    const TestCa& ca = testCa();
    const fs::path& cert = mode == CertMode::Localhost   ? ca.localhostCert
                           : mode == CertMode::WrongHost ? ca.wrongHostCert
                                                         : ca.selfSignedCert;
    const fs::path& key = mode == CertMode::Localhost   ? ca.localhostKey
                          : mode == CertMode::WrongHost ? ca.wrongHostKey
                                                        : ca.selfSignedKey;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    // Every exit goes through here. With notify the client gets a TLS close_notify and sees a
    // clean end; without it the stream looks cut off.
    auto finish = [&](bool notify, bool reset = false) {
        if (ssl && notify) SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(context);
        std::lock_guard<std::mutex> guard(mutex_);
        // Removing and closing the descriptor under one lock keeps the destructor from shutting
        // down a number the kernel has already given to another socket.
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        if (reset) resetFd(fd);
        else closeFd(fd);
    };
    if (!context || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 || !(ssl = SSL_new(context))) {
        ERR_clear_error();
        finish(false);
        return;
    }
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        // Counts clients that refused the certificate or hung up during the handshake; no request
        // is recorded for them.
        ++handshakeFailures_;
        finish(false);
        return;
    }
    std::string raw;
    char buffer[16384];
    size_t headEnd = std::string::npos;
    // The largest value keeps the loop reading until the head is complete and the real total is
    // known.
    size_t want = std::string::npos;
    while (raw.size() < want) {
        size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) break;
        raw.append(buffer, got);
        // Searches all bytes so far, not just the new ones, so a blank line split across two reads
        // is found.
        if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
            FakeRequest head = parseRequest(raw, headEnd);
            const std::string length = head.header("content-length");
            // With the head ending at 100 and a Content-Length of 20, want is 100 + 4 + 20 = 124.
            // Without the header the body is taken as empty.
            want = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
        }
    }
    ERR_clear_error();
    // The client left or timed out before the request was complete, so it is neither recorded nor
    // answered.
    if (headEnd == std::string::npos || raw.size() < want) {
        finish(false);
        return;
    }
    FakeRequest request = parseRequest(raw, headEnd);
    request.body = raw.substr(headEnd + 4);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Recorded before the reply is made, so a test that has received the reply is sure to find
        // the request.
        requests_.push_back(request);
    }
    FakeReply reply = answer(request);
    const bool whole = writeReply(ssl, reply, request.path);
    ERR_clear_error();
    if (whole && reply.resetAtEnd) waitUntilAcknowledged(fd);
    // A reset excludes close_notify, since the point is an abrupt end.
    finish(reply.closeNotify && !reply.resetAtEnd, reply.resetAtEnd);
}

bool FakeCloud::writePiece(void* ssl, const std::string& bytes, const std::string& path) {
    if (bytes.empty()) return true;
    size_t sent = 0;
    if (SSL_write_ex(static_cast<SSL*>(ssl), bytes.data(), bytes.size(), &sent) != 1) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    bytesSent_[path] += static_cast<int64_t>(sent);
    return true;
}

bool FakeCloud::writeReply(void* ssl, const FakeReply& reply, const std::string& path) {
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
        // The stall and the pause come before the stopping_ check, so a worker released by the
        // destructor leaves without sending the rest. The first piece gets no pause.
        if (static_cast<int>(i) == reply.stallBefore) waitForRelease();
        if (i > 0 && reply.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
        if (stopping_ || !writePiece(ssl, reply.pieces[i], path)) return false;
    }
    for (int64_t left = reply.fillerBytes; left > 0 && !reply.filler.empty();) {
        // Repeats the filler and cuts the last copy: 2500 bytes from a filler of 1000 go out as
        // 1000, 1000 and 500. An empty filler is ruled out by the loop condition, as it would
        // never reduce left.
        const std::string piece = reply.filler.substr(0, static_cast<size_t>(std::min<int64_t>(left, reply.filler.size())));
        if (stopping_ || !writePiece(ssl, piece, path)) return false;
        left -= static_cast<int64_t>(piece.size());
    }
    return true;
}

FakeReply FakeCloud::answer(const FakeRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = handlers_.find(request.path);
        // Copied so that it can be called without the mutex: the catalog and file handlers lock it
        // themselves, and it is not recursive.
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) return FakeReply::http(404, "no such path: " + request.path);
    return handler(request);
}

FakeReply FakeCloud::catalogReply(const FakeRequest& request) {
    const std::string modelId = queryValue(request.query, "modelId");
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = catalog_.find(modelId);
    if (it != catalog_.end())
        return FakeReply::http(200, it->second, {{"Content-Type", "application/json"}});
    // An unknown model is an HTTP 200 whose JSON body carries retcode 404, unlike an unknown path,
    // which gets a real HTTP 404.
    return FakeReply::json({{"retcode", 404}, {"retdesc", "model not found"}, {"data", nlohmann::json::object()}});
}

FakeReply FakeCloud::fileReply(const FakeRequest& request, const ServedFile& file) {
    const std::string& bytes = file.bytes;
    const std::string range = request.header("range");
    switch (file.mode) {
        case FileMode::Normal: {
            if (range.rfind("bytes=", 0) != 0) return FakeReply::http(200, bytes);
            // Parsing stops at the '-', so a range's end is ignored and the rest of the file is
            // sent. For 10 bytes, "bytes=4-" gives a 206 with "bytes 4-9/10", and a start of 10
            // gives 416.
            size_t start = std::stoul(range.substr(6));
            if (start >= bytes.size()) return FakeReply::http(416, "range not satisfiable");
            return FakeReply::http(206, bytes.substr(start),
                                   {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                          std::to_string(bytes.size() - 1) + "/" +
                                                          std::to_string(bytes.size())}});
        }
        case FileMode::IgnoreRange:
            return FakeReply::http(200, bytes);
        case FileMode::RangeNotSatisfiable:
            return FakeReply::http(416, "range not satisfiable");
        case FileMode::CloseEarly: {
            FakeReply reply = FakeReply::http(200, bytes);
            const std::string all = reply.text();
            // Removes only the second half of the body, so the head stays whole: of 11 bytes, 11 -
            // 5 = 6 are dropped and 5 are sent, while Content-Length still says 11.
            reply.pieces = {all.substr(0, all.size() - (bytes.size() - bytes.size() / 2))};
            reply.closeNotify = false;
            return reply;
        }
        case FileMode::WrongBytes: {
            std::string wrong = bytes;
            // Inverting the bits changes every byte but not the length, so a size check passes and
            // only the hash gives it away.
            for (char& c : wrong) c = static_cast<char>(~c);
            return FakeReply::http(200, wrong);
        }
        case FileMode::Stall: {
            FakeReply reply = FakeReply::http(200, bytes);
            const std::string all = reply.text();
            const size_t cut = all.size() - (bytes.size() - bytes.size() / 2);
            // The head and first half go out at once; index 1, the second half, waits for
            // releaseStall. Nothing is lost, so a released download completes normally.
            reply.pieces = {all.substr(0, cut), all.substr(cut)};
            reply.stallBefore = 1;
            return reply;
        }
    }
    return FakeReply::http(500, "unknown mode");
}

}  // namespace ostrel::test
