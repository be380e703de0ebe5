/*
 * Checks the product report at three levels: the rules that turn a ProductFacts into JSON, the
 * cached copy productInfo hands out, and a real build on the host. The rule tests start from one
 * set of facts without faults and change some fields, so the difference in the report comes from
 * those fields. The cache tests put fakes behind the probes and count log lines to tell a rebuild
 * from a cached copy. The cached report outlives a single call, so those tests begin with
 * productInfo(true) to put a known report in place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "foundation/LogCapture.h"
#include "instances/InstancesTestSupport.h"
#include "mgmt/MachineFakes.h"
#include "server/engines/LlamaRevision.h"
#include "server/mgmt/MgmtRouter.h"
#include "server/mgmt/ProductDiagnostics.h"
#include "server/mgmt/ProductReport.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

using test::kGiB;

// Keeps the order of the diagnostics, so comparing the result with a list checks their sequence as
// well as their presence.
std::vector<std::string> codes(const Json& diagnostics) {
    std::vector<std::string> out;
    for (const Json& d : diagnostics) out.push_back(d["code"]);
    return out;
}

// The reference points into `list`, so the report it came from has to outlive it. A missing id
// records a failure without ending the test.
const Json& byId(const Json& list, const std::string& id) {
    for (const Json& e : list)
        if (e["id"] == id) return e;
    // Static because the function returns a reference: a local value would be gone by the time the
    // caller reads it.
    static const Json none;
    ADD_FAILURE() << "no " << id;
    return none;
}

TEST(ProductDiagnostics, ArchitectureVerdicts) {
    // The architecture list the program itself reports; the verdicts below are judged against it,
    // so a change of the list means going through the cases again.
    const std::vector<int32_t> archs = supportedCudaArchs();
    EXPECT_EQ(archs, (std::vector<int32_t>{52, 61, 70, 75, 80, 86, 89, 90}));
    struct Case {
        int cc;
        const char* verdict;
    };
    // A device can use code built for an equal or lower minor version of its own major version: 87
    // runs on 86 and 53 on 52, but 50 lies below 52 and has nothing to use. Majors above the
    // newest entry, such as 100 and 120 against 90, get "ptx" rather than a refusal.
    for (Case c : {Case{86, "supported"}, Case{87, "supported"}, Case{53, "supported"}, Case{90, "supported"},
                   Case{100, "ptx"}, Case{120, "ptx"}, Case{50, "unsupported"}, Case{37, "unsupported"}})
        EXPECT_STREQ(cudaArchSupport(c.cc, archs), c.verdict) << c.cc;
    // With no list to judge by, nothing is ruled out: the same 37 that was refused above now
    // counts as supported.
    EXPECT_STREQ(cudaArchSupport(37, {}), "supported");
    // An entry that is not purely a number is dropped without spoiling the rest: "x", the empty
    // one and "70 " with its trailing space go, while 52, 61 and 80 stay.
    EXPECT_EQ(parseCudaArchs("52,x,61,,70 ,80"), (std::vector<int32_t>{52, 61, 80}));

    // The number holds major * 1000 + minor * 10: 12040 gives 12 and 40 / 10 = 4, hence "12.4".
    // Zero means no version and becomes an empty text, not "0.0".
    EXPECT_EQ(cudaVersionText(12040), "12.4");
    EXPECT_EQ(cudaVersionText(12000), "12.0");
    EXPECT_EQ(cudaVersionText(11080), "11.8");
    EXPECT_EQ(cudaVersionText(0), "");
    EXPECT_EQ(criteriaJson(), Json::parse(R"({"minDriver":"525.60.13","minDriverCuda":"12.0",
        "cudaArchs":[52,61,70,75,80,86,89,90]})"));
}

TEST(ProductDiagnostics, OsSupportClasses) {
    // The first six fields are the arguments of describeOs in order; the last three are what it
    // has to return.
    struct Case {
        const char* sysname;
        const char* release;
        const char* id;
        const char* versionId;
        const char* pretty;
        const char* name;
        const char* wantName;
        const char* wantVersion;
        const char* supported;
    };
    // The pretty name wins when there is one; otherwise name and version are joined, as in "Ubuntu
    // 22.04". With no distribution data the kernel name and release stand in, giving "Linux
    // 6.1.0", and the version falls back to "0". An empty sysname still yields the name "Linux",
    // but its support class is "unknown".
    const Case cases[] = {
        {"Linux", "6.1.0", "debian", "12", "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux",
         "Debian GNU/Linux 12 (bookworm)", "12", "official"},
        {"Linux", "6.5.0", "ubuntu", "22.04", "", "Ubuntu", "Ubuntu 22.04", "22.04", "official"},
        {"Linux", "5.4.0", "ubuntu", "20.04", "Ubuntu 20.04.6 LTS", "", "Ubuntu 20.04.6 LTS", "20.04", "best_effort"},
        {"Linux", "5.15.0", "debian", "11", "Debian GNU/Linux 11 (bullseye)", "", "Debian GNU/Linux 11 (bullseye)",
         "11", "best_effort"},
        {"Linux", "6.8.0", "fedora", "40", "Fedora Linux 40", "", "Fedora Linux 40", "40", "best_effort"},
        {"Linux", "3.10.0", "centos", "7", "CentOS Linux 7", "", "CentOS Linux 7", "7", "unsupported"},
        {"Linux", "6.1.0", "", "", "", "", "Linux 6.1.0", "0", "best_effort"},
        {"", "", "", "", "", "", "Linux", "0", "unknown"},
    };
    for (const Case& c : cases) {
        OsDescription os = describeOs(c.sysname, c.release, c.id, c.versionId, c.pretty, c.name);
        EXPECT_EQ(os.platform, "linux");
        EXPECT_EQ(os.name, c.wantName) << c.id << c.versionId;
        EXPECT_EQ(os.version, c.wantVersion) << c.id << c.versionId;
        EXPECT_EQ(os.supported, c.supported) << c.id << c.versionId;
    }
}

// A machine where everything works: a supported GPU, a CUDA 12.4 driver, both backends, the
// image library and WebKitGTK.
ProductFacts healthyMachine() {
    ProductFacts f;
    f.os = describeOs("Linux", "6.1.0", "debian", "12", "Debian GNU/Linux 12 (bookworm)", "");
    // Two separate figures: the runtime's becomes the version of cuda_runtime, the driver's
    // becomes cudaMax of nvidia_driver. Tests can therefore age the driver alone.
    f.runtimeCuda = 12040;
    f.driverCuda = 12040;
    f.driverText = "550.54.14";
    // Memory is given in bytes and reported in GiB, so 24 * kGiB reads 24.0; the last two numbers
    // are the compute capability, shown as "8.9".
    f.cudaDevices = {{"NVIDIA GeForce RTX 4090", 24 * kGiB, 8, 9}};
    // The same card as seen by the adapter listing. It is here to prove that the report does not
    // list it a second time.
    f.adapters = {{"nvidia", "NVIDIA AD102", 0.0}};
    f.backendDevices = {{"CPU", "AMD Ryzen 9", kBackendDeviceCpu}, {"CUDA0", "RTX 4090", kBackendDeviceGpu}};
    f.sdLoaded = true;
    f.sdCommit = "abc1234";
    f.opensslVersion = "OpenSSL 3.0.15 3 Sep 2024";
    f.cxxRuntimeVersion = "6.0.30";
    f.cxxRuntimePath = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";
    f.webKitVersion = "2.46.5";
    f.ramBytes = 16 * kGiB;
    return f;
}

TEST(ProductReportRules, HealthyMachineHasNoDiagnostics) {
    Json r = productReportFrom(healthyMachine());
    EXPECT_EQ(r["diagnostics"], Json::array());
    for (const Json& c : r["conclusion"]) {
        EXPECT_EQ(c["status"], "ok") << c;
        EXPECT_EQ(c["reason"], "") << c;
    }
    // Pins the positions, because the other tests address the conclusions by index: 0 is GPU
    // inference, 1 CPU offload, 2 image generation.
    EXPECT_EQ(r["conclusion"][0]["id"], "gpu_inference");
    EXPECT_EQ(r["conclusion"][1]["id"], "cpu_offload");
    EXPECT_EQ(r["conclusion"][2]["id"], "image_gen");
    ASSERT_EQ(r["devices"].size(), 1u) << "the NVIDIA adapter is the CUDA device already listed";
    EXPECT_EQ(r["devices"][0], Json::parse(R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","memoryGB":24.0,
        "computeCap":"8.9","archSupport":"supported","status":"supported"})"));
    const Json& capacity = r["capacity"];
    // Json compares 24 and 24.0 as equal, so the check on the value below would not notice an
    // integer; the type needs a check of its own.
    EXPECT_TRUE(capacity["vramGB"].is_number_float());
    EXPECT_EQ(capacity["vramGB"], 24.0);
    EXPECT_EQ(capacity["ramGB"], 16.0);
    EXPECT_EQ(capacity["estimate"], Json::parse(R"({"gpu":{"q8":21,"q4":37},"cpuOffload":{"q8":11,"q4":20}})"));

    std::vector<std::string> ids;
    for (const Json& c : r["components"]) ids.push_back(c["id"]);
    // Compared as a whole list, so an added, lost or moved component fails here.
    EXPECT_EQ(ids, (std::vector<std::string>{"cuda_runtime", "nvidia_driver", "llama_cpp", "sd_cpp", "openssl",
                                             "vc_runtime", "webview2"}));
    for (const Json& c : r["components"]) EXPECT_EQ(c["status"], "ok") << c;
    EXPECT_EQ(byId(r["components"], "cuda_runtime")["version"], "12.4");
    EXPECT_EQ(byId(r["components"], "nvidia_driver")["cudaMax"], "12.4");
    EXPECT_EQ(byId(r["components"], "llama_cpp")["devices"], Json::parse(R"(["CPU: AMD Ryzen 9","CUDA0: RTX 4090"])"));
    EXPECT_EQ(byId(r["components"], "llama_cpp")["version"], kLlamaRevision);
    EXPECT_EQ(byId(r["components"], "sd_cpp")["version"], "abc1234");
    EXPECT_EQ(byId(r["components"], "vc_runtime")["path"], "/usr/lib/x86_64-linux-gnu/libstdc++.so.6");
    EXPECT_EQ(r["os"]["platform"], "linux");
    EXPECT_EQ(r["os"]["supported"], "official");
    EXPECT_EQ(r["product"]["name"], "Ostrel");
    EXPECT_EQ(r["product"]["version"], "1.0.11");
    EXPECT_EQ(r["product"]["team"], "Quendra");
}

TEST(ProductReportRules, NoNvidiaHardwareWithAnIntelAdapter) {
    ProductFacts f = healthyMachine();
    // Clears each trace of CUDA together: versions, driver text, devices and, below, the CUDA
    // backend. Leaving one behind would describe a different machine.
    f.runtimeCuda = 0;
    f.driverCuda = 0;
    f.driverText = "";
    f.cudaDevices.clear();
    f.adapters = {{"intel", "Intel UHD Graphics 770", 0.0}};
    f.backendDevices = {{"CPU", "Intel Core i7", kBackendDeviceCpu}};
    Json r = productReportFrom(f);
    EXPECT_EQ(r["diagnostics"], Json::parse(R"([
        {"code":"no_nvidia_driver","level":"info","message":"No NVIDIA driver was found. Ostrel will run on the CPU."},
        {"code":"gpu_vendor_unsupported","level":"info",
         "message":"Intel UHD Graphics 770 was detected. Only NVIDIA GPUs are supported."}])"));
    // The image library is still loaded in these facts, yet image generation fails as well,
    // because it depends on GPU inference. CPU offload does not and stays "ok".
    EXPECT_EQ(r["conclusion"][0]["reason"], "no_nvidia_gpu");
    EXPECT_EQ(r["conclusion"][1]["status"], "ok");
    EXPECT_EQ(r["conclusion"][2]["reason"], "gpu_inference_unavailable");
    EXPECT_EQ(r["devices"], Json::parse(R"([{"vendor":"intel","name":"Intel UHD Graphics 770","memoryGB":0.0,
        "status":"unsupported"}])"));
    EXPECT_EQ(r["capacity"]["vramGB"], 0.0);
    EXPECT_EQ(r["capacity"]["estimate"]["gpu"], Json::parse(R"({"q8":0,"q4":0})"));
    // The missing runtime is an error while the missing driver is mere information, matching the
    // "info" level of its diagnostic.
    EXPECT_EQ(byId(r["components"], "cuda_runtime")["status"], "error");
    EXPECT_EQ(byId(r["components"], "nvidia_driver")["status"], "info");
    EXPECT_EQ(byId(r["components"], "llama_cpp")["status"], "ok");
}

TEST(ProductReportRules, DriverForCuda118SkipsTheCudaDevices) {
    ProductFacts f = healthyMachine();
    // Only the driver is aged: 11080 reads as 11.8, below the required 12.0. The CUDA device stays
    // in the facts, so its absence from the report shows that the driver check comes first.
    f.driverCuda = 11080;
    f.driverText = "520.61.05";
    f.adapters = {{"nvidia", "NVIDIA GA102", 0.0}, {"nvidia", "NVIDIA GA104", 0.0}};
    Json r = productReportFrom(f);
    EXPECT_EQ(codes(r["diagnostics"]), std::vector<std::string>{"driver_cuda_too_old"});
    EXPECT_EQ(r["diagnostics"][0]["message"],
              "The NVIDIA driver supports CUDA 11.8 only. Update the NVIDIA driver to 525.60.13 or later to use the GPU.");
    EXPECT_EQ(r["conclusion"][0]["reason"], "driver_cuda_too_old");
    const Json& driver = byId(r["components"], "nvidia_driver");
    EXPECT_EQ(driver["status"], "warning");
    EXPECT_EQ(driver["cudaMax"], "11.8");
    // The adapters take the place of the skipped CUDA devices. Two NVIDIA adapters go in and one
    // entry comes out, the first, with memory 0.0 as the adapter listing gave it.
    EXPECT_EQ(r["devices"], Json::parse(R"([{"vendor":"nvidia","name":"NVIDIA GA102","memoryGB":0.0,
        "status":"driver_required"}])"));
}

TEST(ProductReportRules, EveryFaultInReportOrder) {
    ProductFacts f = healthyMachine();
    f.os = describeOs("Linux", "5.15.0", "debian", "11", "Debian GNU/Linux 11 (bullseye)", "");
    // One device too new for the built architectures (12.0) and one too old (5.0), so both
    // verdicts occur in one report.
    f.cudaDevices = {{"RTX 5090", 32 * kGiB, 12, 0}, {"GTX 750", 2 * kGiB, 5, 0}};
    f.adapters = {{"amd", "AMD Radeon RX 6800", 16.0}};
    f.backendDevices = {};
    f.sdLoaded = false;
    f.sdError = "libstable-diffusion.so: cannot open shared object file";
    f.webKitVersion = "";
    Json r = productReportFrom(f);
    EXPECT_EQ(codes(r["diagnostics"]),
              (std::vector<std::string>{"os_best_effort", "gpu_arch_ptx", "gpu_arch_unsupported", "gpu_vendor_unsupported",
                                        "gpu_backend_not_loaded", "cpu_backend_not_loaded", "media_engine_not_loaded",
                                        "webview2_missing"}));
    const Json& d = r["diagnostics"];
    EXPECT_EQ(d[0]["message"], "Debian GNU/Linux 11 (bullseye) works but is not officially supported. "
                               "Debian 12 or newer is recommended.");
    // A "ptx" device only earns a warning because it can still run; its status below stays
    // "supported".
    EXPECT_EQ(d[1]["level"], "warning");
    EXPECT_EQ(d[2]["message"], "GTX 750 (compute 5.0) is too old for this build. Maxwell (5.2) or newer is required.");
    EXPECT_EQ(d[2]["level"], "error");
    EXPECT_EQ(d[6]["message"], "Image generation is unavailable: libstable-diffusion.so: cannot open shared object file");
    EXPECT_EQ(r["devices"][0]["archSupport"], "ptx");
    EXPECT_EQ(r["devices"][0]["status"], "supported");
    EXPECT_EQ(r["devices"][1]["status"], "unsupported");
    // Of the 32, 2 and 16 GiB present, the 2 belong to the refused GTX 750 and the 16 to the AMD
    // adapter, which leaves 32.
    EXPECT_EQ(r["capacity"]["vramGB"], 32.0) << "only devices that can run count";
    // One device can still run, so the missing GPU backend is the reason given. The last check of
    // this test shows the other case.
    EXPECT_EQ(r["conclusion"][0]["reason"], "gpu_backend_not_loaded");
    EXPECT_EQ(r["conclusion"][1]["reason"], "cpu_backend_not_loaded");
    // GPU inference is down too, but the library that failed to load is named first.
    EXPECT_EQ(r["conclusion"][2]["reason"], "media_engine_not_loaded");
    EXPECT_EQ(byId(r["components"], "llama_cpp")["status"], "error");
    EXPECT_EQ(byId(r["components"], "sd_cpp")["status"], "error");
    EXPECT_EQ(byId(r["components"], "sd_cpp")["version"], "abc1234") << "the refused library's own revision";
    EXPECT_EQ(byId(r["components"], "sd_cpp")["error"], f.sdError);
    f.sdCommit = "";
    const Json withoutCommit = productReportFrom(f);
    EXPECT_EQ(byId(withoutCommit["components"], "sd_cpp")["version"], "97d2990")
        << "without one, the revision the program binds";
    EXPECT_EQ(byId(r["components"], "webview2")["status"], "warning");

    f.os = describeOs("Linux", "3.10.0", "centos", "7", "CentOS Linux 7", "");
    EXPECT_EQ(productReportFrom(f)["diagnostics"][0]["message"], "CentOS Linux 7 is not a supported OS.");
    // Now no device has a usable architecture. The GPU backend is missing as well, yet the
    // architecture is reported, since loading a backend would not help this card.
    f.cudaDevices = {{"GTX 750", 2 * kGiB, 5, 0}};
    f.backendDevices = {{"CPU", "x", kBackendDeviceCpu}};
    EXPECT_EQ(productReportFrom(f)["conclusion"][0]["reason"], "gpu_arch_unsupported");
}

// The fakes are not handed to productInfo; they work by being alive, so they are fixture members
// that last for the whole test.
class ProductInfoCache : public ::testing::Test {
protected:
    test::WorkingFolders folders_;
    test::FakeSystemProbe probe_;
    test::FakeCudaRuntime cuda_;
    test::FakeNvidiaManagement nvml_;
};

// Counts full collections by their log line. The search text has to match the logged message
// exactly; if the message is reworded, the count drops to zero.
size_t collectionLines(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("[productInfo] 제품 정보/진단 수집"); at != std::string::npos;
         at = log.find("[productInfo] 제품 정보/진단 수집", at + 1))
        ++n;
    return n;
}

TEST_F(ProductInfoCache, BuiltOnceUntilARefreshIsAsked) {
    cuda_.driverCuda = 12040;
    cuda_.runtimeCuda = 12040;
    cuda_.addGpu("RTX 4090", 24 * kGiB, 8, 9);
    nvml_.driver = "550.54.14";
    probe_.adapters = {{0x8086, 0x46a6, "Intel UHD Graphics", 0}};

    test::LogCapture log(9);
    Json first = productInfo(true);
    EXPECT_NE(log.text().find("(refresh=true)"), std::string::npos);
    EXPECT_EQ(first["capacity"]["vramGB"], 24.0);
    EXPECT_EQ(first["capacity"]["estimate"]["gpu"], Json::parse(R"({"q8":21,"q4":37})"));
    EXPECT_EQ(first["capacity"]["estimate"]["cpuOffload"], Json::parse(R"({"q8":11,"q4":20})"));
    EXPECT_EQ(first["capacity"]["modelsDiskFreeGB"], 40.0);
    EXPECT_EQ(first["capacity"]["modelsDir"], settingsSnapshot().DIR_MODELS);
    EXPECT_EQ(first["devices"].size(), 2u);
    EXPECT_EQ(first["devices"][1]["vendor"], "intel");
    EXPECT_EQ(byId(first["components"], "nvidia_driver")["version"], "550.54.14");

    // Later requests copy the cached report; only the free space is read again.
    cuda_.gpus.clear();
    // The second figure is the free space. It falls from 40 to 25, which a plain cached copy would
    // not show.
    probe_.disk = platform::DiskFigures{100 * kGiB, 25 * kGiB};
    Json second = productInfo(false);
    Json third = productInfo(false);
    EXPECT_EQ(collectionLines(log.text()), 1u);
    EXPECT_EQ(second["capacity"]["modelsDiskFreeGB"], 25.0);
    // The free space is the one field meant to differ, so it is taken out of both reports before
    // the rest is compared.
    second["capacity"].erase("modelsDiskFreeGB");
    first["capacity"].erase("modelsDiskFreeGB");
    EXPECT_EQ(second, first);
    EXPECT_EQ(third["capacity"]["vramGB"], 24.0);

    // The route rebuilds for any query that holds "refresh=1" and adds the processor.
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler conn(WebAppSettings{}, nullptr, &in, &out);
    Request request;
    request.method = "GET";
    request.path = "/mgmt-api/productInfo";
    // The value is 10, not 1, on purpose: the route looks for the text "refresh=1" anywhere in the
    // query and does not parse the parameters.
    request.query = "x=1&refresh=10";
    request.target = request.path + "?" + request.query;
    Response response;
    ASSERT_TRUE(handleMgmtApi(conn, request, response));
    EXPECT_EQ(collectionLines(log.text()), 2u);
    const std::string& bytes = out.bytes;
    // Must hold before the body is cut out: adding 4 to npos would wrap round to offset 3 and
    // parse part of the status line.
    ASSERT_NE(bytes.find("\r\n\r\n"), std::string::npos);
    Json reply = Json::parse(bytes.substr(bytes.find("\r\n\r\n") + 4));
    EXPECT_EQ(reply["capacity"]["vramGB"], 0.0) << "rebuilt without the GPU";
    EXPECT_EQ(reply["cpu"], Json::parse(R"({"name":"Unknown","coreCount":8,"threadCount":8,"allocatedCoreCount":6})"));
}

// A probe whose operating-system query waits until the test lets it go.
class SlowOsProbe : public test::FakeSystemProbe {
public:
    // A promise can be set once, so only one query may run while `hold` is true; a second would
    // throw from set_value.
    platform::OsRelease osRelease() override {
        if (hold) {
            entered.set_value();
            released.wait();
        }
        return FakeSystemProbe::osRelease();
    }
    bool hold = false;
    std::promise<void> entered;
    std::shared_future<void> released;
};

TEST(ProductInfoCacheLocking, ASlowRebuildNeverBlocksReaders) {
    test::WorkingFolders folders;
    SlowOsProbe probe;
    test::FakeCudaRuntime cuda;
    test::FakeNvidiaManagement nvml;
    // Built while `hold` is still false: it fills the cache that the reader is to be served from.
    const Json before = productInfo(true);

    std::promise<void> release;
    probe.released = release.get_future().share();
    // `hold` is a plain bool. Setting it, and the other probe fields, before std::async starts the
    // rebuild makes the writes visible to that thread.
    probe.hold = true;
    std::future<void> entered = probe.entered.get_future();
    probe.os.prettyName = "Rebuilt OS";
    std::future<Json> rebuild = std::async(std::launch::async, [] { return productInfo(true); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // The rebuild is inside its probes: a reader gets the previous report at once.
    std::future<Json> reader = std::async(std::launch::async, [] { return productInfo(false); });
    const bool readerDone = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the assertion on purpose. A failed ASSERT leaves the function, and the
    // destructor of a std::async future waits for its task, so a rebuild still held would hang the
    // test instead of failing it.
    release.set_value();
    ASSERT_TRUE(readerDone) << "a reader waited for the rebuild";
    EXPECT_EQ(reader.get()["os"], before["os"]);
    EXPECT_EQ(rebuild.get()["os"]["name"], "Rebuilt OS");
    // Served from the cache: the finished rebuild has replaced the report that the reader saw.
    EXPECT_EQ(productInfo(false)["os"]["name"], "Rebuilt OS");
}

// Runs without fakes, so it asserts what the host must provide: a CPU backend, OpenSSL 3 and
// libstdc++. GPU, driver and WebKitGTK results vary by machine and are left unchecked.
TEST(ProductReportProbes, ThisMachine) {
    Json r = buildProductReport();
    const Json& llama = byId(r["components"], "llama_cpp");
    EXPECT_EQ(llama["status"], "ok");
    EXPECT_EQ(std::string(kLlamaRevision).size(), 9u);
    bool cpu = false;
    // rfind with position 0 is a prefix test; device texts have the form "name: description".
    for (const Json& d : llama["devices"]) cpu = cpu || d.get<std::string>().rfind("CPU: ", 0) == 0;
    EXPECT_TRUE(cpu) << llama;
    EXPECT_EQ(byId(r["components"], "openssl")["version"].get<std::string>().rfind("OpenSSL 3", 0), 0u);
    EXPECT_EQ(byId(r["components"], "vc_runtime")["status"], "ok");
    EXPECT_NE(byId(r["components"], "vc_runtime")["path"].get<std::string>().find("libstdc++.so"), std::string::npos);
    EXPECT_EQ(r["os"]["platform"], "linux");
    EXPECT_FALSE(r["product"]["installDir"].get<std::string>().empty());
    EXPECT_EQ(r["conclusion"][1]["status"], "ok");
}

}  // namespace
}  // namespace ostrel
