// The event log: notable server events, newest first in memory (at most maxEvents) and one
// compact JSON line per event, oldest first, in "events.jsonl".
//
// The file keeps every line ever appended until a removal or a clear: loading reads only the
// newest maxEvents lines, a removal rewrites the file without that one line, and a clear
// empties it. Rewrites replace the file whole (temporary file, rename). File failures are
// logged at level 1 and never throw; the in-memory log still changes, and a caller that passes
// `fileError` learns that the file was not rewritten (so the change would not survive a restart).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "server/foundation/Json.h"

namespace ostrel {

struct Event {
    std::string eventId;  // "ev-" + number, at least 5 digits
    std::string time;     // UTC "%Y-%m-%dT%H:%M:%SZ"
    std::string level;
    std::string category;
    std::string actor;
    std::string text;
    std::string detail;
};

// The seven members as strings (sorted keys).
Json eventToJson(const Event& event);
// "ev-" + the number, zero-padded to at least 5 digits.
std::string formatEventId(uint64_t number);

class EventManager {
public:
    // Loads the newest maxEvents events of the file and opens it for appending; when it
    // cannot be opened, events are kept in memory only.
    EventManager(std::string path, uint64_t maxEvents);
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // Records one event with the next number and the current time. Text that is not valid
    // UTF-8 is stored with U+FFFD in place of the bad bytes. Never throws for file errors.
    void add(const std::string& level, const std::string& category, const std::string& actor,
             const std::string& text, const std::string& detail);
    // The newest `count` events, newest first; 0 or more than kept gives all.
    std::vector<Event> list(uint64_t count) const;
    // Removes the newest kept event with exactly this id and its line in the file. When the
    // file could not be read or rewritten, `fileError` (if given) gets the reason.
    bool remove(const std::string& eventId, std::string* fileError = nullptr);
    // Empties the list and the file; numbering continues. `fileError` as for remove.
    void clear(std::string* fileError = nullptr);

    const std::string& path() const { return path_; }

private:
    void load() OSTREL_REQUIRES(mutex_);
    void openAppend() OSTREL_REQUIRES(mutex_);
    void closeAppend() OSTREL_REQUIRES(mutex_);
    void appendLine(const std::string& line) OSTREL_REQUIRES(mutex_);
    // File text without the newest line of `eventId`; empty when there is nothing to change.
    // Throws when the file exists but cannot be read.
    std::optional<std::string> textWithout(const std::string& eventId) OSTREL_REQUIRES(mutex_);
    // Throws after logging when the file cannot be replaced.
    void replaceFile(const std::string& text) OSTREL_REQUIRES(mutex_);

    std::string path_;
    uint64_t maxEvents_;
    mutable Mutex mutex_;
    std::deque<Event> events_ OSTREL_GUARDED_BY(mutex_);
    int appendFd_ OSTREL_GUARDED_BY(mutex_) = -1;
    bool lineOpen_ OSTREL_GUARDED_BY(mutex_) = false;  // the file ends inside a line
    std::atomic<uint64_t> lastId_{0};
};

// The process-wide event log; empty until start-up creates it.
extern std::unique_ptr<EventManager> eventManager;

}  // namespace ostrel
