/*
 * Tests small helpers for text, UTF-8, files, SHA-256, clocks and path components. The text checks
 * mostly compare an input with a fixed result, often from a table that prints the failing input.
 * The file and hash tests each work in a temporary folder of their own, so no state passes from
 * one test to another. The clock test reads the live time and therefore checks form and range, not
 * fixed values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "server/foundation/Helpers.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Helpers, TrimWhitespace) {
    // Just space, tab, CR and LF are trimmed, and just at the ends. The vertical tab case stays
    // whole, so isspace, which accepts it, could not replace the helper's own set.
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\nin  ner\t \r\n", "in  ner"}, {" \t\r\n", ""}, {"", ""}, {"x", "x"}, {"\vx\v", "\vx\v"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trimWhitespace(in), want) << in;
}

TEST(Helpers, SplitKeyValue) {
    // The split is at the first colon, so later colons stay in the value.
    EXPECT_EQ(splitKeyValue("a:b:c"), std::make_pair(std::string("a"), std::string("b:c")));
    // Neither half is trimmed; a caller that wants "x" has to trim " x " itself.
    EXPECT_EQ(splitKeyValue("Host: x "), std::make_pair(std::string("Host"), std::string(" x ")));
    // Text without a colon is not an error: all of it becomes the key and the value is empty.
    EXPECT_EQ(splitKeyValue("nocolon"), std::make_pair(std::string("nocolon"), std::string()));
    EXPECT_EQ(splitKeyValue(":v"), std::make_pair(std::string(), std::string("v")));
}

TEST(Helpers, StartsWith) {
    // The first three calls pass string views and the last three literals, so both ways of calling
    // are covered. An empty prefix matches, and a prefix longer than the text does not.
    EXPECT_TRUE(startsWith(std::string_view("abc"), std::string_view("")));
    EXPECT_TRUE(startsWith(std::string_view("abc"), std::string_view("ab")));
    EXPECT_FALSE(startsWith(std::string_view("ab"), std::string_view("abc")));
    EXPECT_TRUE(startsWith("abc", "abc"));
    EXPECT_FALSE(startsWith("abc", "b"));
    EXPECT_TRUE(startsWith("abc", ""));
}

TEST(Helpers, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The cases sit on both sides of each limit, because the range of the second byte depends on
    // the lead byte: E0 needs at least A0, F0 at least 90, ED at most 9F and F4 at most 8F. So ED
    // 9F BF passes and ED A0 80 fails, though both have the right length and continuation bits.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE2\x80\x94", true},                // em dash
        {"\xF0\x9F\x98\x80", true},            // U+1F600
        {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
        {"\xED\x9F\xBF", true},                // U+D7FF, just below the surrogates
        {"\xC3", false},                       // truncated
        {"\xC3\x41", false},                   // bad continuation
        {"\x80", false},                       // lone continuation
        {"\xC0\x80", false},                   // overlong NUL
        {"\xC1\xBF", false},                   // overlong
        {"\xE0\x80\xAF", false},               // overlong '/'
        {"\xF0\x8F\xBF\xBF", false},           // overlong 4-byte
        {"\xED\xA0\x80", false},               // U+D800 surrogate
        {"\xED\xBF\xBF", false},               // U+DFFF surrogate
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xF5\x80\x80\x80", false},           // lead byte above F4
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        {"ok\xE2\x80", false},                 // runs past the end
    };
    // PrintToString escapes the bytes, so a failing case stays readable even when it is not valid
    // text.
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Helpers, ToValidUtf8ReplacesOnlyBadBytes) {
    EXPECT_EQ(toValidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literals are split before "b" because b is a hex digit and would otherwise become part
    // of the \x escape.
    EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(toValidUtf8("\xC3"), "\xEF\xBF\xBD");
    // Each bad byte gets its own replacement, EF BF BD: the three bytes of the surrogate give
    // three marks, and the "!" after them is kept.
    EXPECT_EQ(toValidUtf8("\xED\xA0\x80!"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
    // Mixes overlong, out-of-range, good and truncated sequences; whatever the input, the output
    // must pass the validator.
    EXPECT_TRUE(isValidUtf8(toValidUtf8("\xC0\x80\xF5\x80\xE2\x80\x94\xE2\x80")));
}

TEST(Helpers, ReadFileErrors) {
    TempDir dir;
    const std::string missing = (dir / "missing.txt").string();
    // The message is compared whole, path included, so the exception has to be caught by hand.
    try {
        readFileToString(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open file: " + missing);
    }
    try {
        readFileText(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file: " + missing);
    }
    // A folder is not a file that can be read (it is never taken as an empty text).
    EXPECT_THROW(readFileToString(dir.path().string()), std::runtime_error);
    // A missing file or a missing parent folder gives an empty optional, while a path that exists
    // but cannot be read as a file throws. Callers can thus tell "absent" from "failed".
    EXPECT_FALSE(readFileIfExists(missing).has_value());
    EXPECT_FALSE(readFileIfExists((dir / "missing/below").string()).has_value());
    EXPECT_THROW(readFileIfExists(dir.path().string()), std::runtime_error);
}

TEST(Helpers, ReadFileKeepsBytes) {
    TempDir dir;
    // The explicit length keeps the NUL and the two bytes after it in the string.
    const std::string bytes("a\r\nb\0c\xFF", 7);
    test::writeFile(dir / "f", bytes);
    EXPECT_EQ(readFileToString((dir / "f").string()), bytes);
    EXPECT_EQ(readFileIfExists((dir / "f").string()).value(), bytes);
    test::writeFile(dir / "empty", "");
    EXPECT_EQ(readFileToString((dir / "empty").string()), "");
}

TEST(Helpers, ReadJsonFileAllowsComments) {
    TempDir dir;
    // Comments stand before, inside and after the object, in both line and block form.
    test::writeFile(dir / "c.json", "// line\n{ /* block */ \"a\": 1, // more\n \"b\": [true] }\n");
    Json j = readJsonFile(dir / "c.json");
    EXPECT_EQ(j["a"], 1);
    EXPECT_EQ(j["b"][0], true);
    test::writeFile(dir / "bad.json", "{");
    EXPECT_THROW(readJsonFile(dir / "bad.json"), Json::parse_error);
    // A file with no bytes must not pass as an empty document.
    test::writeFile(dir / "empty.json", "");
    EXPECT_THROW(readJsonFile(dir / "empty.json"), Json::parse_error);
}

