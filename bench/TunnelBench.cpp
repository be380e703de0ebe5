// The reverse tunnel against the direct road, in one run with interleaved rounds.
//
//   tunnel_bench [--rounds N] [--tokens N] [--mib N]
//
// Chat: ostrelsrv runs in a temporary folder with one instance of the random test model and
// logs in to a fake tunnel server on loopback (real TLS, a test CA). Each round streams the
// same turn (context cleared first) once on the local port and once through a data channel
// of the tunnel, in alternating order; figures are tokens per second after the first delta
// and the time from sending to the first "message.delta", on a data channel already open and
// with the channel's opening (control line, TLS handshake, local connect) counted.
// Relay: a tunnel client in this process relays one connection to a local peer that reads
// N MiB and answers with N MiB; the same exchange over a direct loopback connection is the
// peer. Figures are MiB per second over both directions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/CloudTestSupport.h"
#include "server/ChatTestSupport.h"

namespace {

using namespace ostrel::test;
using namespace ostrel::test::chat;
using Clock = std::chrono::steady_clock;

struct Settings {
    int rounds = 7;
    int tokens = 128;
    int mib = 64;
};

Settings parseSettings(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value < 1) {
            std::fprintf(stderr, "tunnel_bench: %s needs a positive number\n", arg.c_str());
            std::exit(2);
        }
        if (arg == "--rounds") s.rounds = value;
        else if (arg == "--tokens") s.tokens = value;
        else if (arg == "--mib") s.mib = value;
        else {
            std::fprintf(stderr, "usage: tunnel_bench [--rounds N] [--tokens N] [--mib N]\n");
            std::exit(2);
        }
    }
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Turn {
    double firstDeltaMs = 0;
    double tokensPerSecond = 0;
    size_t deltas = 0;
};

// Times a streamed turn read by `readUntil` after `send` went out.
template <typename Send, typename ReadUntil, typename Received>
Turn timeTurn(Send send, ReadUntil readUntil, Received received) {
    const auto start = Clock::now();
    if (!send()) throw std::runtime_error("send failed");
    if (!readUntil("event: message.delta")) throw std::runtime_error("no delta");
    const auto first = Clock::now();
    if (!readUntil("event: message.completed")) throw std::runtime_error("no completion");
    const auto done = Clock::now();
    Turn turn;
    turn.deltas = countOf(received(), "event: message.delta");
    turn.firstDeltaMs = msSince(start, first);
    turn.tokensPerSecond = turn.deltas > 1 ? (turn.deltas - 1) * 1000.0 / msSince(first, done) : 0;
    return turn;
}

