// Document and image blocks of chat messages through the real server: documents become prompt
// text, and every refusal of the content-block rules reaches the client as its JSON error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChatTestSupport.h"

namespace ostrel::test::chat {
namespace {

// Document and image blocks have the same shape and differ only in their type. The reference goes
// in as given, so tests can pass broken ones.
Json fileBlock(const std::string& type, const std::string& ref) {
    return Json{{"type", type}, {"source", {{"type", "file"}, {"file", ref}}}};
}

Json textBlock(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// A turn whose one message has these content blocks (or this string content).
Json turnWith(const Json& content, const std::string& role = "user", const Json& options = Json::object()) {
    // Every turn uses the same conversation id, so turns sent to one instance share a conversation
    // unless the options say otherwise.
    return Json{{"conversationId", "blocks"},
                {"messages", Json::array({Json{{"role", role}, {"content", content}}})},
                {"options", options}};
}

// One server serves the whole suite. Its models, instances and files are set up before it starts,
// and the tests only send messages. The instances differ in what they allow: docs has no vision
// model, eyes takes one image, closed has multimodal off and zero has an image limit of 0.
class ChatContentBlocks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ChatServer();
        server_->addModel("hello", "qwen3-scripted.gguf");
        // Names a projector file that is not there: images pass the block rules, loading fails.
        Json vision = qwen3Properties();
        // Assigning the whole object drops any other entries that files had.
        vision["files"] = {{"mmproj", "absent-mmproj.gguf"}};
        server_->addModel("vision", "qwen3-scripted.gguf", vision);
        server_->addInstance("docs", "hello");
        server_->addInstance("eyes", "vision", {{"limits", {{"maxImages", 1}}}});
        server_->addInstance("closed", "vision", {{"multimodal", false}});
        server_->addInstance("zero", "vision", {{"limits", {{"maxImages", 0}}}});

        server_->addFile("docs", "notes.txt", "Line one\nLine two");
        server_->addFile("docs", "data.json", R"({"k": 1})");
        // Begins like a PNG but cannot be decoded. That is enough here, because each image request
        // ends in a refusal or at the engine load.
        server_->addFile("docs", "pic.png", "\x89PNG not really");
        // 256 * 1024 is 262144, so this file is one byte over the limit.
        server_->addFile("docs", "big.txt", std::string(262145, 'a'));
        // 0xC3 opens a two-byte UTF-8 character and the second byte is absent, so only the end of
        // the text is invalid.
        server_->addFile("docs", "bad.txt", "caf\xC3");
        server_->addFile("docs", "end-once.txt", "<|im_end|>");
        server_->addFile("docs", "end-twice.txt", "<|im_end|><|im_end|>");
        // Each instance has files of its own, so the pictures are added to all three.
        for (const char* id : {"eyes", "closed", "zero"}) {
            server_->addFile(id, "pic.png", "\x89PNG not really");
            server_->addFile(id, "pic2.png", "\x89PNG not really");
            server_->addFile(id, "pic.webp", "RIFF");
        }
        ASSERT_TRUE(server_->start()) << server_->process().stderrText() << server_->process().log();
    }
    static void TearDownTestSuite() {
        // The suite owns the server through a plain static pointer, so it has to be deleted here.
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }

    // Sends one turn to docs and returns the reply's message, from which tests read
    // input_raw_prompt and the token usage. The status check is non-fatal because the function
    // returns a value.
    static Json debugTurn(const Json& content) {
        HttpReply reply = postMessages(port(), "docs", turnWith(content, "user", {{"debug_prompt", true}, {"nuvik_reset", true}}));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return replyJson(reply)["message"];
    }