TEST(Helpers, WriteJsonFileCreatesFoldersAndHasNoTrailingLineEnd) {
    TempDir dir;
    const fs::path target = dir / "a/b/models.json";
    // The parent folders are created on the way. Keys come out in byte order, so "caf..." precedes
    // "models" although it was added second.
    writeJsonFile(target, Json{{"models", Json::array()}, {"caf\xC3\xA9", "\xEA\xB0\x80"}});
    EXPECT_EQ(test::readFile(target), "{\n  \"caf\xC3\xA9\": \"\xEA\xB0\x80\",\n  \"models\": []\n}");
    // OrderedJson keeps insertion order, so z stays before a.
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = 2;
    writeJsonFile(dir / "o.json", ordered);
    EXPECT_EQ(test::readFile(dir / "o.json"), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Helpers, WriteJsonFileNeverDamagesTheOldFile) {
    TempDir dir;
    const fs::path target = dir / "keep.json";
    test::writeFile(target, "{\"old\": true}");
    ::chmod(target.c_str(), 0640);
    // Serialising fails on the invalid byte, and the old file must still be whole afterwards.
    EXPECT_THROW(writeJsonFile(target, Json{{"bad", std::string("\xFF")}}), Json::type_error);
    EXPECT_EQ(test::readFile(target), "{\"old\": true}");

    writeJsonFile(target, Json{{"new", 1}});
    EXPECT_EQ(test::readFile(target), "{\n  \"new\": 1\n}");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
    // Only the target is left in the folder: no temporary files.
    size_t entries = 0;
    // The failed write and the successful one both ran in this folder, so a temporary file left by
    // either would be counted.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "keep.json");
    }
    EXPECT_EQ(entries, 1u);
}

TEST(Helpers, WriteFileAtomicModes) {
    TempDir dir;
    struct stat st{};
    writeFileAtomic(dir / "secret", "x", 0600, true);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod((dir / "secret").c_str(), 0644);
    // With forceMode set, the mode passed in wins over the 0644 the file has now.
    writeFileAtomic(dir / "secret", "y", 0600, true);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "forceMode resets the mode";
    EXPECT_EQ(test::readFile(dir / "secret"), "y");
    EXPECT_THROW(writeFileAtomic(dir / "no/such/folder/file", "x"), std::runtime_error);
}

TEST(Helpers, Sha256) {
    TempDir dir;
    test::writeFile(dir / "empty", "");
    // The digest of no bytes is a valid result for an empty file; it must not stand for a file
    // that could not be read.
    EXPECT_EQ(sha256File(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test::writeFile(dir / "abc", "abc");
    EXPECT_EQ(sha256File(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Hashing text and hashing a file with the same bytes must agree; the large case below relies
    // on this.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Several 64 KiB blocks and a partial last one.
    std::string big(65536 * 3 + 17, 'q');
    // 65536 * 3 + 17 is 196625 bytes, so the last read is a short one of 17 bytes if the file is
    // read in such blocks. Dropping it, or hashing a full buffer in its place, would change the
    // digest.
    test::writeFile(dir / "big", big);
    EXPECT_EQ(sha256File(dir / "big"), sha256Hex(big));
    try {
        sha256File(dir / "missing");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open file (SHA256): " + (dir / "missing").string());
    }
    // A folder opens but cannot be read: an error, never the digest of nothing.
    EXPECT_THROW(sha256File(dir.path()), std::runtime_error);
}

TEST(Helpers, Clocks) {
    // regex_match has to cover the whole text, so fractions of a second or an offset in place of Z
    // would fail.
    EXPECT_TRUE(std::regex_match(nowIsoUtc(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
    int64_t ms = nowMs();
    // The bound has 13 digits, so a clock that returned seconds instead of milliseconds would
    // fail.
    EXPECT_GT(ms, 1600000000000LL);
    EXPECT_LE(steadyMs(), steadyMs());
}

TEST(Helpers, PlainComponent) {
    // Dots are refused just when the whole name is "." or ".."; three dots or a leading dot are
    // ordinary names.
    for (const char* ok : {"a", "model-1.gguf", "...", ".hidden"}) EXPECT_TRUE(isPlainComponent(ok)) << ok;
    // These are std::string and not const char* so that the NUL case keeps its 3 bytes; as a C
    // string it would be the valid name "a". Backslash and colon are refused as well, since they
    // are path syntax on Windows.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("c:"), std::string("a\0b", 3)})
        EXPECT_FALSE(isPlainComponent(bad)) << bad;
}

}  // namespace
}  // namespace ostrel
