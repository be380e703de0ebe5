// The buffered socket reader over a real socket pair: lines, bodies and what follows them in
// one receive, and the time limit of a request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/PosixSocket.h"
#include "server/net/IOException.h"
#include "server/net/SocketStreams.h"

namespace ostrel {
namespace {

// One end of the pair is wrapped in the SocketInputStream under test, the other stays a plain
// descriptor that the tests write to and TearDown closes. Both are used from one thread, so what a
// test sends must fit the socket's buffers before the first read, or write would block.
class SocketReader : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writer_ = fds[1];
        input_ = std::make_unique<SocketInputStream>(std::make_shared<SocketHandle>(fds[0]));
    }
    void TearDown() override {
        if (writer_ >= 0) ::close(writer_);
    }
    void send(const std::string& bytes) { ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    std::string readExactly(size_t size, size_t step) {
        std::string out;
        std::string buffer(step, '\0');
        while (out.size() < size) {
            // The request is capped at what is still missing, so the bytes after the body stay for
            // the next readLine.
            int n = input_->read(buffer.data(), std::min(step, size - out.size()));
            if (n <= 0) break;
            out.append(buffer.data(), static_cast<size_t>(n));
        }
        return out;
    }

    int writer_ = -1;
    std::unique_ptr<SocketInputStream> input_;
};

TEST_F(SocketReader, WhatFollowsALineStaysForTheNextRead) {
    // More than three internal buffers long, so the body can't be served from one buffer; the
    // letters set every 97 bytes make lost or shifted data visible.
    std::string body(3 * SocketInputStream::kBufferBytes + 123, 'b');
    for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
    // One step reads in small pieces, the other asks for twice the buffer size at a time.
    for (size_t step : {size_t{7}, SocketInputStream::kBufferBytes * 2}) {
        send("POST / HTTP/1.1\r\nA: 1\n\r\n" + body + "GET /next HTTP/1.1\r\n");
        std::string line;
        ASSERT_EQ(input_->readLine(line), 15);
        EXPECT_EQ(line, "POST / HTTP/1.1");
        line.clear();
        EXPECT_EQ(input_->readLine(line), 4);
        EXPECT_EQ(line, "A: 1");
        line.clear();
        // 0 is the blank line that ends the head, not the end of the stream, which is -1.
        EXPECT_EQ(input_->readLine(line), 0);
        EXPECT_TRUE(input_->hasBufferedData());
        EXPECT_EQ(readExactly(body.size(), step), body) << step;
        line.clear();
        EXPECT_EQ(input_->readLine(line), 18);
        EXPECT_EQ(line, "GET /next HTTP/1.1");
        EXPECT_FALSE(input_->hasBufferedData());
    }
    // A line longer than the limit; end of stream after a partial line.
    send(std::string(100, 'x') + "\n");
    std::string line;
    EXPECT_EQ(input_->readLine(line, 50), InputStream::kLineTooLong);
}

TEST_F(SocketReader, PartialLineAtEndOfStream) {
    send("tail");
    ::close(writer_);
    writer_ = -1;
    std::string line;
    // Bytes without a line feed still count as a line once the stream ends; only the next call
    // reports -1.
    EXPECT_EQ(input_->readLine(line), 4);
    EXPECT_EQ(line, "tail");
    EXPECT_EQ(input_->readLine(line), -1);
    char c;
    EXPECT_EQ(input_->read(&c, 1), -1);
}

TEST_F(SocketReader, ReadsFailOnceTheTimeLimitHasPassed) {
    input_->setReadTimeLimit(300);
    send("GET / HTT");
    std::string line;
    try {
        input_->readLine(line);
        FAIL() << "the line was read: " << line;
    } catch (const IOException& e) {
        EXPECT_TRUE(platform::isTimeoutError(e.code)) << e.code;
    }
    // Without a limit the rest of the line is read as usual.
    input_->setReadTimeLimit(0);
    send("P/1.1\n");
    line.clear();
    // Compares only the tail, because the test leaves open whether the part read before the
    // time-out comes back.
    EXPECT_GT(input_->readLine(line), 0);
    EXPECT_EQ(line.substr(line.size() - 5), "P/1.1");
}

}  // namespace
}  // namespace ostrel
