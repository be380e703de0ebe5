// Fuzz target: the request reader over arbitrary bytes, as many requests as the bytes hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/net/HttpExceptions.h"
#include "server/net/HttpRequestParser.h"
#include "server/net/MemoryStreams.h"

namespace {

void check(bool condition) {
    // std::abort also ends the run in builds where NDEBUG turns assert into nothing.
    if (!condition) std::abort();
}

bool isLowerName(const std::string& name) {
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ostrel;
    // Small limits, so that the fuzzer reaches them quickly.
    RequestLimits limits;
    limits.maxLineBytes = 256;
    limits.maxHeaderLines = 16;
    limits.maxBodyBytes = 4096;
    // The first byte picks the chunk size passed to the stream, 1 to 7, and stays part of the
    // request text: 'G' is 71, 71 % 7 is 1, so the chunk is 2. Empty input has no data[0] to read
    // and takes 1.
    size_t chunk = size > 0 ? (data[0] % 7) + 1 : 1;
    MemoryInputStream input(std::string(reinterpret_cast<const char*>(data), size), chunk);
    for (int i = 0; i < 64; ++i) {
        Request request;
        try {
            if (!parseRequestFrom(input, "127.0.0.1", limits, request)) break;
        } catch (const HttpRequestRejected& e) {
            // Any other status aborts, and an exception of another type leaves the function and
            // ends the run as a crash.
            check(e.status == 400 || e.status == 413 || e.status == 414 || e.status == 431);
            break;
        } catch (const HttpBadRequestException&) {
            break;
        }
        check(!request.method.empty() && !request.target.empty() && !request.version.empty());
        check(request.method.size() + request.target.size() + request.version.size() <= limits.maxLineBytes);
        std::string rebuilt = request.path;
        // The '?' is looked up in the target, not judged by the query, so "/a?" with an empty
        // query still rebuilds to "/a?".
        if (request.target.find('?') != std::string::npos) rebuilt += "?" + request.query;
        check(rebuilt == request.target);
        check(request.headers.size() <= limits.maxHeaderLines);
        for (const auto& [name, value] : request.headers) {
            check(isLowerName(name));
            check(name.find_first_of("\r\n") == std::string::npos);
            check(value.find_first_of("\r\n") == std::string::npos);
        }
        check(request.body.size() <= limits.maxBodyBytes);
        auto length = request.headers.find("content-length");
        // Without a content-length there may be no body. With one, the numeric comparison also
        // accepts leading zeros, such as "007" for 7 bytes.
        if (length == request.headers.end()) check(request.body.empty());
        else check(std::to_string(request.body.size()) == length->second ||
                   std::strtoull(length->second.c_str(), nullptr, 10) == request.body.size());
        check(request.headers.count("transfer-encoding") == 0);
    }
    return 0;
}
