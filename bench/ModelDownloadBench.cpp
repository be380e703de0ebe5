// Model download: a 256 MiB file from the fake cloud over loopback TLS, started through
// POST /mgmt-api/models/download on a real ostrelsrv and timed to "completed" (transfer and
// digest check), against `curl` fetching the same file followed by `sha256sum` on it.
// Rounds interleave the two and alternate which goes first; medians and the ratio are printed.
//
//   model_download_bench [--rounds N] [--mib M]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeCloud.h"
#include "support/TestEnv.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ostrel::test;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes its argument by value, so the sort leaves the caller's round order alone. The list must
// not be empty: with n = 0 the even branch would index n / 2 - 1, which wraps. An odd count gives
// the middle value, an even one the mean of the middle two, so {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds from the start request to "completed"; negative when it ends otherwise.
double ostrelRound(ServerProcess& server, const std::string& modelId) {
    // Started before the POST, so the time the server takes to accept the request counts too.
    const auto t0 = Clock::now();
    HttpReply r = httpRequest(server.port(), "POST", "/mgmt-api/models/download", Json{{"modelId", modelId}}.dump());
    if (r.status != 200) {
        std::fprintf(stderr, "start failed: %d %s\n", r.status, r.body.c_str());
        return -1;
    }
    while (true) {
        const Json list = Json::parse(httpRequest(server.port(), "GET", "/mgmt-api/models/download").body);
        for (const Json& d : list["downloads"]) {
            // The list can also hold other models; an id that is not listed yet just leads to
            // another poll.
            if (d["modelId"] != modelId) continue;
            const std::string status = d["status"];
            if (status == "completed") return secondsSince(t0);
            // Only these two states keep the poll going; any other state is taken as a final
            // failure.
            if (status != "downloading" && status != "verifying") {
                std::fprintf(stderr, "download ended %s: %s\n", status.c_str(), d["errorMessage"].dump().c_str());
                return -1;
            }
        }
        // The pause keeps polling from loading the server, at the price of noticing completion
        // about 2 ms late at worst.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Seconds for curl to fetch the file and sha256sum to hash it; negative when either fails or
// the digest is wrong.
double curlRound(const FakeCloud& cloud, const fs::path& out, const std::string& digest) {
    // With -f an HTTP error makes curl fail, and && then skips the hash, so the shell's exit
    // status covers both commands.
    const std::string command = "curl -sSf --cacert '" + testCa().caFile.string() + "' -o '" + out.string() + "' '" +
                                cloud.url("/files/bench/bench.bin") + "' && sha256sum '" + out.string() + "'";
    const auto t0 = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose waits for the shell to exit, so the clock must be read after it.
    const int rc = ::pclose(pipe);
    const double seconds = secondsSince(t0);
    // sha256sum prints the digest first and the path after it, so only the start of the line is
    // compared.
    if (rc != 0 || !read || std::string(line).rfind(digest, 0) != 0) return -1;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    size_t mib = 256;
    // Arguments are read in pairs: a last flag without a value is ignored, and a value that is not
    // a number becomes 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--mib") mib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    const std::string bytes = modelBytes(mib * 1024 * 1024, 42);
    const std::string digest = sha256Of(bytes);

    FakeCloud cloud;
    const Json file = cloud.serveModelFile("bench", "bench.bin", bytes);
    // One catalog id per round, all for the same file, so no round asks for a model that an
    // earlier one downloaded.
    for (int i = 0; i < rounds; ++i) cloud.addCatalogModel("bench-" + std::to_string(i), file);

    ServerProcess::Options options;
    // The server process gets the test CA through its environment; curl gets the same file through
    // --cacert.
    options.env["SSL_CERT_FILE"] = testCa().caFile.string();
    options.extraConf = "CLOUD_API_HOST=" + cloud.hostSetting() + "\nCATALOG_PROXY_HOST=" + cloud.hostSetting() + "\n";
    ServerProcess server(options);
    if (!server.start()) {
        std::fprintf(stderr, "ostrelsrv did not start:\n%s\n", server.stderrText().c_str());
        return 1;
    }
    const fs::path curlOut = server.dir() / "curl-bench.bin";

    std::printf("model download: %zu MiB over loopback TLS, %d rounds\n", mib, rounds);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < rounds; ++i) {
        const std::string modelId = "bench-" + std::to_string(i);
        double o = 0;
        double c = 0;
        if (i % 2 == 0) {
            o = ostrelRound(server, modelId);
            c = curlRound(cloud, curlOut, digest);
        } else {
            c = curlRound(cloud, curlOut, digest);
            o = ostrelRound(server, modelId);
        }
        // One failed side ends the run, so the medians always cover complete pairs.
        if (o < 0 || c < 0) {
            std::fprintf(stderr, "round %d failed (ostrel %.3f, curl %.3f)\n", i, o, c);
            return 1;
        }
        std::printf("  round %d: ostrel %.3f s, curl+sha256sum %.3f s\n", i, o, c);
        std::fflush(stdout);
        ours.push_back(o);
        theirs.push_back(c);
        // Cleanup is outside both timings and keeps copies from piling up on disk; the error code
        // overloads report a failure without throwing.
        std::error_code ec;
        fs::remove_all(server.dir() / "models" / modelId, ec);
        fs::remove(curlOut, ec);
    }
    const double mo = median(ours);
    const double mc = median(theirs);
    // The ratio divides the two medians, so above 1 means ostrel was slower: 0.55 s against 0.50 s
    // prints 1.10x.
    std::printf("median: ostrel %.3f s (%.0f MiB/s), curl+sha256sum %.3f s (%.0f MiB/s), ratio %.2fx (target <= 1.10x)\n",
                mo, static_cast<double>(mib) / mo, mc, static_cast<double>(mib) / mc, mo / mc);
    server.stop();
    return 0;
}