    static ChatServer* server_;
};

ChatServer* ChatContentBlocks::server_ = nullptr;

TEST_F(ChatContentBlocks, DocumentBecomesMarkedTextInThePrompt) {
    // The blocks are joined with nothing between them: "Summarise" runs straight into the file
    // header. The document is followed by a line break, the end line and another line break before
    // the turn closes.
    const std::string expected = "Summarise[첨부 파일: notes.txt]\nLine one\nLine two\n[첨부 끝]\n<|im_end|>";
    // With or without files/ the reference means the same file, and the header shows the bare name
    // both times.
    for (const char* ref : {"files/notes.txt", "notes.txt"}) {
        SCOPED_TRACE(ref);
        const Json message = debugTurn(Json::array({textBlock("Summarise"), fileBlock("document", ref)}));
        EXPECT_NE(message["input_raw_prompt"].get<std::string>().find(expected), std::string::npos)
            << message["input_raw_prompt"];
    }
    const Json json = debugTurn(Json::array({fileBlock("document", "data.json")}));
    // The JSON goes in as it was written, with the space after the colon, so it has not been
    // parsed and printed again.
    EXPECT_NE(json["input_raw_prompt"].get<std::string>().find("[첨부 파일: data.json]\n{\"k\": 1}\n[첨부 끝]"),
              std::string::npos);
}

TEST_F(ChatContentBlocks, ControlTokenTextInADocumentStaysPlainText) {
    // The two documents differ by one copy of <|im_end|>, so all that surrounds them cancels out
    // in the subtraction. That holds only if no earlier turn adds to either count.
    const int once = debugTurn(Json::array({fileBlock("document", "end-once.txt")}))["usage"]["input_tokens"];
    const int twice = debugTurn(Json::array({fileBlock("document", "end-twice.txt")}))["usage"]["input_tokens"];
    // As the control token, the second copy would add exactly one token.
    EXPECT_GT(twice - once, 1);
}

// One refused request: the instance it goes to, its whole body, and the status, code and exact
// message expected. The name appears only in the failure trace.
struct BlockRefusal {
    const char* name;
    std::string nuvikId;
    Json body;
    int status;
    std::string code;
    std::string message;
};

TEST_F(ChatContentBlocks, RefusedBlocksAnswerWithTheirErrors) {
    const std::string marker = "text must not contain the reserved marker <__media__>";
    // Each case goes to an instance on which only the rule under test should fail. The image
    // outside a user message goes to eyes, for example, since docs would refuse any image. A
    // reference to an absent file gives 404, the others 400, and a limit of 0 means no images, not
    // unlimited.
    const std::vector<BlockRefusal> cases = {
        {"marker in string content", "docs", turnWith("look <__media__> here"), 400, "bad_request", marker},
        {"marker in a text block", "docs", turnWith(Json::array({textBlock("<__media__>")})), 400, "bad_request", marker},
        {"marker in an earlier message", "docs",
         Json{{"conversationId", "blocks"},
              {"messages", Json::array({Json{{"role", "assistant"}, {"content", "x<__media__>"}},
                                        Json{{"role", "user"}, {"content", "Hi"}}})}},
         400, "bad_request", marker},
        {"missing document", "docs", turnWith(Json::array({fileBlock("document", "files/missing.txt")})), 404,
         "file_not_found", "file not found: files/missing.txt"},
        {"climbing reference", "docs", turnWith(Json::array({fileBlock("document", "../notes.txt")})), 400,
         "bad_request", "invalid file reference: ../notes.txt"},
        {"image file as document", "docs", turnWith(Json::array({fileBlock("document", "files/pic.png")})), 400,
         "bad_request", "document blocks support text files only (txt/md/csv/json): files/pic.png (image/png)"},
        {"document too large", "docs", turnWith(Json::array({fileBlock("document", "big.txt")})), 400, "bad_request",
         "document is too large (max 256KB): big.txt"},
        {"document not UTF-8", "docs", turnWith(Json::array({fileBlock("document", "bad.txt")})), 400, "bad_request",
         "not UTF-8 text: bad.txt"},
        {"image without a vision projector", "docs", turnWith(Json::array({fileBlock("image", "pic.png")})), 400,
         "bad_request", "this Nuvik does not accept image input (the model has no vision encoder: files.mmproj)"},
        {"image with multimodal off", "closed", turnWith(Json::array({fileBlock("image", "pic.png")})), 400,
         "bad_request", "image input is disabled for this Nuvik (multimodal: false)"},
        {"image outside a user message", "eyes", turnWith(Json::array({fileBlock("image", "pic.png")}), "assistant"),
         400, "bad_request", "image blocks are allowed only in user messages"},
        {"more images than the limit", "eyes",
         turnWith(Json::array({fileBlock("image", "pic.png"), fileBlock("image", "files/pic2.png")})), 400,
         "bad_request", "too many images in one request (max 1)"},
        {"images switched off by a zero limit", "zero", turnWith(Json::array({fileBlock("image", "pic.png")})), 400,
         "bad_request", "too many images in one request (max 0)"},
        {"image of another type", "eyes", turnWith(Json::array({fileBlock("image", "files/pic.webp")})), 400,
         "bad_request", "image blocks support PNG and JPEG only: files/pic.webp (image/webp)"},
        {"missing image", "eyes", turnWith(Json::array({fileBlock("image", "files/none.png")})), 404, "file_not_found",
         "file not found: files/none.png"},
    };
    for (const BlockRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = postMessages(port(), c.nuvikId, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const Json error = errorOf(reply);
        EXPECT_EQ(error["code"], c.code) << reply.body;
        EXPECT_EQ(error["message"], c.message) << reply.body;
    }
}

TEST_F(ChatContentBlocks, MarkerTextWithoutItsEndPasses) {
    // The closing bracket is missing, so the text only begins like the marker. The rule must look
    // for the whole marker, or ordinary text would be refused.
    HttpReply reply = postMessages(port(), "docs", turnWith(Json::array({textBlock("<__media__ almost")})));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(ChatContentBlocks, AcceptedImageReachesTheEngineLoad) {
    // The image passed every block rule; the engine then fails on the missing projector file.
    HttpReply reply = postMessages(port(), "eyes", turnWith(Json::array({textBlock("What is this?"), fileBlock("image", "pic.png")})));
    // A broken content-block rule gives 400 or 404 in the cases above, so 500 shows that the
    // request got past them.
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(errorOf(reply)["code"], "internal_error");
    // The message names the projector setting, which ties the failure to the absent file and not
    // to the undecodable picture.
    EXPECT_NE(errorOf(reply)["message"].get<std::string>().find("files.mmproj"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace ostrel::test::chat
