/*
 * Runs runApiHandler over in-memory streams, once with a callable that throws before any reply and
 * once with one that throws after beginChunked. The first reply is compared byte for byte with
 * what sendJsonError writes through a second connection object. The second call has to let the
 * HttpError out to the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/api/ApiHandlerCall.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/MemoryStreams.h"

namespace ostrel {
namespace {

// A handler's HttpError becomes the "/v1/" JSON error body; one thrown after the reply began
// is passed on to the connection loop.
TEST(ApiHandlerCall, AnHttpErrorIsAnsweredAsTheJsonError) {
    MemoryInputStream in("");
    MemoryOutputStream out;
    HttpRequestHandler connection(WebAppSettings{}, nullptr, &in, &out);
    Response response;
    runApiHandler(connection, response, [] { throw HttpError(409, "nuvik_inferring", "Inference in progress"); });
    MemoryOutputStream expected;
    HttpRequestHandler reference(WebAppSettings{}, nullptr, &in, &expected);
    Response plain;
    sendJsonError(reference, plain, 409, "nuvik_inferring", "Inference in progress");
    EXPECT_EQ(out.bytes, expected.bytes);
    // The reference alone would also match if both sides wrote the same wrong body, so the JSON
    // text itself is pinned too.
    EXPECT_NE(out.bytes.find(R"({"error":{"code":"nuvik_inferring","httpStatus":409,"message":"Inference in progress"}})"),
              std::string::npos);

    MemoryOutputStream streamed;
    HttpRequestHandler begun(WebAppSettings{}, nullptr, &in, &streamed);
    Response head;
    EXPECT_THROW(runApiHandler(begun, head,
                               [&] {
                                   beginChunked(begun, head);
                                   throw HttpError(500, "internal_error", "late");
                               }),
                 HttpError);
}

}  // namespace
}  // namespace ostrel
