// The page-template processor of the web app.
//
// Four tags between "<%" and "%>", expanded in four passes over the whole page:
//   include       <%@ include file="name" %>   (keywords in any case; joined to the page's folder)
//   assignment    <% name = "text" %>, <% name = 'text' %>, <% name = 123 %>
//   conditional   <% if name %> ... [<% else %> ...] <% endif %>   (keywords in any case; no nesting)
//   substitution  <%= name %>
// Names missing from the variables fall back to the process environment, but only for names
// that begin with "OSTREL_" or that the server allowed (allowTemplateEnvironmentVariable).
// Includes are confined to the web-app folder and nest at most kMaxIncludeDepth deep; each
// pass is bounded in work and text size, so a template that includes or substitutes itself
// ends with a marker instead of running forever.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

namespace ostrel {

class SSTProcessor {
public:
    static constexpr int kMaxIncludeDepth = 16;
    static constexpr size_t kMaxTextBytes = 16u * 1024u * 1024u;

    // `root`: the web-app folder; includes outside it are not read.
    explicit SSTProcessor(std::filesystem::path root);
    ~SSTProcessor();
    SSTProcessor(const SSTProcessor&) = delete;
    SSTProcessor& operator=(const SSTProcessor&) = delete;

    void setVariable(const std::string& name, const std::string& value);
    // The variable's value, or null when it is not set.
    const std::string* variable(const std::string& name) const;

    // The whole regular file with CR LF read as LF; empty when it cannot be read.
    static std::string readFile(const std::filesystem::path& path);
    // Renders the page file into `out`; an unreadable page renders as empty text.
    void process(std::string& out, const std::string& filePath);

private:
    void includePass(std::string& text, const std::filesystem::path& folder);
    void assignmentPass(std::string& text);
    void conditionalPass(std::string& text);
    void substitutionPass(std::string& text);
    // The variable, else the permitted environment variable; null when neither exists.
    bool lookup(const std::string& name, std::string& value) const;

    std::filesystem::path root_;
    std::filesystem::path canonicalRoot_;  // resolved at each page
    std::unordered_map<std::string, std::string> variables_;
};

// Lets templates read the environment variable `name` (one that the server itself set).
void allowTemplateEnvironmentVariable(const std::string& name);
bool templateMayReadEnvironment(const std::string& name);

}  // namespace ostrel
