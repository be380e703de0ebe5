// The files route's own body limit, checked by the request reader before any body byte is
// read, and the store error mapping.
#include <gtest/gtest.h>

#include "server/api/InstanceFilesHandler.h"
#include "server/app/Router.h"
#include "server/foundation/Json.h"
#include "server/foundation/ServerSettings.h"
#include "server/net/HttpExceptions.h"
#include "server/net/HttpRequestParser.h"
#include "server/net/MemoryStreams.h"
#include "support/TestEnv.h"

namespace ostrel::test {
namespace {

// Checks which uploads the files route refuses on their declared length alone, and how file store
// failures become JSON error replies. The fixture turns OSTREL_EXPORT on before each test and puts
// the complete earlier settings back afterwards, since the limit applies only while that switch is
// on and the settings outlive a single test. The length check is called directly with a bare
// request head, then once through parseRequestFrom to show that the body stays unread. The error
// mapping needs no settings and writes its replies to memory streams.
class FilesBodyLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settingsSnapshot();
        updateSettings([](ServerSettings& s) { s.OSTREL_EXPORT = true; });
    }
    void TearDown() override {
        updateSettings([this](ServerSettings& s) { s = saved_; });
    }
    static Request head(const std::string& method, const std::string& path) {
        Request request;
        request.method = method;
        request.path = path;
        return request;
    }
    ServerSettings saved_;
};

TEST_F(FilesBodyLimitTest, OnlyTheFilesRouteRefusesMoreThan50MB) {
    EXPECT_NO_THROW(checkRouteBodyLength(head("POST", "/v1/nuvik/x/files"), kMaxUploadBytes));
    try {
        // The limit is inclusive: exactly kMaxUploadBytes passed above, and a single byte more is
        // refused.
        checkRouteBodyLength(head("POST", "/v1/nuvik/x/files"), kMaxUploadBytes + 1);
        ADD_FAILURE() << "not refused";
    } catch (const HttpRequestRejected& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.contentType, "application/json");
        EXPECT_STREQ(e.what(), R"j({"error":{"code":"bad_request","httpStatus":400,"message":"file too large (max 50MB)"}})j");
    }
    EXPECT_THROW(checkRouteBodyLength(head("PUT", "/v1/nuvik/x/files/a.png"), kMaxUploadBytes + 1), HttpRequestRejected);
    // Other routes keep the reader's general limit.
    EXPECT_NO_THROW(checkRouteBodyLength(head("POST", "/v1/nuvik/x/messages"), 60u << 20));
    // Two segments stand between the version prefix and "files", so this is not the files route.
    // 60u << 20 is 62,914,560 bytes, which the files route itself would refuse.
    EXPECT_NO_THROW(checkRouteBodyLength(head("POST", "/v1/nuvik/a/b/files"), 60u << 20));
    // While the service is off, "/v1/" answers 503 whatever the body.
    updateSettings([](ServerSettings& s) { s.OSTREL_EXPORT = false; });
    EXPECT_NO_THROW(checkRouteBodyLength(head("POST", "/v1/nuvik/x/files"), 60u << 20));
}

TEST_F(FilesBodyLimitTest, TheReaderRefusesBeforeReadingTheBody) {
    const std::string wire = "POST /v1/nuvik/x/files HTTP/1.1\r\nContent-Type: image/png\r\nContent-Length: " +
                             std::to_string(kMaxUploadBytes + 1) + "\r\n\r\n" + std::string(1000, 'b');
    MemoryInputStream input(wire);
    RequestLimits limits;
    limits.checkBodyLength = checkRouteBodyLength;
    Request request;
    EXPECT_THROW(parseRequestFrom(input, "127.0.0.1", limits, request), HttpRequestRejected);
    // The head declares a body over the limit but only 1000 bytes of it are on the wire. All 1000
    // are still in the stream, so the refusal came after the head and before the first body byte.
    EXPECT_EQ(input.remaining(), 1000u);
}

TEST(FileStoreErrors, KindsMapToStatusAndCode) {
    struct Case {
        int32_t kind;
        int status;
        const char* code;
    } cases[] = {
        {FileStoreException::kInvalidName, 400, "bad_request"},
        {FileStoreException::kNotFound, 404, "file_not_found"},
        {FileStoreException::kIoFailure, 500, "internal_error"},
    };
    for (const Case& c : cases) {
        MemoryInputStream in("");
        MemoryOutputStream out;
        HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
        Response response;
        sendFileStoreError(connection, response, FileStoreException(c.kind, "invalid file name: a\xFF"));
        HttpReply reply = parseReply(out.bytes);
        EXPECT_EQ(reply.status, c.status);
        nlohmann::json body = nlohmann::json::parse(reply.body);
        EXPECT_EQ(body["error"]["code"], c.code);
        // A lone FF byte is not UTF-8 and cannot stand in a JSON string. It arrives as U+FFFD, the
        // bytes EF BF BD, so a file name with bad bytes still gives a reply that parses.
        EXPECT_EQ(body["error"]["message"], "invalid file name: a\xEF\xBF\xBD");
    }
}

}  // namespace
}  // namespace ostrel::test