void chatRounds(const Settings& s) {
    EnvOverride trust("SSL_CERT_FILE", testCa().caFile.string());
    FakeTunnel tunnel;
    ChatServer server(std::vector<std::string>{});
    server.addModel("random", "qwen3-random.gguf");
    server.addInstance("bench", "random", {{"n_predict", s.tokens}, {"n_ctx", 2048}, {"n_gpu_layers", 0}});
    writeFile(server.dir() / "work/.runtime.properties",
              "APP_ID = tunnel-bench\nOSTREL_EXPORT = true\nOSTREL_ID = box-1\nOSTREL_TOKEN = tok\nRTS_HOST = " +
                  tunnel.hostSetting() + "\n");
    if (!server.start() || !tunnel.waitForLogins(1, std::chrono::seconds(60)))
        throw std::runtime_error("the server did not start or log in");
    const int port = server.port();
    const std::string body =
        Json{{"conversationId", "bench"},
             {"messages", Json::array({Json{{"role", "user"}, {"content", "Tell me a long story about rivers."}}})},
             {"options", {{"stream", true}, {"nuvik_reset", true}}}}
            .dump();
    const std::string request = postRequestText(port, messagesPath("bench"), body);

    auto direct = [&] {
        StreamClient client;
        if (!client.connect(port)) throw std::runtime_error("connect failed");
        Turn t = timeTurn([&] { return client.send(request); }, [&](const char* text) { return client.waitFor(text, 120s); },
                          [&] { return client.received(); });
        client.readToEnd();
        return t;
    };
    uint64_t rid = 0;
    auto openChannel = [&] {
        tunnel.sendControl("NEW_DATA_CONNECTION request_id=" + std::to_string(++rid) + "\n");
        return tunnel.acceptData();
    };
    // `withOpen`: the clock starts with the request for the channel, else on an open channel.
    auto tunnelled = [&](bool withOpen) {
        std::unique_ptr<TunnelData> data = withOpen ? nullptr : openChannel();
        Turn t = timeTurn(
            [&] {
                if (withOpen) data = openChannel();
                return data && data->send(request);
            },
            [&](const char* text) { return data->readUntil(text, 120s); }, [&] { return data->received(); });
        data->readToEnd();
        return t;
    };

    direct();  // loads the model
    std::vector<double> directTps, tunnelTps, directFirst, tunnelFirst, openFirst;
    size_t deltas = 0;
    for (int round = 0; round < s.rounds; ++round) {
        Turn a, b, c;
        if (round % 2 == 0) {
            a = direct();
            b = tunnelled(false);
            c = tunnelled(true);
        } else {
            c = tunnelled(true);
            b = tunnelled(false);
            a = direct();
        }
        openFirst.push_back(c.firstDeltaMs);
        if (a.deltas != b.deltas) std::fprintf(stderr, "note: %zu deltas direct, %zu through the tunnel\n", a.deltas, b.deltas);
        deltas = a.deltas;
        directTps.push_back(a.tokensPerSecond);
        tunnelTps.push_back(b.tokensPerSecond);
        directFirst.push_back(a.firstDeltaMs);
        tunnelFirst.push_back(b.firstDeltaMs);
    }
    const double tpsRatio = median(tunnelTps) / median(directTps);
    std::printf("chat stream, %d rounds, %zu deltas a turn\n", s.rounds, deltas);
    std::printf("  tokens/s      direct %8.1f   tunnel %8.1f   ratio %.3f (target >= 0.97)\n", median(directTps),
                median(tunnelTps), tpsRatio);
    std::printf("  first delta   direct %8.2f ms tunnel %8.2f ms added %.2f ms (target < 2 ms)\n", median(directFirst),
                median(tunnelFirst), median(tunnelFirst) - median(directFirst));
    std::printf("  with the channel's opening (TLS handshake) %.2f ms, added %.2f ms\n", median(openFirst),
                median(openFirst) - median(directFirst));
}

void relayRounds(const Settings& s) {
    const size_t size = static_cast<size_t>(s.mib) << 20;
    const std::string upload(size, 'u');
    const std::string answer(size, 'd');
    LocalPeer peer([&](int fd) {
        std::string got;
        got.reserve(size);
        if (LocalPeer::readExactly(fd, got, size)) LocalPeer::sendAll(fd, answer);
    });
    FakeTunnel tunnel;
    TunnelSetup setup(tunnel, peer.port());
    TunnelLog quiet(0);
    RunningClient client(setup.config);
    if (!tunnel.waitForLogins(1)) throw std::runtime_error("the tunnel client did not log in");

    auto direct = [&] {
        StreamClient c;
        if (!c.connect(peer.port())) throw std::runtime_error("connect failed");
        const auto start = Clock::now();
        c.send(upload);
        c.readToEnd();
        if (c.received().size() != size) throw std::runtime_error("direct copy short");
        return 2.0 * s.mib * 1000.0 / msSince(start, Clock::now());
    };
    uint64_t rid = 0;
    auto tunnelled = [&] {
        const auto start = Clock::now();
        tunnel.sendControl("NEW_DATA_CONNECTION request_id=" + std::to_string(++rid) + "\n");
        std::unique_ptr<TunnelData> data = tunnel.acceptData();
        if (!data || !data->send(upload) || !data->readBytes(size)) throw std::runtime_error("relay short");
        return 2.0 * s.mib * 1000.0 / msSince(start, Clock::now());
    };
    std::vector<double> a, b;
    for (int round = 0; round < std::max(3, s.rounds / 2); ++round) {
        if (round % 2 == 0) {
            a.push_back(direct());
            b.push_back(tunnelled());
        } else {
            b.push_back(tunnelled());
            a.push_back(direct());
        }
    }
    std::printf("relay, %d MiB each way, %zu rounds\n", s.mib, a.size());
    std::printf("  MiB/s         direct %8.1f   tunnel %8.1f   ratio %.3f (target >= 0.8)\n", median(a), median(b),
                median(b) / median(a));
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parseSettings(argc, argv);
    try {
        chatRounds(s);
        relayRounds(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
