// The instance files route through the real server: upload, list, download, delete, the
// 50 MB limit, content types, methods and names that would leave the files folder.
#include <gtest/gtest.h>

#include <regex>

#include "V1TestSupport.h"

namespace ostrel::test {
namespace {

// 50 * 1024 * 1024 bytes, the largest body that is accepted.
constexpr size_t kLimit = 52428800;

// Each test starts a server with the one instance f1 and no uploads, so the stored counts below
// are absolute.
class V1FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        server_.create("f1", "scripted");
    }
    fs::path filesDir() const { return server_.dir() / "nuvik/f1/files"; }
    // Counts the entries on disk, hidden ones too, and so finds files that the API would not list.
    // If the folder cannot be opened, ec is set and the result is 0.
    size_t storedCount() const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(filesDir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    // An empty contentType adds no header at all, which is how the missing type is tested.
    HttpReply upload(const std::string& bytes, const std::string& contentType) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        return server_.post("/v1/nuvik/f1/files", bytes, headers);
    }
    // Keeps the keys in the order the server wrote them; the plain Json type sorts them, so the
    // order could not be checked with it.
    static nlohmann::ordered_json ordered(const HttpReply& reply) { return nlohmann::ordered_json::parse(reply.body); }
    // The object's keys joined by commas, such as "ok,nuvikId,file", so one comparison covers
    // names, order and extra keys.
    static std::string keys(const nlohmann::ordered_json& object) {
        std::string out;
        for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
        return out;
    }
    static Json error(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false)["error"]; }

    V1Server server_;
};

TEST_F(V1FilesTest, UploadListDownloadAndDeleteTwice) {
    EXPECT_EQ(Json::parse(server_.get("/v1/nuvik/f1/files").body), (Json{{"nuvikId", "f1"}, {"files", Json::array()}}));

    // The length 8 is given explicitly, and 100 zero bytes follow, so handling the body as a C
    // string would cut it short. The whole is 8 + 100 + 3 = 111 bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0') + "end";
    HttpReply uploaded = upload(png, "image/png");
    ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
    auto stored = ordered(uploaded);
    EXPECT_EQ(keys(stored), "nuvikId,file,size,mime");
    const std::string ref = stored["file"];
    EXPECT_TRUE(std::regex_match(ref, std::regex(R"(files/upload-\d{8}-\d{6}-[0-9a-f]{4}\.png)"))) << ref;
    EXPECT_EQ(stored["size"], png.size());
    EXPECT_EQ(stored["mime"], "image/png");
    // Drops the 6 characters of "files/": the reference includes the folder, while the routes and
    // the disk path below take the bare name.
    const std::string name = ref.substr(6);
    EXPECT_EQ(readFile(filesDir() / name), png);

    auto listed = ordered(server_.get("/v1/nuvik/f1/files"));
    EXPECT_EQ(keys(listed), "nuvikId,files");
    ASSERT_EQ(listed["files"].size(), 1u);
    EXPECT_EQ(keys(listed["files"][0]), "name,size,mime,createdAt");
    EXPECT_EQ(listed["files"][0]["name"], ref);
    EXPECT_EQ(listed["files"][0]["size"], png.size());
    // The bound has 13 digits, so a time in seconds, with 10 digits, would fail: the value has to
    // be in milliseconds.
    EXPECT_GT(listed["files"][0]["createdAt"].get<int64_t>(), 1600000000000);

    // POST on a single file downloads it just as GET does; uploading is POST on the folder.
    for (const char* method : {"GET", "POST"}) {
        HttpReply download = server_.send(method, "/v1/nuvik/f1/files/" + name);
        EXPECT_EQ(download.status, 200) << method;
        EXPECT_EQ(download.body, png) << method;
        EXPECT_EQ(download.header("content-type"), "image/png");
        EXPECT_EQ(download.header("content-disposition"), "inline; filename=\"" + name + "\"");
    }

    HttpReply deleted = server_.send("DELETE", "/v1/nuvik/f1/files/" + name);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(keys(ordered(deleted)), "ok,nuvikId,file");
    EXPECT_EQ(ordered(deleted)["file"], ref);
    EXPECT_FALSE(fs::exists(filesDir() / name));
    HttpReply again = server_.send("DELETE", "/v1/nuvik/f1/files/" + name);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error(again), (Json{{"code", "file_not_found"}, {"httpStatus", 404}, {"message", "File not found: " + name}}));
    EXPECT_EQ(server_.get("/v1/nuvik/f1/files/" + name).status, 404);
}

