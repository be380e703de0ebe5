// Rewrites of the server's own files through the real server, each made to fail half-way: with
// the server's file-size limit at half the old file's size, a write of the whole new text cannot
// finish. The old file must stay whole, byte for byte, with nothing left beside it; a writer
// that rewrote the file in place would leave it cut at the limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "ChatTestSupport.h"
#include "MgmtTestSupport.h"

namespace ostrel::test::mgmt {
namespace {

using chat::ChatServer;

// Far larger than anything the server logs meanwhile, so that only the rewrite meets the limit.
const std::string kPadding(1 << 20, 'x');

// Ignored while the server starts, which it inherits: a write beyond its file-size limit then
// fails with EFBIG instead of ending the process.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored() : previous_(::signal(SIGXFSZ, SIG_IGN)) {}
    ~FileSizeSignalIgnored() { ::signal(SIGXFSZ, previous_); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    sighandler_t previous_;
};

// Lowers the soft file-size limit of a running process for the lifetime of the object.
class FileSizeLimit {
public:
    FileSizeLimit(pid_t pid, rlim_t bytes) : pid_(pid) {
        if (::prlimit(pid_, RLIMIT_FSIZE, nullptr, &saved_) != 0) return;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        set_ = ::prlimit(pid_, RLIMIT_FSIZE, &lowered, nullptr) == 0;
    }
    ~FileSizeLimit() {
        if (set_) ::prlimit(pid_, RLIMIT_FSIZE, &saved_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    pid_t pid_;
    struct rlimit saved_ {};
    bool set_ = false;
};

// Names beside `file` that begin with its name: what a rewrite could leave behind.
std::vector<std::string> besides(const fs::path& file) {
    std::vector<std::string> names;
    const std::string name = file.filename().string();
    for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path())) {
        const std::string other = entry.path().filename().string();
        if (other != name && other.rfind(name, 0) == 0) names.push_back(other);
    }
    return names;
}

std::string eventLine(int number, const std::string& text) {
    return Json{{"actor", "t"}, {"category", "system"}, {"detail", ""}, {"eventId", "ev-0000" + std::to_string(number)},
                {"level", "info"}, {"text", text}, {"time", "2024-01-01T00:00:00Z"}}
               .dump();
}

// The member "note" holds the padding.
void padJsonFile(const fs::path& file) {
    Json document = Json::parse(readFile(file));
    document["note"] = kPadding;
    writeFile(file, document.dump(2));
}

struct Call {
    const char* method;
    std::string target;
    std::string body;  // "$DIR" stands for the server's folder
};

HttpReply send(const ChatServer& server, const Call& c) {
    std::string body = c.body;
    if (size_t at = body.find("$DIR"); at != std::string::npos) body.replace(at, 4, server.dir().string());
    return call(server.port(), c.method, c.target, body);
}

struct Rewrite {
    const char* name;
    const char* file;                         // inside the server's folder
    std::function<void(ChatServer&)> seed;    // before the start: makes the file large
    Call failing;                             // rewrites the file under the limit
    Call again;                               // the same kind of rewrite without it
};

void checkRewrite(const Rewrite& c) {
    ChatServer server;
    server.addModel("m", "qwen3-scripted.gguf");
    server.addInstance("n1", "m");
    c.seed(server);
    {
        FileSizeSignalIgnored ignored;
        ASSERT_TRUE(server.start()) << server.process().log();
    }
    const fs::path file = server.dir() / c.file;
    const std::string before = readFile(file);
    ASSERT_GT(before.size(), kPadding.size());
    const size_t limit = before.size() / 2;

    {
        FileSizeLimit lowered(server.process().pid(), limit);
        ASSERT_TRUE(lowered.set());
        HttpReply reply = send(server, c.failing);
        EXPECT_EQ(reply.status, 500) << reply.body;
    }
    const std::string after = readFile(file);
    EXPECT_TRUE(after == before) << "the old file is cut: " << after.size() << " bytes of " << before.size();
    EXPECT_EQ(besides(file), std::vector<std::string>{});

    HttpReply reply = send(server, c.again);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string rewritten = readFile(file);
    EXPECT_FALSE(rewritten == before) << "the rewrite reaches the file";
    EXPECT_GT(rewritten.size(), limit) << "a rewrite that crosses the limit";
    EXPECT_EQ(besides(file), std::vector<std::string>{});
}

TEST(FileRewrite, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
    const std::string createN2 = R"({"nuvikId":"n2","name":"n2","modelId":"m"})";
    // The model's file registered once more, under a second id.
    const std::string registerM2 =
        R"({"modelId":"m2","name":"m2","storagePath":"$DIR/models/m","filename":"qwen3-scripted.gguf"})";
    const Rewrite cases[] = {
        {"runtime properties", "work/.runtime.properties",
         [](ChatServer& s) {
             const fs::path file = s.dir() / "work/.runtime.properties";
             writeFile(file, "APP_ID = rewrite-test\nOSTREL_EXPORT = true\nNOTE = " + kPadding + "\n");
             ::chmod(file.c_str(), 0600);
         },
         {"PATCH", "/mgmt-api/runtime_properties", R"({"EXTRA":"1"})"},
         {"PATCH", "/mgmt-api/runtime_properties", R"({"EXTRA":"1"})"}},
        {"instance registry", "nuvik/nuvik.json", [](ChatServer& s) { padJsonFile(s.dir() / "nuvik/nuvik.json"); },
         {"POST", "/mgmt-api/nuvikCreate", createN2},
         {"POST", "/mgmt-api/nuvikCreate", createN2}},
        {"model registry", "models/models.json", [](ChatServer& s) { padJsonFile(s.dir() / "models/models.json"); },
         {"POST", "/mgmt-api/models/registerLocal", registerM2},
         {"POST", "/mgmt-api/models/registerLocal", registerM2}},
        {"event log", "logs/events.jsonl",
         [](ChatServer& s) {
             writeFile(s.dir() / "logs/events.jsonl",
                       eventLine(1, "one") + "\n" + eventLine(2, kPadding) + "\n" + eventLine(3, "three") + "\n");
         },
         {"POST", "/mgmt-api/events/ev-00001/delete", ""},
         {"POST", "/mgmt-api/events/ev-00003/delete", ""}},
        {"instance properties", "nuvik/n1/properties.json",
         [](ChatServer& s) { padJsonFile(s.dir() / "nuvik/n1/properties.json"); },
         {"PATCH", "/mgmt-api/nuvik/n1/properties", R"({"description":"d"})"},
         {"PATCH", "/mgmt-api/nuvik/n1/properties", R"({"description":"d"})"}},
        {"model properties", "models/m/properties.json",
         [](ChatServer& s) { padJsonFile(s.dir() / "models/m/properties.json"); },
         {"PATCH", "/mgmt-api/models/m/properties", R"({"description":"d"})"},
         {"PATCH", "/mgmt-api/models/m/properties", R"({"description":"d"})"}},
    };
    for (const Rewrite& c : cases) {
        SCOPED_TRACE(c.name);
        checkRewrite(c);
    }
}

}  // namespace
}  // namespace ostrel::test::mgmt
