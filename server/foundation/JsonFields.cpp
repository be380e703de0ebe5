/*
 * Takes typed members out of JSON objects, and reads or creates registry files. In the field
 * readers the fallback covers an absent key only: a member that is present, even as null, is
 * converted or throws. readRegistryFile checks the outer shape and leaves the entries of the list
 * to its callers. createRegistryFileIfMissing writes to disk the same empty document that
 * readRegistryFile can supply in memory.
 */
#include "server/foundation/JsonFields.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "server/foundation/Files.h"

namespace ostrel {

namespace {

// True only when the file is known not to exist (an error of the test counts as present).
bool definitelyMissing(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as present and is not replaced by a
    // new file.
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

[[noreturn]] void outOfRange(const char* key) {
    throw std::out_of_range(std::string("\"") + key + "\" is outside the 32-bit integer range");
}

}  // namespace

std::string stringField(const Json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return object.value(key, fallback);  // throws the library's type error
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::string>();
}

// Truncation comes before the range check: 2.9 gives 2, -2.9 gives -2, and 2147483647.5 is still
// accepted as 2147483647, while 2147483648 throws.
int32_t toInt32(const Json& value, const char* key) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (value.is_number_float()) {
        double truncated = std::trunc(value.get<double>());
        // The negated test also refuses NaN, for which both comparisons are false. Converting a
        // double outside the range would be undefined behaviour, so this must precede the cast.
        if (!(truncated >= static_cast<double>(kMin) && truncated <= static_cast<double>(kMax))) outOfRange(key);
        return static_cast<int32_t>(truncated);
    }
    // This test has to come before is_number_integer, which is true for unsigned numbers too. Read
    // as int64_t, 18446744073709551615 would turn into -1 and pass the range check.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(kMax)) outOfRange(key);
        return static_cast<int32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        int64_t number = value.get<int64_t>();
        if (number < kMin || number > kMax) outOfRange(key);
        return static_cast<int32_t>(number);
    }
    // A boolean becomes 0 or 1 here; null, text, arrays and objects throw.
    return value.get<int32_t>();  // the library's conversion (and type error) for the rest
}

int32_t int32Field(const Json& object, const char* key, int32_t fallback) {
    if (!object.is_object()) return object.value(key, fallback);
    auto it = object.find(key);
    return it == object.end() ? fallback : toInt32(*it, key);
}

double doubleField(const Json& object, const char* key, double fallback) {
    if (!object.is_object()) return object.value(key, fallback);
    auto it = object.find(key);
    // Whole numbers convert to double as well, but a boolean throws.
    return it == object.end() ? fallback : it->get<double>();
}

bool boolField(const Json& object, const char* key, bool fallback) {
    if (!object.is_object()) return object.value(key, fallback);
    auto it = object.find(key);
    // Only true and false are accepted; the numbers 0 and 1 throw.
    return it == object.end() ? fallback : it->get<bool>();
}

Json readRegistryFile(const std::string& path, const char* listKey, bool missingIsEmpty) {
    std::optional<std::string> text;
    try {
        text = readFileIfExists(path);
    } catch (const std::exception&) {
        // The system's reason is dropped, so an unreadable file gives callers the same message as
        // a missing one.
        throw std::runtime_error("Unable to open file: " + path);
    }
    if (!text) {
        // The inner braces form one key and value pair, which the library turns into an object:
        // listKey "items" gives {"items": []}.
        if (missingIsEmpty) return Json{{listKey, Json::array()}};
        throw std::runtime_error("Unable to open file: " + path);
    }
    Json registry = parseJson(*text);
    if (!registry.is_object()) throw std::runtime_error(path + ": the registry is not a JSON object");
    auto list = registry.find(listKey);
    // An absent or null list passes and is returned unchanged, so callers must not assume that the
    // member is an array.
    if (list != registry.end() && !list->is_array() && !list->is_null()) {
        throw std::runtime_error(path + ": \"" + listKey + "\" is not an array");
    }
    return registry;
}

RegistryCreation createRegistryFileIfMissing(const std::string& path, const char* listKey) {
    RegistryCreation creation;
    if (!definitelyMissing(path)) return creation;
    // Set before the write, so a failed attempt reports both `wasMissing` and `error`.
    creation.wasMissing = true;
    try {
        // Missing parent folders are created along with the file.
        writeJsonFile(path, Json{{listKey, Json::array()}});
    } catch (const std::exception& e) {
        creation.error = e.what();
    }
    return creation;
}

}  // namespace ostrel
