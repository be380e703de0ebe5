#include "server/net/SSTProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "platform/Mutex.h"
#include "server/foundation/Files.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// Bytes a pass may examine while looking for tags before it gives up.
constexpr size_t kScanBudget = 1024u * 1024u * 1024u;
// Replacements a pass may make (includes read files, so they get fewer).
constexpr size_t kMaxReplacements = 100000;
constexpr size_t kMaxIncludes = 1000;
// Contains no "<%", so later passes leave it as it is.
constexpr const char* kLimitMarker = "[! template limit reached ]";

Mutex gEnvironmentMutex;

std::set<std::string>& allowedEnvironment() OSTREL_REQUIRES(gEnvironmentMutex) {
    static std::set<std::string> names;
    return names;
}

// Plain comparisons do not depend on the locale and accept negative char values such as UTF-8
// bytes, for which the <cctype> functions are undefined.
bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

size_t skipSpaces(const std::string& t, size_t i) {
    while (i < t.size() && isSpaceChar(t[i])) ++i;
    return i;
}

size_t skipWord(const std::string& t, size_t i) {
    while (i < t.size() && isWordChar(t[i])) ++i;
    return i;
}

// A lower-case keyword at i, letters in any case.
bool keywordAt(const std::string& t, size_t i, const char* word) {
    for (size_t k = 0; word[k]; ++k) {
        if (i + k >= t.size() || lowerChar(t[i + k]) != word[k]) return false;
    }
    return true;
}

// `i` may equal t.size() but not pass it, since compare throws beyond the end. A text that ends
// too early compares unequal.
bool literalAt(const std::string& t, size_t i, const char* text) { return t.compare(i, std::strlen(text), text) == 0; }

// "\s*%>" from i: the position after "%>", or npos.
size_t closeAt(const std::string& t, size_t i) {
    i = skipSpaces(t, i);
    return literalAt(t, i, "%>") ? i + 2 : std::string::npos;
}

// Offsets into the text, not a copy. An edit makes them stale, so the passes copy what they need
// with spanText before replacing.
struct Span {
    size_t begin = 0;
    size_t size = 0;
};

struct TagMatch {
    size_t begin = 0;
    size_t end = 0;
    Span first;   // include: file name; assignment, conditional, substitution: the name
    Span second;  // assignment: the value; conditional: the then-part
    Span third;   // conditional: the else-part
    bool hasElse = false;
};

std::string spanText(const std::string& t, Span s) { return t.substr(s.begin, s.size); }

// (\w+)\s*%> at i: the name and the position after "%>", or none.
struct NamedClose {
    Span name;
    size_t end = 0;
};

std::optional<NamedClose> namedCloseAt(const std::string& t, size_t i) {
    size_t nameEnd = skipWord(t, i);
    if (nameEnd == i) return std::nullopt;
    size_t end = closeAt(t, nameEnd);
    if (end == std::string::npos) return std::nullopt;
    return NamedClose{{i, nameEnd - i}, end};
}

// <%\s*@\s*include\s+file\s*=\s*["']([^"']+)["']\s*%>   (case-insensitive)
std::optional<TagMatch> includeAt(const std::string& t, size_t p) {
    size_t i = skipSpaces(t, p + 2);
    if (i >= t.size() || t[i] != '@') return std::nullopt;
    i = skipSpaces(t, i + 1);
    if (!keywordAt(t, i, "include")) return std::nullopt;
    size_t j = skipSpaces(t, i + 7);
    // At least one space must stand between "include" and "file".
    if (j == i + 7) return std::nullopt;
    if (!keywordAt(t, j, "file")) return std::nullopt;
    i = skipSpaces(t, j + 4);
    if (i >= t.size() || t[i] != '=') return std::nullopt;
    i = skipSpaces(t, i + 1);
    if (i >= t.size() || !isQuote(t[i])) return std::nullopt;
    size_t nameBegin = ++i;
    while (i < t.size() && !isQuote(t[i])) ++i;
    if (i == nameBegin || i >= t.size()) return std::nullopt;
    size_t end = closeAt(t, i + 1);
    if (end == std::string::npos) return std::nullopt;
    TagMatch m;
    m.begin = p;
    m.end = end;
    m.first = {nameBegin, i - nameBegin};
    return m;
}

