#include <gtest/gtest.h>

#include "server/net/MemoryStreams.h"
#include "server/net/RouteHelpers.h"
#include "server/net/Router.h"

namespace ostrel {
namespace {

TEST(RouteHelpers, ExtractPathSegment) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* suffix;
        const char* id;
    };
    const Case cases[] = {
        {"/v1/nuvik/abc/reset", "/v1/nuvik/", "/reset", "abc"},
        {"/v1/nuvik/a/b/reset", "/v1/nuvik/", "/reset", "a/b"},
        {"/v1/nuvik//reset", "/v1/nuvik/", "/reset", ""},
        {"/v1/nuvik/reset", "/v1/nuvik/", "/reset", ""},
        {"/v1/nuvik/x/resetx", "/v1/nuvik/", "/reset", ""},
        {"/v2/nuvik/x/reset", "/v1/nuvik/", "/reset", ""},
        {"/mgmt-api/models/delete", "/mgmt-api/models/", "/delete", ""},
        {"/mgmt-api/models/x", "/mgmt-api/models/", "", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(extractPathSegment(c.path, c.prefix, c.suffix), c.id) << c.path;
}

TEST(RouteHelpers, ParseFilesRoute) {
    struct Case {
        const char* path;
        bool match;
        const char* id;
        const char* name;
    };
    const Case cases[] = {
        {"/v1/nuvik/x/files", true, "x", ""},
        {"/v1/nuvik/x/files/a.png", true, "x", "a.png"},
        {"/v1/nuvik/x/files/", true, "x", ""},
        {"/v1/nuvik/x/files/sub/a.png", true, "x", "sub/a.png"},
        {"/v1/nuvik/x/filesx", false, "", ""},
        {"/v1/nuvik/a/b/files", false, "", ""},
        {"/v1/nuvik//files", false, "", ""},
        {"/v1/nuvik/", false, "", ""},
        {"/v1/nuvik/files", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string id = "unchanged", name = "unchanged";
        EXPECT_EQ(parseFilesRoute(c.path, id, name), c.match) << c.path;
        if (c.match) {
            EXPECT_EQ(id, c.id) << c.path;
            EXPECT_EQ(name, c.name) << c.path;
        }
    }
}

TEST(RouteHelpers, StripFilesPrefix) {
    EXPECT_EQ(stripFilesPrefix("files/a.txt"), "a.txt");
    EXPECT_EQ(stripFilesPrefix("Files/a.txt"), "Files/a.txt");
    EXPECT_EQ(stripFilesPrefix("files"), "files");
    EXPECT_EQ(stripFilesPrefix("files/"), "");
}

TEST(RouteHelpers, RequireFamilyType) {
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler conn(WebAppSettings{}, nullptr, &in, &out);
    Response response;
    FamilyTypeSubject llm{"n1", ""};
    EXPECT_FALSE(requireFamilyType(conn, response, nullptr, {"IMAGE"}, "imageGenerate"));
    EXPECT_FALSE(requireFamilyType(conn, response, &llm, {"LLM", "DECISION"}, "tokenize"));
    EXPECT_EQ(out.bytes, "");

    EXPECT_TRUE(requireFamilyType(conn, response, &llm, {"IMAGE"}, "imageGenerate"));
    const std::string body =
        "{\"error\":{\"code\":\"unsupported_nuvik_type\",\"httpStatus\":400,\"message\":\"imageGenerate is not "
        "supported by Nuvik 'n1' (familyType=LLM, supported: IMAGE)\"}}";
    EXPECT_EQ(out.bytes, "HTTP/1.1 400 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n" + body);

    out.bytes.clear();
    Response second;
    FamilyTypeSubject image{"pic", "IMAGE"};
    EXPECT_TRUE(requireFamilyType(conn, second, &image, {"LLM", "DECISION"}, "choice"));
    EXPECT_NE(out.bytes.find("choice is not supported by Nuvik 'pic' (familyType=IMAGE, supported: LLM/DECISION)"),
              std::string::npos);
}

TEST(ApiRoutes, TableMatchesMethodAndPath) {
    struct Case {
        const char* method;
        const char* path;
        const char* name;  // nullptr: no row
        const char* id;
        const char* file;
    };
    const Case cases[] = {
        {"GET", "/v1/nuvikes", "handleListNuviks", "", ""},
        {"GET", "/v1/nuvikList", "handleListNuviks", "", ""},
        {"POST", "/v1/nuvikes", nullptr, "", ""},
        {"POST", "/v1/nuvik", "handleCreateNuvik", "", ""},
        {"POST", "/v1/nuvik/a/b/reset", "handleReset", "a/b", ""},
        {"POST", "/v1/nuvik//reset", nullptr, "", ""},
        {"GET", "/v1/nuvik/x/reset", nullptr, "", ""},
        {"POST", "/v1/nuvik/x/messages", "handleMessages", "x", ""},
        {"POST", "/v1/nuvik/x/rawPromptStream", "handleRawPromptStream", "x", ""},
        {"GET", "/v1/nuvik/x/status", "handleStatus", "x", ""},
        {"POST", "/v1/nuvik/x/stop", "handleStop", "x", ""},
        {"POST", "/v1/nuvik/x/unload", "handleUnload", "x", ""},
        {"POST", "/v1/nuvik/x/tokenize", "handleTokenize", "x", ""},
        {"DELETE", "/v1/nuvik/x/files", "handleFiles", "x", ""},
        {"GET", "/v1/nuvik/x/files/a.png", "handleFiles", "x", "a.png"},
        {"POST", "/v1/nuvik/x/files/imageGenerate", "handleFiles", "x", "imageGenerate"},
        {"POST", "/v1/nuvik/x/filesx", nullptr, "", ""},
        {"POST", "/v1/nuvik/a/b/files", nullptr, "", ""},
        {"POST", "/v1/nuvik/x/imageGenerate", "handleImageGenerate", "x", ""},
        {"POST", "/v1/nuvik/x/choice", "handleChoice", "x", ""},
        {"POST", "/v1/nuvik/x/switch-conversation", "handleSwitchConversation", "x", ""},
        {"post", "/v1/nuvik/x/choice", nullptr, "", ""},
        {"HEAD", "/v1/nuvikes", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        ApiRouteMatch m = findApiRoute(c.method, c.path, true);
        if (!c.name) {
            EXPECT_EQ(m.route, nullptr) << c.method << " " << c.path << " -> " << m.route->name;
            continue;
        }
        ASSERT_NE(m.route, nullptr) << c.method << " " << c.path;
        EXPECT_STREQ(m.route->name, c.name) << c.path;
        EXPECT_EQ(m.nuvikId, c.id) << c.path;
        EXPECT_EQ(m.fileName, c.file) << c.path;
    }
}

}  // namespace
}  // namespace ostrel
