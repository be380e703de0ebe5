/*
 * Runs single file downloads against a local HTTPS server that can misbehave on demand. Each test
 * sets up a reply, calls downloadModelFile, and then compares the file on disk, the error text and
 * the progress published in the shared table of downloads. Covered are fresh and resumed
 * transfers, headers cut at awkward places, refused replies, bodies that are short or wrong, and a
 * stop request in mid transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "server/models/DownloadState.h"
#include "server/models/DownloadTransfers.h"
#include "server/outbound/HttpsClient.h"
#include "support/FakeCloud.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

using test::FakeCloud;
using test::FakeReply;
using test::FileMode;
namespace fs = std::filesystem;

// Steps through the alphabet by 7, so neighbouring bytes differ and the pattern repeats after 26.
// A piece written at the wrong offset shows: byte 0 is 'a', while byte 1000 is 'g' (7000 % 26 =
// 6).
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

// The table of downloads is shared by the whole process, so m1 is erased before and after each
// test. Members are built in the order written, and file_ needs dir_ before it.
class ModelFileDownload : public ::testing::Test {
protected:
    void SetUp() override { modelDownloads().erase("m1"); }
    void TearDown() override { SetUp(); }

    // A record for m1 whose progress fields start at -1, so that untouched ones show.
    void addRecord() {
        DownloadState state;
        state.modelId = "m1";
        state.status = JobStatus::Downloading;
        state.progressPercent = -1;
        state.speedBytesPerSec = -1;
        modelDownloads().put("m1", state);
    }
    // Returns a copy, so a test can inspect one state while the transfer goes on changing the
    // table.
    DownloadState record() {
        return modelDownloads().at("m1");
    }
    // Turns the outcome into text: empty for success, otherwise the exception's message. The start
    // offset comes before the file size here, the other way round than in downloadModelFile.
    std::string download(const std::string& path, int64_t startOffset, int64_t fileSize = 0, int64_t bytesBefore = 0,
                         int64_t totalBytes = 0) {
        try {
            downloadModelFile(cloud_.url(path), "", file_.string(), "m1", fileSize, startOffset, bytesBefore, totalBytes);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    FakeCloud cloud_;
    // Names the test CA as the trusted certificate file for the time of the test, so that the TLS
    // connection to the local server can be verified.
    test::EnvOverride trust_{"SSL_CERT_FILE", test::testCa().caFile.string()};
    test::TempDir dir_;
    fs::path file_ = dir_ / "models/m1/m.gguf";
};

// With 100,000 bytes counted before this file and 200,000 in it, the record ends at 300,000. That
// is 75 % of 400,000 and 37.5 % of 800,000; with neither total known the percentage keeps its
// initial -1.
TEST_F(ModelFileDownload, WritesTheBodyOnlyAndPublishesProgress) {
    const std::string bytes = patterned(200000);
    cloud_.serveFile("/files/m.gguf", bytes);
    struct Case {
        int64_t fileSize;
        int64_t totalBytes;
        double percent;
    };
    // Measured against totalBytes, else fileSize, else not at all.
    for (Case c : {Case{0, 0, -1}, Case{400000, 0, 75}, Case{400000, 800000, 37.5}}) {
        addRecord();
        EXPECT_EQ(download("/files/m.gguf", 0, c.fileSize, 100000, c.totalBytes), "");
        EXPECT_EQ(test::readFile(file_), bytes);
        DownloadState state = record();
        EXPECT_EQ(state.bytesDownloaded, 300000);
        EXPECT_DOUBLE_EQ(state.progressPercent, c.percent) << c.fileSize << " " << c.totalBytes;
        // A speed need not have been measured in so short a transfer, so the untouched -1 is
        // accepted too.
        EXPECT_GE(state.speedBytesPerSec, -1);
    }
    // A download from offset 0 sends no Range header.
    EXPECT_EQ(cloud_.requests().back().raw, "GET /files/m.gguf HTTP/1.0\r\nHost: localhost\r\n\r\n");

    // Without a record nothing is published and the file still arrives.
    modelDownloads().erase("m1");
    fs::remove(file_);
    EXPECT_EQ(download("/files/m.gguf", 0), "");
    EXPECT_EQ(test::readFile(file_), bytes);
    EXPECT_FALSE(modelDownloads().find("m1").has_value());
}

// A part of 1000 bytes is on disk and 5000 are wanted. On 206 the missing 4000 are appended; on
// 200 the server sends everything, so file and count start again. Both end at 10 + 5000 = 5010
// bytes; appending the full reply would give 6010.
TEST_F(ModelFileDownload, ResumeAppendsOn206RestartsOn200AndKeepsThePartOn416) {
    const std::string bytes = patterned(5000);
    cloud_.serveFile("/files/m.gguf", bytes);
    struct Case {
        FileMode mode;
        const char* error;        // empty: success
        bool partKept;            // the partial file is untouched
        int64_t bytesDownloaded;  // bytesBefore 10 + the file's bytes
    };
    for (Case c : {Case{FileMode::Normal, "", false, 5010}, Case{FileMode::IgnoreRange, "", false, 5010},
                   Case{FileMode::RangeNotSatisfiable, "download failed: HTTP status 416", true, -1}}) {
        cloud_.setFileMode("/files/m.gguf", c.mode);
        // Written again in each round, because a successful round leaves the complete file behind.
        test::writeFile(file_, bytes.substr(0, 1000));
        addRecord();
        const std::string error = download("/files/m.gguf", 1000, 5000, 10, 0);
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << error;
        // An empty expected text is a prefix of any error, so the line above would pass for an
        // unexpected failure in the success rows. This check closes that gap.
        EXPECT_EQ(error.empty(), std::string(c.error).empty()) << error;
        EXPECT_EQ(test::readFile(file_), c.partKept ? bytes.substr(0, 1000) : bytes);
        EXPECT_EQ(cloud_.requests().back().raw,
                  "GET /files/m.gguf HTTP/1.0\r\nHost: localhost\r\nRange: bytes=1000-\r\n\r\n");
        // The -1 of the refused row means that its count is not checked.
        if (c.bytesDownloaded >= 0) {
            EXPECT_EQ(record().bytesDownloaded, c.bytesDownloaded);
        }
    }
}

// The blank line that ends the header may arrive whole, split between two reads, or together with
// the first body bytes. In each case the file must hold the body and nothing of the header.
TEST_F(ModelFileDownload, HeaderEndAnywhereInTheReads) {
    const std::string body = patterned(3000);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
    // Each case is how the reply is cut into TLS records, that is into the client's reads.
    const std::vector<std::vector<std::string>> cuts = {
        {head, body},                                           // the header ends with a read
        {head.substr(0, head.size() - 1), "\n" + body},        // three bytes of "\r\n\r\n", then one
        {head.substr(0, head.size() - 2), "\r\n", body.substr(0, 10), body.substr(10)},
        {head + body.substr(0, 5), body.substr(5)},
    };
    for (size_t i = 0; i < cuts.size(); ++i) {
        // The index is copied into the handler, while the replies are taken by reference from the
        // table, which lives until the test ends.
        cloud_.on("/cut", [&, i](const test::FakeRequest&) {
            FakeReply reply;
            reply.pieces = cuts[i];
            return reply;
        });
        // Offset 0 replaces the file of the previous round, so the comparison cannot be met by
        // leftovers added together.
        EXPECT_EQ(download("/cut", 0), "") << i;
        EXPECT_EQ(test::readFile(file_), body) << i;
    }
}

// The status and the complete header are judged before the file is opened for writing, so existing
// content survives both a fresh start, which would empty it, and a resume at offset 4, the length
// of the part.
TEST_F(ModelFileDownload, RefusedRepliesNeverReachTheFile) {
    test::writeFile(file_, "kept");
    cloud_.on("/missing", [](const test::FakeRequest&) { return FakeReply::http(404, "<html>not found</html>"); });
    cloud_.on("/headless", [](const test::FakeRequest&) {
        FakeReply reply;
        // Ends after the last header field without the blank line, so the reply never gets as far
        // as a body.
        reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"};
        return reply;
    });
    EXPECT_EQ(download("/missing", 0), "download failed: HTTP status 404 (HTTP/1.1 404 Not Found)");
    EXPECT_EQ(download("/headless", 0), "download failed: the reply ended inside its header");
    EXPECT_EQ(test::readFile(file_), "kept");
    EXPECT_EQ(download("/missing", 4), "download failed: HTTP status 404 (HTTP/1.1 404 Not Found)");
    EXPECT_EQ(test::readFile(file_), "kept");
}

// A connection closed after 2000 of 4000 bytes, or a body with other content, still returns
// without an error. Whoever calls the download must check size and content before using the file.
TEST_F(ModelFileDownload, ShortOrWrongBodiesAreLeftToTheCallersChecks) {
    const std::string bytes = patterned(4000);
    cloud_.serveFile("/files/m.gguf", bytes, FileMode::CloseEarly);
    EXPECT_EQ(download("/files/m.gguf", 0), "");
    EXPECT_EQ(test::readFile(file_), bytes.substr(0, 2000));
    cloud_.setFileMode("/files/m.gguf", FileMode::WrongBytes);
    EXPECT_EQ(download("/files/m.gguf", 0), "");
    EXPECT_EQ(test::readFile(file_).size(), bytes.size());
    EXPECT_NE(test::readFile(file_), bytes);
}

TEST_F(ModelFileDownload, StopRequestEndsAfterTheCurrentReadAsCancelled) {
    const std::string bytes = patterned(8000);
    cloud_.serveFile("/files/m.gguf", bytes, FileMode::Stall);
    addRecord();
    // The transfer runs on a second thread because the server holds it halfway while this thread
    // sets the stop flag.
    auto result = std::async(std::launch::async, [&] {
        try {
            downloadModelFile(cloud_.url("/files/m.gguf"), "", file_.string(), "m1", 8000, 0, 0, 0);
            return std::string("finished");
        } catch (const TransferCancelled&) {
            return std::string("cancelled");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // From here on the server has sent its first half and is waiting, which gives the test a fixed
    // point in the transfer.
    ASSERT_TRUE(cloud_.waitForStall());
    // The first half has been written and published before the stop is asked for.
    for (int i = 0; i < 2000 && record().bytesDownloaded < 4000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(record().bytesDownloaded, 4000);
    // Set before the server is released, so the flag is already there when the client handles its
    // next read.
    modelDownloads().update("m1", [](DownloadState& state) { state.stopRequested = true; });
    cloud_.releaseStall();
    EXPECT_EQ(result.get(), "cancelled");
    // What a read delivered is still written and published before the flag is obeyed. The second
    // half arrives after the release, so all 8000 bytes are on disk although the transfer ends as
    // cancelled.
    EXPECT_EQ(test::readFile(file_), bytes);
    EXPECT_EQ(record().bytesDownloaded, 8000);
}

}  // namespace
}  // namespace ostrel
