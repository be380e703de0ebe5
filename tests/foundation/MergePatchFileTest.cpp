/*
 * Checks that a merge patch is applied to a stored JSON document and that the file is replaced
 * only when reading, patching, the caller's check and the depth limit all succeed. Each kind of
 * refusal has its own exception type, which the tests use to tell the stages apart.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/foundation/MergePatchFile.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds `levels` nested arrays around a number.
Json nested(size_t levels) {
    Json value = 1;
    for (size_t i = 0; i < levels; ++i) value = Json::array({value});
    return value;
}

TEST(MergePatchFile, PatchesTheStoredDocumentAndWritesItWhole) {
    TempDir dir;
    const fs::path file = dir / "properties.json";
    // The reader accepts the comment, but it is not part of the document and is missing from the
    // rewritten file.
    test::writeFile(file, "// kept by hand\n{\"b\": {\"x\": 1, \"y\": 2}, \"a\": \"old\", \"gone\": true}");
    // In a merge patch, null removes a member and an object is merged member by member. So y goes
    // while its neighbour x stays.
    const Json written = mergePatchJsonFile(file, {{"a", "new"}, {"b", {{"y", nullptr}}}, {"gone", nullptr}, {"c", 3}});
    EXPECT_EQ(written, (Json{{"a", "new"}, {"b", {{"x", 1}}}, {"c", 3}}));
    EXPECT_EQ(test::readFile(file), "{\n  \"a\": \"new\",\n  \"b\": {\n    \"x\": 1\n  },\n  \"c\": 3\n}");
}

TEST(MergePatchFile, AMissingFileStartsEmpty) {
    TempDir dir;
    const fs::path file = dir / "properties.json";
    // Removing a member that does not exist is no error and leaves no null behind.
    EXPECT_EQ(mergePatchJsonFile(file, {{"a", 1}, {"b", nullptr}}), (Json{{"a", 1}}));
    EXPECT_EQ(test::readFile(file), "{\n  \"a\": 1\n}");
}

// Whatever refuses the change, the file is as it was and no temporary is left beside it.
TEST(MergePatchFile, ARefusedChangeWritesNothing) {
    struct Case {
        const char* name;
        std::string stored;  // empty: a folder stands at the path
        Json patch;
        bool refusedByCheck;
    };
    // In the last case the object around the nested arrays adds one level, which makes the
    // document kMaxJsonDepth + 1 deep.
    const Case cases[] = {
        {"not JSON", "{ broken", {{"a", 1}}, false},
        {"not readable", "", {{"a", 1}}, false},
        {"refused by the check", "{\"a\": 1}", {{"a", "bad"}}, true},
        {"too deep to read back", "{\"a\": 1}", {{"deep", nested(kMaxJsonDepth)}}, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path file = dir / "properties.json";
        if (c.stored.empty())
            fs::create_directory(file);
        else
            test::writeFile(file, c.stored);
        // The check sees the whole patched document before anything is written, and refuses by
        // throwing.
        const auto check = [](const Json& patched) {
            if (patched.value("a", Json()) == "bad") throw std::invalid_argument("refused");
        };
        try {
            mergePatchJsonFile(file, c.patch, check);
            ADD_FAILURE() << c.name << ": written";
        } catch (const JsonFileReadError&) {
            EXPECT_TRUE(c.name == std::string("not JSON") || c.name == std::string("not readable")) << c.name;
        } catch (const JsonTooDeepToStore&) {
            EXPECT_EQ(c.name, std::string("too deep to read back"));
        } catch (const std::invalid_argument&) {
            EXPECT_TRUE(c.refusedByCheck) << c.name;
        }
        if (c.stored.empty())
            EXPECT_TRUE(fs::is_directory(file)) << c.name;
        else
            EXPECT_EQ(test::readFile(file), c.stored) << c.name;
        size_t entries = 0;
        // Each comparison adds 1 for an entry other than the target, so a leftover temporary file
        // makes the sum nonzero.
        for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path() != file;
        EXPECT_EQ(entries, 0u) << c.name;
    }
}

TEST(MergePatchFile, AFailedWriteIsAWriteError) {
    TempDir dir;
    // A plain file in the place of the parent folder leaves nothing to read and makes writing
    // impossible, so the error is the write error.
    test::writeFile(dir / "plain", "a file where the folder should be");
    const fs::path file = dir / "plain" / "properties.json";
    EXPECT_THROW(mergePatchJsonFile(file, {{"a", 1}}), JsonFileWriteError);
    EXPECT_EQ(test::readFile(dir / "plain"), "a file where the folder should be");
}

}  // namespace
}  // namespace ostrel
