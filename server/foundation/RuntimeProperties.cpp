/*
 * Keeps a small key=value file and the live settings in step: text helpers compute the new file
 * content, one writer replaces the file, and a load copies the parsed values into the settings.
 * Public functions take runtimePropertiesMutex and then call the Locked forms, so a change
 * followed by a reload is one step for other threads. Start-up and reset write first and load
 * afterwards, which makes the file the source of the live values. The version stamp compares
 * against the loaded settings and therefore has to come after a load.
 */
#include "server/foundation/RuntimeProperties.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "server/foundation/Clock.h"
#include "server/foundation/ErrorBox.h"
#include "server/foundation/Files.h"
#include "server/foundation/Logger.h"
#include "server/foundation/ServerConf.h"
#include "server/foundation/ServerSettings.h"
#include "server/foundation/Text.h"

namespace ostrel {
namespace fs = std::filesystem;

Mutex runtimePropertiesMutex;

namespace {

constexpr const char* kBoxCaption = "Pellam Startup Error";
constexpr size_t kKeyWidth = 20;

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Pads the key to 20 columns, so "APP_ID" gets 14 blanks before the "=". A key of 20 characters or
// more gets a single blank. The padding is for the reader of the file, as parsing trims it away.
std::string updateLine(const std::string& key, const std::string& value) {
    std::string line = key;
    line.append(key.size() < kKeyWidth ? kKeyWidth - key.size() : 1, ' ');
    line += "= ";
    line += value;
    line += '\n';
    return line;
}

// A key or value that would change the file's lines, or that would not read back as it is
// written, is refused before anything is written.
void checkUpdate(const std::string& key, const std::string& value) {
    if (key.empty() || hasLineBreak(key) || key.find_first_of("=#") != std::string::npos || trimWhitespace(key) != key)
        throw std::runtime_error("Invalid runtime property key: \"" + key + "\"");
    if (hasLineBreak(value))
        throw std::runtime_error("Invalid value for runtime property " + key + ": line breaks are not allowed");
    // The round trip uses the same line builder and parser as the real file, so it catches
    // whatever trimming would alter: " a" comes back as "a" and is refused. "a#b" passes, because
    // a "#" inside a line starts no comment here, and an empty value passes too.
    if (propertyOrEmpty(parseProperties(updateLine(key, value)), key) != value)
        throw std::runtime_error("Invalid value for runtime property " + key +
                                 ": blanks at its start or end would not be kept");
}

void writePropertiesFile(const std::string& text) {
    try {
        writeFileAtomic(kRuntimePropertiesPath, text, 0600, true);
    } catch (const std::exception&) {
        // The cause is replaced by one fixed message, so callers see the same text for every kind
        // of write failure.
        throw std::runtime_error(std::string("Cannot write runtime properties: ") + kRuntimePropertiesPath);
    }
}

void writeInitialLocked(const std::string& appId, const std::string& createdAt) OSTREL_REQUIRES(runtimePropertiesMutex) {
    // The values are pasted into the text below unescaped, so a line break in one of them would
    // add a line of its own. Checking first keeps each value on its line.
    checkUpdate("APP_ID", appId);
    checkUpdate("CREATED_AT", createdAt);
    std::string text;
    text += "# Ostrel runtime state file\n";
    text += "# Auto-generated on first startup — edit with caution\n";
    text += "\n";
    text += "APP_ID           = " + appId + "\n";
    text += "CREATED_AT       = " + createdAt + "\n";
    text += "OSTREL_EXPORT  = false\n";
    writePropertiesFile(text);
    logLine(LogLevel::Info, "[props] .runtime.properties created: APP_ID=%s", appId.c_str());
}

void applyAppVersionLocked() OSTREL_REQUIRES(runtimePropertiesMutex) {
    // Compares with the settings, not the file, so the properties must have been loaded before.
    // When the versions agree nothing is written and APP_UPDATED_AT keeps the time of the last
    // version change.
    if (settingsSnapshot().APP_VERSION == kAppVersion) return;
    updateRuntimePropertiesLocked({{"APP_UPDATED_AT", nowIsoUtc()}, {"APP_VERSION", kAppVersion}});
    // The reload brings the new version into the settings; without it the next call would stamp
    // the file again.
    loadRuntimePropertiesLocked();
    logLine(LogLevel::Info, "[props] APP_VERSION updated: %s", kAppVersion);
}

}  // namespace

void checkRuntimePropertyUpdate(const std::string& key, const std::string& value) { checkUpdate(key, value); }

void ensureWorkDir() {
    if (::mkdir(kWorkDir, 0700) == 0) return;
    // Saved at once, because the directory test below may change errno before the error is thrown.
    int err = errno;
    std::error_code ec;
    // mkdir also reports EEXIST when the name belongs to an ordinary file, so the type is checked.
    // The error_code form makes a failed check fall through to the throw with mkdir's own error.
    if (err == EEXIST && fs::is_directory(kWorkDir, ec)) return;
    throw std::system_error(err, std::generic_category(), std::string("cannot create directory ") + kWorkDir);
}

PropertyMap parseProperties(std::string_view text) { return parseKeyValueText(text, CommentRule::WholeLine); }

std::string propertyOrEmpty(const PropertyMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// One walk over the lines: each line of an updated key is replaced, and the keys that no line
// holds are appended in ascending order. This is the result of applying the keys one by one.
std::string applyPropertyUpdates(std::string text, const PropertyMap& updates) {
    std::string next;
    next.reserve(text.size() + 64);
    // The views stay valid because updates is not changed during the call.
    std::unordered_set<std::string_view> matched;  // views of the keys of `updates`
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line feed ends at the end of the text; pos then becomes size + 1
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string_view current(text.data() + pos, end - pos);
        pos = end + 1;
        size_t eq = current.find('=');
        // The key is trimmed as the parser does it, so the padding in the file does not matter. A
        // commented line such as "# APP_ID = x" yields the key "# APP_ID", which no checked update
        // can match, and is copied through unchanged.
        auto update = eq == std::string_view::npos ? updates.end() : updates.find(trimWhitespace(current.substr(0, eq)));
        if (update != updates.end()) {
            // Repeated lines of one key are all rewritten. Since the parser lets the last one win,
            // changing just the first would leave the old value in force.
            next += updateLine(update->first, update->second);
            matched.insert(update->first);
        } else {
            next.append(current);
            next += '\n';
        }
    }
    // Without a replaced line the text stays as it was, its last line end included or not.
    if (matched.empty()) next = std::move(text);
    for (const auto& [key, value] : updates) {
        if (matched.count(key) != 0) continue;
        // Without this an unterminated last line would swallow the new one: "A=1" followed by key
        // B would read back as a single entry for A.
        if (!next.empty() && next.back() != '\n') next += '\n';
        next += updateLine(key, value);
    }
    return next;
}

std::string newAppId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source unavailable for APP_ID");
    // Keeps the low half of the byte and sets the high half to 4, so 0xAB becomes 0x4B and the
    // third group starts with "4".
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to 10, so 0xC5 becomes 0x85. The fourth group
    // therefore starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

void loadRuntimeProperties() {
    MutexLock lock(runtimePropertiesMutex);
    loadRuntimePropertiesLocked();
}

void loadRuntimePropertiesLocked() {
    PropertyMap props;
    try {
        props = parseProperties(readFileText(kRuntimePropertiesPath));
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[props] failed to load .runtime.properties: %s", e.what());
        return;
    }
    // Copies for the log line, filled inside the callback so that they show exactly the values
    // stored by this load and the logging itself happens after updateSettings has returned.
    std::string appId, ostrelId, rtsHost;
    bool exported = false;
    updateSettings([&](ServerSettings& s) {
        // A key that the file lacks becomes empty, so a reload also clears a setting whose line
        // has gone.
        s.APP_ID = propertyOrEmpty(props, "APP_ID");
        s.OSTREL_ID = propertyOrEmpty(props, "OSTREL_ID");
        s.API_BASE = propertyOrEmpty(props, "API_BASE");
        s.OSTREL_API_KEY = propertyOrEmpty(props, "OSTREL_API_KEY");
        s.OSTREL_TOKEN = propertyOrEmpty(props, "OSTREL_TOKEN");
        s.APP_VERSION = propertyOrEmpty(props, "APP_VERSION");
        const std::string exportValue = propertyOrEmpty(props, "OSTREL_EXPORT");
        // The match is exact: "TRUE" or "yes" reads as false, as does a missing key.
        s.OSTREL_EXPORT = exportValue == "true" || exportValue == "1";
        const std::string host = propertyOrEmpty(props, "RTS_HOST");
        // Unlike the other keys, a missing or empty RTS_HOST leaves the current setting in place.
        if (!host.empty()) s.RTS_HOST = host;
        appId = s.APP_ID;
        ostrelId = s.OSTREL_ID;
        rtsHost = s.RTS_HOST;
        exported = s.OSTREL_EXPORT;
    });
    logLine(LogLevel::Info, "[props] loaded: APP_ID=%s OSTREL_ID=%s EXPORT=%s RTS_HOST=%s", appId.c_str(), ostrelId.c_str(),
            exported ? "true" : "false", rtsHost.c_str());
}

void updateRuntimeProperties(const PropertyMap& updates) {
    MutexLock lock(runtimePropertiesMutex);
    updateRuntimePropertiesLocked(updates);
}

void updateRuntimePropertiesLocked(const PropertyMap& updates) {
    // All pairs are checked before the file is touched, so one bad pair means that none is
    // applied.
    for (const auto& [key, value] : updates) checkUpdate(key, value);
    // A file that exists but cannot be read is never replaced by one made from nothing.
    std::optional<std::string> current = readFileIfExists(kRuntimePropertiesPath);
    writePropertiesFile(applyPropertyUpdates(current.value_or(std::string()), updates));
}

void writeInitialRuntimeProperties(const std::string& appId, const std::string& createdAt) {
    MutexLock lock(runtimePropertiesMutex);
    writeInitialLocked(appId, createdAt);
}

// There are three ways through. A file with an APP_ID is loaded and stamped; a file with other
// content gets the missing keys added and keeps its lines; a missing or blank file is written from
// the start. The lock is held over the whole decision, so no other writer can change the file
// between the look and the write.
bool firstStartup() {
    MutexLock lock(runtimePropertiesMutex);
    // Existence errors other than "not found" pass to the caller.
    bool found = fs::exists(kWorkDir) && fs::exists(kRuntimePropertiesPath);
    PropertyMap existing;
    bool keepExisting = false;  // a file with other keys but no APP_ID
    if (found) {
        std::optional<std::string> text;
        try {
            text = readFileIfExists(kRuntimePropertiesPath);
        } catch (const std::exception& e) {
            logLine(LogLevel::Error, "[firstStartup] failed to read .runtime.properties: %s", e.what());
            showErrorBox(kBoxCaption, "Failed to read properties file.\nPlease check permissions and try again.");
            return false;
        }
        // The file can disappear between the existence test and the read, and then counts as not
        // found.
        found = text.has_value();
        if (found) {
            existing = parseProperties(*text);
            if (!propertyOrEmpty(existing, "APP_ID").empty()) {
                loadRuntimePropertiesLocked();
                applyAppVersionLocked();
                return true;
            }
            logLine(LogLevel::Info, "[firstStartup] APP_ID missing -> running firstStartup");
            // A file of nothing but blanks has no content worth keeping and is written anew. One
            // holding only comments counts as content.
            keepExisting = !trimWhitespace(*text).empty();
        }
    }
    if (!found) logLine(LogLevel::Info, "[firstStartup] .runtime.properties not found -> running firstStartup");

    try {
        ensureWorkDir();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[firstStartup] failed to create work directory: %s", e.what());
        showErrorBox(kBoxCaption, "Failed to create working directory.\nPlease check permissions and try again.");
        return false;
    }

    try {
        const std::string appId = newAppId();
        const std::string createdAt = nowIsoUtc();
        if (keepExisting) {
            PropertyMap added{{"APP_ID", appId}};
            // An existing creation time is kept, as the installation is older than its new id.
            if (propertyOrEmpty(existing, "CREATED_AT").empty()) added["CREATED_AT"] = createdAt;
            updateRuntimePropertiesLocked(added);
            logLine(LogLevel::Info, "[props] .runtime.properties: APP_ID=%s added", appId.c_str());
        } else {
            writeInitialLocked(appId, createdAt);
        }
        // The order matters: loading puts the new id into the settings and, since a fresh file has
        // no APP_VERSION line, empties the version there, which makes the next call stamp it.
        loadRuntimePropertiesLocked();
        applyAppVersionLocked();
        logLine(LogLevel::Info, "[firstStartup] completed: APP_ID=%s", settingsSnapshot().APP_ID.c_str());
        return true;
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[firstStartup] failed to write properties file: %s", e.what());
        showErrorBox(kBoxCaption, "Failed to write properties file.\nPlease check disk space and permissions.");
        return false;
    }
}

// Everything but the id is given up: the new file has a fresh CREATED_AT and no lines for the
// cloud id, key or token, and the load that follows clears those settings as well. RTS_HOST keeps
// its live value, because a load skips it when absent.
bool resetRuntimeProperties() {
    MutexLock lock(runtimePropertiesMutex);
    // The live id comes first and the file is asked just when the settings have none, for instance
    // before any load.
    std::string appId = settingsSnapshot().APP_ID;
    if (appId.empty()) {
        try {
            appId = propertyOrEmpty(parseProperties(readFileText(kRuntimePropertiesPath)), "APP_ID");
        } catch (const std::exception&) {
            // no file to take it from
        }
    }
    if (appId.empty()) {
        logLine(LogLevel::Warn, "[reset] APP_ID missing -> nothing to reset");
        return true;
    }
    try {
        writeInitialLocked(appId, nowIsoUtc());
        loadRuntimePropertiesLocked();
        logLine(LogLevel::Info, "[reset] .runtime.properties reset (APP_ID=%s kept)", appId.c_str());
        return true;
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[reset] failed to reset properties file: %s", e.what());
        return false;
    }
}

bool setExportFlag(bool on) {
    MutexLock lock(runtimePropertiesMutex);
    const char* text = on ? "true" : "false";
    try {
        updateRuntimePropertiesLocked({{"OSTREL_EXPORT", text}});
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "[props] OSTREL_EXPORT 저장 실패: %s", e.what());
        return false;
    }
    // Set after the file was written, so a failed write leaves the live flag agreeing with what is
    // stored.
    updateSettings([on](ServerSettings& s) { s.OSTREL_EXPORT = on; });
    logLine(LogLevel::Info, "[props] OSTREL_EXPORT=%s 저장 완료", text);
    return true;
}

void applyAppVersion() {
    MutexLock lock(runtimePropertiesMutex);
    applyAppVersionLocked();
}

}  // namespace ostrel
