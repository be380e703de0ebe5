// The runtime properties file "work/.runtime.properties": state the server writes itself
// (installation id, cloud registration and credentials, export flag, tunnel host, version).
//
// Every writer holds runtimePropertiesMutex for its whole read-change-write, and the loaded
// values replace the live settings under the settings lock. The file holds secrets:
// it is written whole (temporary file, rename) with mode 0600 inside "work" (0700), and no
// log line shows OSTREL_API_KEY or OSTREL_TOKEN.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/Mutex.h"

namespace ostrel {

inline constexpr const char* kWorkDir = "work";
inline constexpr const char* kRuntimePropertiesPath = "work/.runtime.properties";

using PropertyMap = std::map<std::string, std::string>;

// Creates or loads the file at start-up; false (after logging and telling the user) when
// the folder or the file cannot be created, or the file exists but cannot be read.
bool firstStartup();
// Reads the file into the settings; never throws (a failure is logged, settings unchanged).
void loadRuntimeProperties();
// Replaces every line of each key in place, or appends the key, in one pass over the file.
// Throws std::runtime_error when a key or value is unusable (checkRuntimePropertyUpdate), when
// the existing file cannot be read, or "Cannot write runtime properties: work/.runtime.properties".
void updateRuntimeProperties(const PropertyMap& updates);
// Throws std::runtime_error with the reason when updateRuntimeProperties would refuse the pair
// (an empty key, a key with "=", "#", blanks around it or a line break; a value that would not
// read back identical: one with CR or LF, or with blanks at its start or end).
void checkRuntimePropertyUpdate(const std::string& key, const std::string& value);
// Creates "work" (mode 0700) when it does not exist; throws std::system_error otherwise.
void ensureWorkDir();
// Writes a new file with the id, the creation time and OSTREL_EXPORT false.
void writeInitialRuntimeProperties(const std::string& appId, const std::string& createdAt);
// Recreates the file with the current APP_ID.
bool resetRuntimeProperties();
// Stores OSTREL_EXPORT and sets the live flag; false when the file cannot be written.
bool setExportFlag(bool on);
// Stamps APP_VERSION (and APP_UPDATED_AT) when the loaded version is not this program's.
void applyAppVersion();

// The line rule of the configuration file, except for comments: only a line whose first
// non-blank character is "#" is one, so a "#" inside a value is part of it.
PropertyMap parseProperties(std::string_view text);
std::string propertyOrEmpty(const PropertyMap& map, const std::string& key);

// The file text after one update (the line rule of updateRuntimeProperties), without I/O.
std::string applyPropertyUpdates(std::string text, const PropertyMap& updates);
// A new installation id: a random version-4 UUID, lowercase.
std::string newAppId();

// The lock of the file. The functions above take it themselves; a caller that changes the
// file and reloads it as one step (e.g. the registration) holds it and calls the *Locked forms.
extern Mutex runtimePropertiesMutex;
void loadRuntimePropertiesLocked() OSTREL_REQUIRES(runtimePropertiesMutex);
void updateRuntimePropertiesLocked(const PropertyMap& updates) OSTREL_REQUIRES(runtimePropertiesMutex);

}  // namespace ostrel