TEST_F(V1FilesTest, ContentTypesDecideTheExtension) {
    // Upper case, the alias jpg and a parameter at once: the type is reduced to image/jpeg before
    // it is looked up and stored.
    HttpReply jpg = upload("jpeg bytes", "IMAGE/JPG; charset=binary");
    ASSERT_EQ(jpg.status, 200) << jpg.raw;
    EXPECT_EQ(ordered(jpg)["mime"], "image/jpeg");
    EXPECT_NE(ordered(jpg)["file"].get<std::string>().find(".jpg"), std::string::npos);

    HttpReply none = upload("bytes", "");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(error(none)["message"], "unsupported Content-Type: ");
    HttpReply exe = upload("bytes", "application/x-msdownload");
    EXPECT_EQ(error(exe)["message"], "unsupported Content-Type: application/x-msdownload");
    HttpReply empty = upload("", "text/plain");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(error(empty)["message"], "empty body");
    // The one file is the jpeg: the three refused uploads left nothing behind, not even an empty
    // file.
    EXPECT_EQ(storedCount(), 1u);
}

TEST_F(V1FilesTest, UploadOfExactly50MBIsStoredAndOneByteMoreIsRefusedUnread) {
    HttpReply full = upload(std::string(kLimit, 'a'), "text/plain");
    // A failure prints the status line alone, not the raw reply.
    ASSERT_EQ(full.status, 200) << full.statusLine;
    EXPECT_EQ(ordered(full)["size"], kLimit);
    EXPECT_EQ(fs::file_size(filesDir() / ordered(full)["file"].get<std::string>().substr(6)), kLimit);

    // Only the head is sent: the refusal comes without the server waiting for the body.
    const std::string head = "POST /v1/nuvik/f1/files HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kLimit + 1) +
                             "\r\n\r\n";
    // The announced length is 52428801. A server that waited for the body would run into the ten
    // seconds, and ok would then be checked on an incomplete exchange.
    HttpReply over = rawExchange(server_.port(), head, std::chrono::seconds(10));
    ASSERT_TRUE(over.ok) << over.raw;
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.header("content-type"), "application/json");
    EXPECT_EQ(error(over), (Json{{"code", "bad_request"}, {"httpStatus", 400}, {"message", "file too large (max 50MB)"}}));
    // Still the one full upload, so the refused one created no file.
    EXPECT_EQ(storedCount(), 1u);
}

TEST_F(V1FilesTest, MethodsOutsideTheTableAreRefused) {
    HttpReply put = server_.send("PUT", "/v1/nuvik/f1/files", "x");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(error(put)["message"], "unsupported method for files API: PUT");
    EXPECT_EQ(error(server_.send("DELETE", "/v1/nuvik/f1/files"))["message"], "unsupported method for files API: DELETE");
    // No a.png exists, but the answer concerns the method: it is refused before the file is looked
    // for.
    EXPECT_EQ(error(server_.send("PATCH", "/v1/nuvik/f1/files/a.png", "x"))["message"],
              "unsupported method for files API: PATCH");
    HttpReply ghost = server_.get("/v1/nuvik/ghost/files");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(error(ghost)["code"], "nuvik_not_found");
}

TEST_F(V1FilesTest, NamesThatWouldLeaveTheFilesFolderAreRefused) {
    // Files one and two levels above the store that a path escape would reach.
    const fs::path properties = server_.dir() / "nuvik/f1/properties.json";
    const std::string propertiesBefore = readFile(properties);
    // Planted so that an escaping name would hit an existing file; otherwise a 404 could pass for
    // protection.
    writeFile(server_.dir() / "nuvik/f1/secret.txt", "secret");
    writeFile(filesDir() / ".hidden", "hidden");

    // Parent steps, a subfolder, an absolute path, a leading dot and an encoded slash. "a..b.txt"
    // would stay inside the folder but is refused as well, because of its two dots.
    for (const std::string name : {"../properties.json", "../secret.txt", "..", "sub/a.png", "/etc/passwd",
                                   "a..b.txt", ".hidden", "..%2Fsecret.txt"}) {
        // The three methods that act on a single file, so reading and deleting are both tried with
        // each name.
        for (const char* method : {"GET", "POST", "DELETE"}) {
            HttpReply reply = server_.send(method, "/v1/nuvik/f1/files/" + name);
            EXPECT_EQ(reply.status, 400) << method << " " << name << " " << reply.raw;
            EXPECT_EQ(error(reply)["code"], "bad_request") << name;
            EXPECT_EQ(reply.body.find("secret\""), std::string::npos);
        }
    }
    // The DELETE requests above would have removed these files, so their unchanged content shows
    // that the names were refused before anything was touched.
    EXPECT_EQ(readFile(properties), propertiesBefore);
    EXPECT_EQ(readFile(server_.dir() / "nuvik/f1/secret.txt"), "secret");
    EXPECT_TRUE(fs::exists(filesDir() / ".hidden"));
    // The hidden file is not listed; a well-formed missing name is 404.
    EXPECT_EQ(Json::parse(server_.get("/v1/nuvik/f1/files").body)["files"], Json::array());
    EXPECT_EQ(server_.get("/v1/nuvik/f1/files/missing.png").status, 404);
}

}  // namespace
}  // namespace ostrel::test
