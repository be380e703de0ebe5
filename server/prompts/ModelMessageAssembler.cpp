#include "server/prompts/ModelMessageAssembler.h"

#include <ctime>
#include <utility>

#include "server/foundation/Helpers.h"

namespace ostrel {

int64_t assemblyClockMs() {
    return static_cast<int64_t>(std::time(nullptr)) * 1000;
}

ModelMessageAssembler::~ModelMessageAssembler() = default;

void ModelMessageAssembler::primeFromRawPrompt(const std::string&) {}

bool pullPiece(const PieceSource& nextPiece, AssemblingSnapshot& snapshot) {
    snapshot.lastPiece.clear();
    const bool more = nextPiece(snapshot.lastPiece);
    if (!more) snapshot.lastPiece.clear();
    snapshot.delta.clear();
    snapshot.updatedAtMs = assemblyClockMs();
    ++snapshot.tokens;
    return more;
}

void closeFrame(std::vector<ModelMessage>& frames, const AssemblingSnapshot& snapshot,
                std::string_view channel, std::string_view metaType, std::string content) {
    ModelMessage& frame = frames.emplace_back();
    frame.role = snapshot.role;
    frame.channel = channel;
    frame.metaType = metaType;
    frame.contentType = "text/plain";
    frame.content = std::move(content);
    frame.startedAtMs = snapshot.startedAtMs;
    frame.updatedAtMs = snapshot.updatedAtMs;
    frame.tokens = static_cast<int32_t>(snapshot.tokens);
}

void closeMessageFrame(std::vector<ModelMessage>& frames, AssemblingSnapshot& snapshot, std::string& message) {
    if (message.empty()) return;
    snapshot.metaType = "message";
    closeFrame(frames, snapshot, "message", "message", std::move(message));
    message.clear();
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the well-formed part of `bytes` to `out` (ill-formed subsequences as U+FFFD)
// and returns the offset of a trailing incomplete sequence, or bytes.size() when none.
size_t releaseWellFormed(std::string_view bytes, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t copied = 0;
    size_t i = 0;
    auto replace = [&](size_t from, size_t to) {
        out.append(bytes.data() + copied, from - copied);
        out.append(kReplacement);
        copied = to;
    };
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8LeadRule rule = utf8LeadRule(s[i]);
        if (rule.length == 0) {
            replace(i, i + 1);
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < rule.length && i + k < n; ++k) {
            const unsigned char b = s[i + k];
            const bool ok = k == 1 ? (b >= rule.low && b <= rule.high) : (b & 0xC0) == 0x80;
            if (!ok) break;
        }
        if (k == rule.length) {
            i += k;
        } else if (i + k == n) {
            break;  // incomplete, and later bytes can still complete it
        } else {
            replace(i, i + k);  // the maximal ill-formed subpart becomes one U+FFFD
            i += k;
        }
    }
    out.append(bytes.data() + copied, i - copied);
    return i;
}

}  // namespace

void appendUtf8Delta(std::string& pending, std::string_view text, std::string& delta) {
    if (pending.empty()) {
        const size_t held = releaseWellFormed(text, delta);
        if (held < text.size()) pending.assign(text.substr(held));
        return;
    }
    pending.append(text);
    const size_t held = releaseWellFormed(pending, delta);
    pending.erase(0, held);
}

}  // namespace ostrel
