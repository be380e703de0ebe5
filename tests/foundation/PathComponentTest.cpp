/*
 * Table checks of isPlainComponent and isStoreEntryName, which are run over names they must accept
 * and then over names they must refuse.
 */
#include <gtest/gtest.h>

#include "server/foundation/PathComponent.h"

namespace ostrel {
namespace {

TEST(PathComponent, PlainComponent) {
    for (const char* ok : {"a", "model-1.gguf", "...", ".hidden"}) EXPECT_TRUE(isPlainComponent(ok)) << ok;
    // The last name is built with its length, 3, because a C string would end at the NUL and test
    // "a".
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("c:"), std::string("a\0b", 3)})
        EXPECT_FALSE(isPlainComponent(bad)) << bad;
}

TEST(PathComponent, StoreEntryNameNeverNamesTheStoreFiles) {
    for (const char* ok : {"n1", "model.gguf", "nuvik.json.bak", "Models.json", "properties.json2"})
        EXPECT_TRUE(isStoreEntryName(ok)) << ok;
    for (const char* bad : {"nuvik.json", "models.json", "properties.json", "..", "a/b", ""})
        EXPECT_FALSE(isStoreEntryName(bad)) << bad;
}

}  // namespace
}  // namespace ostrel
