#include "server/net/StaticFiles.h"

#include <filesystem>
#include <map>
#include <memory>

#include "platform/Mutex.h"
#include "server/foundation/Files.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpRequestHandler.h"
#include "server/net/SSTProcessor.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

const std::map<std::string, std::string>& contentTypes() {
    static const std::map<std::string, std::string> table = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".mjs", "application/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    return table;
}

Mutex gCacheMutex;

std::map<std::string, std::string>& pageCache() OSTREL_REQUIRES(gCacheMutex) {
    static std::map<std::string, std::string> cache;
    return cache;
}

// True when `target` is `root` or lies below it, compared by path component.
bool withinRoot(const fs::path& root, const fs::path& target) {
    // Both paths must be canonical, since a ".." component would be compared as a plain name. Root
    // /srv/web rejects /srv/web2/a because "web2" differs from "web", where a plain text prefix
    // test would accept it.
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *t != *r) return false;
    }
    return true;
}

// The whole regular file, or nothing when it is not one or cannot be read.
std::optional<std::string> readRegularFile(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        // The file can vanish or become unreadable after the check above, so a failed read also
        // ends as nothing.
        return readFileToString(path.string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

const std::string& contentTypeFor(const std::string& extension) {
    // Both this text and the table are static, so the returned reference stays valid after the
    // call.
    static const std::string fallback = "application/octet-stream";
    const auto& table = contentTypes();
    auto it = table.find(extension);
    return it == table.end() ? fallback : it->second;
}

void storeCachedPage(const std::string& key, const std::string& bytes) {
    MutexLock lock(gCacheMutex);
    pageCache()[key] = bytes;
}

std::optional<std::string> cachedPage(const std::string& key) {
    MutexLock lock(gCacheMutex);
    auto it = pageCache().find(key);
    if (it == pageCache().end()) return std::nullopt;
    return it->second;
}

void serveStaticFile(HttpRequestHandler& connection, const Request& request, Response& response) {
    const std::string& path = request.path;
    const WebAppSettings& web = connection.webApp;
    const std::string notFound = "File not found: " + path;
    if (!startsWith(path, web.publicPath)) {
        logLine(LogLevel::Debug, "public path 가 일치 하지 않습니다. %s %s", path.c_str(), web.publicPath.c_str());
        throw HttpNotFoundException(notFound);
    }
    // With public path "/app", "/app/css/a.css" gives the key "/css/a.css", and "/app" alone gives
    // "/index.html".
    std::string key = path.substr(web.publicPath.size());
    if (key.empty() || key == "/") key = "/index.html";

    fs::path root = fs::current_path() / web.documentRoot;
    // The leading slash must go: joining an absolute path would replace the root instead of
    // extending it.
    fs::path target = root / key.substr(1);

    fs::path canonicalTarget;
    try {
        fs::path canonicalRoot = fs::canonical(root);
        // Resolves symbolic links and ".." and throws when the target does not exist, so a missing
        // file becomes not-found in the catch below.
        canonicalTarget = fs::canonical(target);
        if (!withinRoot(canonicalRoot, canonicalTarget)) throw HttpForbiddenException("Access denied: " + path);
    } catch (const fs::filesystem_error& e) {
        logLine(LogLevel::Debug, "%s 파일 엑세스중에 예외 에러 발생 -> %s", target.string().c_str(), e.what());
        throw HttpNotFoundException(notFound);
    }

    const std::string& type = contentTypeFor(target.extension().string());
    // Looked up after the path check, so a page whose file is gone is not served from the cache. A
    // changed file goes unnoticed here, because the stored text is used as it is.
    if (std::optional<std::string> cached = cachedPage(key)) {
        response.headers["Content-Type"] = type;
        response.setBody(*cached);
        return;
    }

    if (!fs::exists(canonicalTarget)) {
        logLine(LogLevel::Debug, "%s 이 존재하지 않음", target.string().c_str());
        throw HttpNotFoundException(notFound);
    }
    // A folder, or a file that cannot be read, is not a page.
    std::optional<std::string> bytes = readRegularFile(canonicalTarget);
    // This matters for HTML too, although its bytes are not used below: the template processor
    // renders an unreadable page as empty text, and this check turns that case into not-found.
    if (!bytes) {
        logLine(LogLevel::Debug, "%s 파일을 읽을 수 없음", target.string().c_str());
        throw HttpNotFoundException(notFound);
    }

    std::string ext = target.extension().string();
    std::string body;
    if (ext == ".html" || ext == ".htm") {
        auto* sst = connection.attributeAs<std::shared_ptr<SSTProcessor>>("sst");
        if (!sst || !*sst) throw HttpNotFoundException("bad handler : thereis no sst");
        bool* enableCache = connection.attributeAs<bool>("enable_cache");
        // A connection without the attribute does not store its pages.
        bool cacheOn = enableCache && *enableCache;
        (*sst)->setVariable("DEBUG_CHAT", "1");
        (*sst)->process(body, canonicalTarget.string());
        if (cacheOn) storeCachedPage(key, body);
    } else {
        body = std::move(*bytes);
        response.status = 200;
        response.reason = "OK";
    }
    response.headers["Content-Type"] = type;
    response.setBody(body);
}

}  // namespace ostrel