// <%\s*([A-Za-z_]\w*)\s*=\s*(?:(["'])(.*?)\2|(\d+))\s*%>
std::optional<TagMatch> assignmentAt(const std::string& t, size_t p) {
    size_t i = skipSpaces(t, p + 2);
    // An assigned name cannot start with a digit, although the names in conditionals and
    // substitutions can.
    if (i >= t.size() || !(isWordChar(t[i]) && !isDigitChar(t[i]))) return std::nullopt;
    size_t nameBegin = i;
    i = skipWord(t, i);
    Span name{nameBegin, i - nameBegin};
    i = skipSpaces(t, i);
    if (i >= t.size() || t[i] != '=') return std::nullopt;
    i = skipSpaces(t, i + 1);
    if (i >= t.size()) return std::nullopt;
    TagMatch m;
    m.begin = p;
    m.first = name;
    if (isQuote(t[i])) {
        char quote = t[i];
        size_t valueBegin = i + 1;
        for (size_t j = valueBegin; j < t.size(); ++j) {
            // A quoted value must stay on one line.
            if (t[j] == '\n' || t[j] == '\r') return std::nullopt;
            if (t[j] != quote) continue;
            size_t end = closeAt(t, j + 1);
            // A quote that is not followed by "%>" belongs to the value: <% a = "x"y" %> assigns
            // x"y.
            if (end == std::string::npos) continue;
            m.second = {valueBegin, j - valueBegin};
            m.end = end;
            return m;
        }
        return std::nullopt;
    }
    if (!isDigitChar(t[i])) return std::nullopt;
    size_t digitsBegin = i;
    while (i < t.size() && isDigitChar(t[i])) ++i;
    size_t end = closeAt(t, i);
    if (end == std::string::npos) return std::nullopt;
    // The digits are kept as text, so 007 stays "007".
    m.second = {digitsBegin, i - digitsBegin};
    m.end = end;
    return m;
}

// <%\s*KEYWORD\s*%> at i (case-insensitive): the position after it, or npos.
size_t bareTagAt(const std::string& t, size_t i, const char* keyword) {
    if (!literalAt(t, i, "<%")) return std::string::npos;
    size_t k = skipSpaces(t, i + 2);
    if (!keywordAt(t, k, keyword)) return std::string::npos;
    return closeAt(t, k + std::strlen(keyword));
}

// The first "<% endif %>" at or after `from`: its begin and end, or npos.
std::pair<size_t, size_t> findEndif(const std::string& t, size_t from) {
    for (size_t q = t.find("<%", from); q != std::string::npos; q = t.find("<%", q + 1)) {
        size_t end = bareTagAt(t, q, "endif");
        if (end != std::string::npos) return {q, end};
    }
    return {std::string::npos, std::string::npos};
}

// <%\s*if\s+(\w+)\s*%>([\s\S]*?)(?:<%\s*else\s*%>([\s\S]*?))?<%\s*endif\s*%>   (case-insensitive)
// `noEndif` is set when no endif tag follows the if tag at all (nothing later can match).
std::optional<TagMatch> conditionalAt(const std::string& t, size_t p, bool& noEndif) {
    size_t i = skipSpaces(t, p + 2);
    if (!keywordAt(t, i, "if")) return std::nullopt;
    size_t j = skipSpaces(t, i + 2);
    if (j == i + 2) return std::nullopt;
    std::optional<NamedClose> named = namedCloseAt(t, j);
    if (!named) return std::nullopt;
    size_t thenBegin = named->end;
    TagMatch m;
    m.begin = p;
    m.first = named->name;
    for (size_t q = t.find("<%", thenBegin); q != std::string::npos; q = t.find("<%", q + 1)) {
        size_t elseEnd = bareTagAt(t, q, "else");
        if (elseEnd != std::string::npos) {
            auto [endifBegin, endifEnd] = findEndif(t, elseEnd);
            // An endif before this else would already have ended the loop, so none follows the if
            // tag and noEndif below is right.
            if (endifBegin == std::string::npos) break;
            m.second = {thenBegin, q - thenBegin};
            m.third = {elseEnd, endifBegin - elseEnd};
            m.hasElse = true;
            m.end = endifEnd;
            return m;
        }
        size_t endifEnd = bareTagAt(t, q, "endif");
        if (endifEnd != std::string::npos) {
            m.second = {thenBegin, q - thenBegin};
            m.end = endifEnd;
            return m;
        }
    }
    // A later if tag would search a smaller part of the same text, so it cannot find an endif
    // either. The flag spares those repeated scans, which would grow with the square of the tag
    // count.
    noEndif = true;
    return std::nullopt;
}

// <%=\s*(\w+)\s*%>
std::optional<TagMatch> substitutionAt(const std::string& t, size_t p) {
    // The "=" must touch "<%". An assignment needs a name before its "=", so the two forms do not
    // collide.
    if (!literalAt(t, p, "<%=")) return std::nullopt;
    std::optional<NamedClose> named = namedCloseAt(t, skipSpaces(t, p + 3));
    if (!named) return std::nullopt;
    TagMatch m;
    m.begin = p;
    m.end = named->end;
    m.first = named->name;
    return m;
}

