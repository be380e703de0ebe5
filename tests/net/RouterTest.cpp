/*
 * Checks the helpers that cut ids and file names out of request paths, and the guard that refuses
 * an operation for the wrong kind of Nuvik. The path helpers are driven by tables of plain
 * strings; the guard writes its refusal through a handler built on memory streams, so the reply
 * can be compared byte by byte.
 */
#include <gtest/gtest.h>

#include "server/net/MemoryStreams.h"
#include "server/net/RouteHelpers.h"

namespace ostrel {
namespace {

TEST(RouteHelpers, ExtractPathSegment) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* suffix;
        const char* id;
    };
    // No match and an empty segment both give an empty string. In /v1/nuvik/reset the prefix (10
    // characters) and suffix (6) would have to share a slash of a 15-character path, so there is
    // no segment; slashes inside a segment are kept, as in a/b.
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
        // The outputs are compared only for a match; what they hold after a false result is left
        // open by this test.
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
    // False means the call may go on and nothing was written: a null subject passes, and the empty
    // type of n1 counts as LLM.
    EXPECT_FALSE(requireFamilyType(conn, response, nullptr, {"IMAGE"}, "imageGenerate"));
    EXPECT_FALSE(requireFamilyType(conn, response, &llm, {"LLM", "DECISION"}, "tokenize"));
    EXPECT_EQ(out.bytes, "");

    // True means the refusal has already been written, so a caller must not send another reply.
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

}  // namespace
}  // namespace ostrel
