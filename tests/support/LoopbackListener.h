// A listening TCP socket on 127.0.0.1 that never accepts: connections complete in its backlog
// and nothing reads them. Tests use it as a port that is taken, or a peer that never answers.
#pragma once

namespace ostrel::test {

class LoopbackListener {
public:
    // Listens on `port` (0: a free port the system picks); throws std::runtime_error when the
    // port cannot be bound. The socket is closed by the destructor.
    explicit LoopbackListener(int port = 0, int backlog = 8);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace ostrel::test