// Bounds of one pass: bytes examined and replacements made so far.
struct PassWork {
    size_t scanned = 0;
    size_t replacements = 0;
    size_t maxReplacements = kMaxReplacements;
};

// Finds the first match of a tag form from the start of the text, charging the bytes
// examined to the pass.
template <class MatchAt>
std::optional<TagMatch> findFirst(const std::string& t, PassWork& work, MatchAt matchAt) {
    // Moving on by one character after a failed attempt lets a tag inside malformed text still be
    // found.
    for (size_t p = t.find("<%"); p != std::string::npos; p = t.find("<%", p + 1)) {
        std::optional<TagMatch> m = matchAt(t, p);
        if (m) {
            // The search starts at 0 each time, so a match ending at byte 500 costs 500 even if an
            // earlier round covered the same bytes. The budget is compared in replaceWithin, so a
            // running search is not cut short.
            work.scanned += m->end;
            return m;
        }
    }
    work.scanned += t.size();
    return std::nullopt;
}

// Replaces the match with `replacement` unless a bound of the pass is reached; then the
// match gets the limit marker and the pass must end (false).
bool replaceWithin(std::string& t, const TagMatch& m, const std::string& replacement, PassWork& work) {
    // The size is computed before the edit, so an oversized text is never built: 100 bytes with a
    // 20-byte match and a 5-byte replacement gives 85.
    size_t newSize = t.size() - (m.end - m.begin) + replacement.size();
    // The count is raised before it is compared: with a maximum of 1000, the 1000th replacement is
    // made and the 1001st gets the marker.
    if (work.scanned > kScanBudget || ++work.replacements > work.maxReplacements ||
        newSize > SSTProcessor::kMaxTextBytes) {
        t.replace(m.begin, m.end - m.begin, kLimitMarker);
        return false;
    }
    t.replace(m.begin, m.end - m.begin, replacement);
    return true;
}

// True when `path` exists and lies at or below `root` (both resolved), compared by component.
bool insideFolder(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec || root.empty()) return false;
    auto r = root.begin();
    auto p = resolved.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == resolved.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

void allowTemplateEnvironmentVariable(const std::string& name) {
    MutexLock lock(gEnvironmentMutex);
    allowedEnvironment().insert(name);
}

bool templateMayReadEnvironment(const std::string& name) {
    if (startsWith(name, "OSTREL_")) return true;
    MutexLock lock(gEnvironmentMutex);
    return allowedEnvironment().count(name) != 0;
}

SSTProcessor::SSTProcessor(fs::path root) : root_(std::move(root)) { logLine(LogLevel::Debug, "SSTProcessor created"); }

SSTProcessor::~SSTProcessor() {
    std::printf("SSTProcessor destroyed: %s\n", root_.string().c_str());
    logLine(LogLevel::Debug, "SSTProcessor destroyed");
}

void SSTProcessor::setVariable(const std::string& name, const std::string& value) { variables_[name] = value; }

const std::string* SSTProcessor::variable(const std::string& name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? nullptr : &it->second;
}

// Gives an empty string for a path that is not a regular file or cannot be read; includePass
// relies on that instead of catching exceptions.
std::string SSTProcessor::readFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    std::string raw;
    try {
        raw = readFileToString(path.string());
    } catch (const std::exception&) {
        return {};
    }
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Drops a '\r' that stands before '\n' and keeps a lone one: "a\r\nb\rc" becomes
        // "a\nb\rc".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text.push_back(raw[i]);
    }
    return text;
}

// A variable hides an environment variable of the same name, even when its value is empty. `value`
// is left untouched when the result is false.
bool SSTProcessor::lookup(const std::string& name, std::string& value) const {
    auto it = variables_.find(name);
    if (it != variables_.end()) {
        value = it->second;
        return true;
    }
    if (!templateMayReadEnvironment(name)) return false;
    const char* env = std::getenv(name.c_str());
    if (!env) return false;
    value = env;
    return true;
}

void SSTProcessor::process(std::string& out, const std::string& filePath) {
    out = readFile(filePath);
    std::error_code ec;
    canonicalRoot_ = fs::canonical(root_, ec);
    // An empty canonical root makes insideFolder refuse every include. The root is resolved anew
    // for each page, so a folder created after construction is found.
    if (ec) canonicalRoot_.clear();
    fs::path page = fs::absolute(filePath, ec);
    if (ec) page = filePath;
    // Includes are resolved against the page's folder, also those inside included files, because
    // the same folder serves the whole pass.
    includePass(out, page.parent_path());
    assignmentPass(out);
    conditionalPass(out);
    substitutionPass(out);
}

