/*
 * Checks how libraryLogPieces turns a source, level and text from ggml or llama into the pieces to
 * be logged. The function returns the pieces, so the tests compare lists and need no log output.
 */
#include <gtest/gtest.h>

#include "server/foundation/LibraryLog.h"

namespace ostrel {
namespace {

using Pieces = std::vector<std::string>;
constexpr auto kGgml = LibraryLogSource::Ggml;
constexpr auto kLlama = LibraryLogSource::Llama;

TEST(LibraryLog, ForwardingByLevelInDeveloperMode) {
    struct Case {
        LibraryLogSource source;
        int level;
        const char* text;
        int32_t logLevel;
        Pieces want;
    };
    // Level 1 passes with logLevel 9 and is dropped with 4. Three llama debug texts are dropped by
    // how they begin, so "CUDA Graph" later in a line does no harm. Unlisted levels still give
    // output: ggml gets an empty tag, and llama level 7 gives the number as a piece of its own
    // first.
    const Case cases[] = {
        {kGgml, 1, "dbg\n", 9, {"[GGML_DEBUG] dbg\n"}},
        {kGgml, 1, "dbg\n", 4, {}},
        {kGgml, 2, "info\n", 5, {"[GGML_INFO] info\n"}},
        {kGgml, 3, "warn\n", 5, {"[GGML_WARN] warn\n"}},
        {kGgml, 4, "err\n", 5, {"[GGML_ERROR] err\n"}},
        {kGgml, 5, ".", 5, {"[] ."}},
        {kGgml, 0, "x", 5, {"[] x"}},
        {kGgml, 42, "x", 5, {"[] x"}},
        {kLlama, 1, "load\n", 9, {"[LLAMA_DEBUG] load\n"}},
        {kLlama, 1, "load\n", 4, {}},
        {kLlama, 1, "llama_state_write_data: x", 9, {}},
        {kLlama, 1, "CUDA Graph update", 9, {}},
        {kLlama, 1, "ggml_backend_cuda_graph_compute: y", 9, {}},
        {kLlama, 1, "not CUDA Graph at start", 9, {"[LLAMA_DEBUG] not CUDA Graph at start"}},
        {kLlama, 2, "info", 5, {"[LLAMA_INFO] info"}},
        {kLlama, 3, "warn", 5, {"[LLAMA_WARN] warn"}},
        {kLlama, 4, "err", 5, {"[LLAMA_ERROR] err"}},
        {kLlama, 5, "...", 5, {"..."}},
        {kLlama, 7, "odd", 5, {"7", "[LLAMA_??] odd"}},
    };
    // Both switches are on, so the outcome depends on the table's columns alone.
    for (const auto& c : cases)
        EXPECT_EQ(libraryLogPieces(c.source, c.level, c.text, true, true, c.logLevel), c.want)
            << static_cast<int>(c.source) << " level " << c.level << " " << c.text;
}

TEST(LibraryLog, NothingWithoutSinkOrDeveloperMode) {
    for (auto source : {kGgml, kLlama}) {
        for (int level = 0; level <= 6; ++level) {
            // With logLevel 9 the threshold cannot be what empties the result.
            EXPECT_TRUE(libraryLogPieces(source, level, "x", false, true, 9).empty());
            EXPECT_TRUE(libraryLogPieces(source, level, "x", true, false, 9).empty());
        }
    }
}

TEST(LibraryLog, NullTextIsEmpty) {
    // A null text still yields its tag, followed by nothing.
    EXPECT_EQ(libraryLogPieces(kGgml, 3, nullptr, true, true, 9), Pieces{"[GGML_WARN] "});
}

}  // namespace
}  // namespace ostrel
