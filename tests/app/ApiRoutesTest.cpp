/*
 * Checks how a request's method and path select a row of the API route table, and which instance
 * id and file name are cut out of the path. The cases go straight to findApiRoute, so no server
 * runs and no handler is called; a row is recognised by its name.
 */
#include <gtest/gtest.h>

#include "server/app/Router.h"

namespace ostrel {
namespace {

TEST(ApiRoutes, TableMatchesMethodAndPath) {
    struct Case {
        const char* method;
        const char* path;
        const char* name;  // nullptr: no row
        const char* id;
        const char* file;
    };
    // An id may contain slashes before an action such as reset, so "a/b/reset" gives the id "a/b",
    // but not before files. An empty id matches nothing, and methods are compared with their case,
    // so "post" finds no row.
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
            // The name is read only when the expectation fails, and then route is not null.
            EXPECT_EQ(m.route, nullptr) << c.method << " " << c.path << " -> " << m.route->name;
            continue;
        }
        // Has to be an ASSERT, as the lines below dereference the route.
        ASSERT_NE(m.route, nullptr) << c.method << " " << c.path;
        EXPECT_STREQ(m.route->name, c.name) << c.path;
        EXPECT_EQ(m.nuvikId, c.id) << c.path;
        EXPECT_EQ(m.fileName, c.file) << c.path;
    }
}

}  // namespace
}  // namespace ostrel