void SSTProcessor::includePass(std::string& text, const fs::path& folder) {
    // Included text spans with their nesting depth, kept in step with the edits.
    struct Region {
        size_t begin;
        size_t end;
        int depth;
    };
    // Replacing the tags in place loses track of which file a tag came from; the regions keep it,
    // so that a file including itself stops at kMaxIncludeDepth.
    std::vector<Region> regions;
    fs::path base = canonicalRoot_.empty() ? fs::absolute(root_) : canonicalRoot_;
    PassWork work;
    work.maxReplacements = kMaxIncludes;
    for (;;) {
        std::optional<TagMatch> m = findFirst(text, work, includeAt);
        if (!m) return;
        int depth = 0;
        for (const Region& r : regions) {
            // Regions are half-open and nested ones overlap, so the deepest one holding the tag
            // counts. A tag of the page itself has depth 0.
            if (r.begin <= m->begin && m->begin < r.end) depth = std::max(depth, r.depth);
        }
        fs::path joined = folder / spanText(text, m->first);
        std::string shown = joined.lexically_normal().lexically_relative(base).string();
        // lexically_relative gives an empty path when there is no relative form.
        if (shown.empty()) shown = joined.lexically_normal().string();
        std::string replacement;
        bool included = false;
        if (depth >= kMaxIncludeDepth) {
            replacement = "[! include nested too deep: " + shown + " ]";
        } else {
            // A file outside the root is not read and gets the same message as a missing one.
            std::string content = insideFolder(canonicalRoot_, joined) ? readFile(joined) : std::string();
            if (content.empty()) {
                replacement = "[! include file not found: " + shown + " ]";
            } else {
                replacement = std::move(content);
                included = true;
            }
        }
        size_t oldEnd = m->end;
        if (!replaceWithin(text, *m, replacement, work)) return;
        size_t newEnd = m->begin + replacement.size();
        // Moves the regions along with the edit. If bytes 20 to 30 become 25 bytes, newEnd is 45:
        // a region from 10 to 50 now ends at 65, and one starting at 60 now starts at 75. A region
        // ending inside the tag is stretched to newEnd.
        for (Region& r : regions) {
            if (r.begin >= oldEnd) {
                r.begin = r.begin - oldEnd + newEnd;
                r.end = r.end - oldEnd + newEnd;
            } else if (r.end > m->begin) {
                r.end = r.end >= oldEnd ? r.end - oldEnd + newEnd : newEnd;
                r.begin = std::min(r.begin, m->begin);
            }
        }
        // Messages are not recorded as regions, since they hold no file content.
        if (included) regions.push_back({m->begin, newEnd, depth + 1});
    }
}

void SSTProcessor::assignmentPass(std::string& text) {
    PassWork work;
    for (;;) {
        std::optional<TagMatch> m = findFirst(text, work, assignmentAt);
        if (!m) return;
        // Set before the replacement, so the tag that meets a bound still takes effect.
        setVariable(spanText(text, m->first), spanText(text, m->second));
        if (!replaceWithin(text, *m, std::string(), work)) return;
    }
}

void SSTProcessor::conditionalPass(std::string& text) {
    PassWork work;
    for (;;) {
        // Reset for each search, because the last edit changed the text.
        bool noEndif = false;
        std::optional<TagMatch> m = findFirst(text, work, [&noEndif](const std::string& t, size_t p) {
            return noEndif ? std::nullopt : conditionalAt(t, p, noEndif);
        });
        if (!m) return;
        std::string value;
        // An unset name and an empty value both count as false; "0" counts as true.
        bool truth = lookup(spanText(text, m->first), value) && !value.empty();
        // The part is inserted as it stands, and the next search, again from the start, handles if
        // tags inside it.
        std::string part = truth ? spanText(text, m->second) : (m->hasElse ? spanText(text, m->third) : std::string());
        if (!replaceWithin(text, *m, part, work)) return;
    }
}

void SSTProcessor::substitutionPass(std::string& text) {
    PassWork work;
    for (;;) {
        std::optional<TagMatch> m = findFirst(text, work, substitutionAt);
        if (!m) return;
        std::string value;
        // The result can be ignored: an unknown name leaves the value empty and the tag
        // disappears. A value that itself holds a substitution tag is expanded by the next search,
        // and one that refers to itself ends at the bounds of the pass.
        lookup(spanText(text, m->first), value);
        if (!replaceWithin(text, *m, value, work)) return;
    }
}

}  // namespace ostrel
