/*
 * Keeps a capped list of events in memory, newest first, and records them in a file with one JSON
 * object per line, oldest first. Construction loads the file and then opens it for appending; add
 * extends both, while remove and clear change the list first and then replace the whole file. The
 * mutex covers the list and the append descriptor, but event numbers come from an atomic counter
 * outside it. When the file cannot be written, the failure is logged and the list carries on.
 */
#include "server/foundation/EventManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "server/foundation/Clock.h"
#include "server/foundation/Files.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ProcessExit.h"
#include "server/foundation/Utf8.h"

namespace ostrel {

std::unique_ptr<EventManager> eventManager;

namespace {

// Reads the member as a string; a missing member gives `fallback`, another type fails.
bool stringMember(const Json& object, const char* key, const char* fallback, std::string& out) {
    auto it = object.find(key);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<Event> parseEventLine(std::string_view line) {
    Json j = parseJson(line, false, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Event e;
    // A missing member takes its default, but one of another type rejects the whole line. A
    // missing eventId becomes empty and is refused just below.
    if (!stringMember(j, "eventId", "", e.eventId) || !stringMember(j, "time", "", e.time) ||
        !stringMember(j, "level", "info", e.level) || !stringMember(j, "category", "system", e.category) ||
        !stringMember(j, "actor", "", e.actor) || !stringMember(j, "text", "", e.text) ||
        !stringMember(j, "detail", "", e.detail))
        return std::nullopt;
    if (e.eventId.empty()) return std::nullopt;
    return e;
}

// The number behind the first three characters (leading digits only).
std::optional<uint64_t> eventNumber(std::string_view id) {
    // "ev-00042" gives 42 and "ev-7x" gives 7; "ev-" and "ev-x" give nothing.
    if (id.size() <= 3 || !std::isdigit(static_cast<unsigned char>(id[3]))) return std::nullopt;
    uint64_t n = 0;
    for (size_t i = 3; i < id.size() && std::isdigit(static_cast<unsigned char>(id[i])); ++i) {
        uint64_t digit = static_cast<uint64_t>(id[i] - '0');
        // Tests before multiplying that n * 10 + digit still fits, since unsigned arithmetic would
        // wrap silently.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The views point into `text`, which must outlive them. "a\n\nb" gives "a", "" and "b"; a final
// line end adds no empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string eventLine(const Event& e) { return dumpCompact(eventToJson(e)) + "\n"; }

}  // namespace

Json eventToJson(const Event& e) {
    return Json{{"eventId", e.eventId}, {"time", e.time},   {"level", e.level},  {"category", e.category},
                {"actor", e.actor},     {"text", e.text},   {"detail", e.detail}};
}

// True when the file's last byte is not a line end (a write was cut short).
bool endsInsideLine(int fd) {
    struct stat info {};
    // An empty file has no line to finish, so it counts as ended.
    if (::fstat(fd, &info) != 0 || info.st_size == 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

std::string formatEventId(uint64_t number) {
    char buf[32];
    // Five digits are a minimum width: 7 gives "ev-00007", 123456 gives "ev-123456".
    std::snprintf(buf, sizeof buf, "ev-%05llu", static_cast<unsigned long long>(number));
    return buf;
}

EventManager::EventManager(std::string path, uint64_t maxEvents) : path_(std::move(path)), maxEvents_(maxEvents) {
    MutexLock lock(mutex_);
    load();
    openAppend();
}

EventManager::~EventManager() {
    MutexLock lock(mutex_);
    closeAppend();
}

void EventManager::load() {
    std::optional<std::string> text;
    try {
        text = readFileIfExists(path_);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[EventManager] cannot read %s: %s", path_.c_str(), e.what());
        return;
    }
    if (!text) return;
    // A write cut short leaves a last line without its line end: the next append must not
    // continue it, and the torn line itself is no event.
    std::string_view whole(*text);
    if (!whole.empty() && whole.back() != '\n') {
        const size_t cut = whole.rfind('\n') + 1;  // 0 when the only line is torn
        // A last line that lacks only its line end still parses and is kept; openAppend then notes
        // the open line. For "A\nB" the cut is 2, so only "B" is tested. Dropping shortens the
        // view, not the file.
        if (!parseEventLine(whole.substr(cut))) {
            logLine(LogLevel::Warn, "[EventManager] %s: torn last line dropped (%zu bytes)", path_.c_str(), whole.size() - cut);
            whole = whole.substr(0, cut);
        }
    }
    std::deque<Event> parsed;
    for (std::string_view line : splitLines(whole)) {
        if (line.empty()) continue;
        if (auto e = parseEventLine(line)) {
            parsed.push_back(std::move(*e));
            // Dropping the oldest while reading keeps no more than maxEvents_ parsed events in
            // memory, however long the file is.
            if (parsed.size() > maxEvents_) parsed.pop_front();
        }
    }
    uint64_t highest = 0;
    // Walking backwards turns the file's order into newest first. The highest number is sought,
    // not the last, because concurrent calls of add can store 8 ahead of 7. The id must be read
    // before the event is moved away.
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        if (auto n = eventNumber(it->eventId); n && *n > highest) highest = *n;
        events_.push_back(std::move(*it));
    }
    lastId_.store(highest);
}

void EventManager::openAppend() {
    // Read access is needed because endsInsideLine reads the last byte through this descriptor.
    appendFd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    lineOpen_ = appendFd_ >= 0 && endsInsideLine(appendFd_);
    if (appendFd_ < 0)
        logLine(LogLevel::Error, "[EventManager] cannot open %s for appending (events stay in memory only): %s", path_.c_str(),
                std::strerror(errno));
}

void EventManager::closeAppend() {
    if (appendFd_ >= 0) ::close(appendFd_);
    // The -1 makes appendLine a no-op and a second close harmless.
    appendFd_ = -1;
}

void EventManager::appendLine(const std::string& line) {
    if (appendFd_ < 0) return;
    FileWriteScope writing;
    // The leading line end closes an unfinished line, so the new event starts on a line of its
    // own.
    const std::string text = lineOpen_ ? "\n" + line : line;
    lineOpen_ = false;
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop goes on with the rest; an interrupted call
    // is repeated.
    while (left > 0) {
        ssize_t w = ::write(appendFd_, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            logLine(LogLevel::Error, "[EventManager] failed to append to %s: %s", path_.c_str(),
                    w < 0 ? std::strerror(errno) : "nothing written");
            lineOpen_ = p != text.data();  // a line begun and not ended
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void EventManager::add(const std::string& level, const std::string& category, const std::string& actor,
                       const std::string& text, const std::string& detail) {
    // The atomic increment gives concurrent callers different numbers, though they may then enter
    // the list in another order.
    const uint64_t number = lastId_.fetch_add(1) + 1;
    Event e{formatEventId(number), nowIsoUtc(),     toValidUtf8(level), toValidUtf8(category),
            toValidUtf8(actor),    toValidUtf8(text), toValidUtf8(detail)};
    // The line must be built before the event is moved into the list; doing it ahead of the lock
    // also keeps the locked part short.
    const std::string line = eventLine(e);
    MutexLock lock(mutex_);
    events_.push_front(std::move(e));
    while (events_.size() > maxEvents_) events_.pop_back();
    // Only the list is capped; the file still gets the line, and load later keeps the newest ones.
    appendLine(line);
}

std::vector<Event> EventManager::list(uint64_t count) const {
    MutexLock lock(mutex_);
    // Zero means all. With 300 events, 50 gives the 50 newest and 500 gives all 300.
    size_t n = (count == 0 || count > events_.size()) ? events_.size() : static_cast<size_t>(count);
    return std::vector<Event>(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
}

// The result tells only whether the event was in the list. A failed rewrite still returns true,
// leaves the event out of the list and reports through fileError, which is otherwise untouched.
bool EventManager::remove(const std::string& eventId, std::string* fileError) {
    MutexLock lock(mutex_);
    auto it = events_.begin();
    while (it != events_.end() && it->eventId != eventId) ++it;
    if (it == events_.end()) return false;
    events_.erase(it);
    try {
        // Runs after the erase because textWithout may rebuild the file from the list. No text
        // means that the file does not hold the event and needs no rewrite.
        if (auto text = textWithout(eventId)) replaceFile(*text);
    } catch (const std::exception& e) {
        if (fileError) *fileError = e.what();
    }
    return true;
}

void EventManager::clear(std::string* fileError) {
    MutexLock lock(mutex_);
    // lastId_ is left alone, so after "ev-00012" the next event is "ev-00013" even in an emptied
    // list.
    events_.clear();
    try {
        replaceFile(std::string());
    } catch (const std::exception& e) {
        if (fileError) *fileError = e.what();
    }
}

// Edits the file's own text instead of writing out the list, so lines that are older than the list
// or do not parse survive. No value means nothing to drop; an empty string means a file left
// without lines.
std::optional<std::string> EventManager::textWithout(const std::string& eventId) {
    std::optional<std::string> current;
    try {
        current = readFileIfExists(path_);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[EventManager] cannot rewrite %s: %s", path_.c_str(), e.what());
        throw;
    }
    std::string out;
    if (!current) {
        // The file is gone: write what is kept, oldest first.
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) out += eventLine(*it);
        return out;
    }
    std::vector<std::string_view> lines = splitLines(*current);
    size_t drop = lines.size();
    // Searches from the end, so of several lines with this id only the newest goes, matching
    // remove, which erases the first hit of a newest-first list.
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].empty()) continue;
        auto e = parseEventLine(lines[i]);
        if (e && e->eventId == eventId) {
            drop = i;
            break;
        }
    }
    if (drop == lines.size()) return std::nullopt;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == drop) continue;
        out.append(lines[i]);
        // Every kept line gets a line end, including a last one that had none.
        out += '\n';
    }
    return out;
}

void EventManager::replaceFile(const std::string& text) {
    // A descriptor kept open could go on pointing at the replaced file, so it is closed before the
    // rewrite.
    closeAppend();
    std::optional<std::string> failure;
    try {
        writeFileAtomic(path_, text);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[EventManager] failed to rewrite %s: %s", path_.c_str(), e.what());
        failure = e.what();
    }
    // Reopening comes before the throw, so later events can still be appended after a failed
    // rewrite.
    openAppend();
    if (failure) throw std::runtime_error("failed to rewrite the event file: " + *failure);
}

}  // namespace ostrel
