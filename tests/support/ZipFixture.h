// Zip archives for tests, written by python3's zipfile module.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestEnv.h"

namespace ostrel::test {

struct ZipEntry {
    std::string name;     // stored as given ("\\", "..", "/" included)
    std::string content;  // for a symbolic link, its target
    int unixMode = 0;     // 0: no Unix attributes; else e.g. 0100755, 040755, 0120777 (a link)
    int dosAttributes = 0;  // the low 16 bits of the external attributes, e.g. 0x10 (a directory)
};

// Writes `entries` in order to the archive `path`; false when python3 failed.
inline bool makeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const ZipEntry& e : entries) list.push_back({e.name, e.content, e.unixMode, e.dosAttributes});
    const fs::path spec = fs::path(path.string() + ".entries.json");
    writeFile(spec, list.dump());
    const fs::path script = fs::path(path.string() + ".make.py");
    writeFile(script,
              "import json, sys, zipfile\n"
              "entries = json.load(open(sys.argv[1]))\n"
              "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
              "    for name, content, mode, dos in entries:\n"
              "        info = zipfile.ZipInfo(name)\n"
              "        if mode:\n"
              "            info.create_system = 3\n"
              "            info.external_attr = mode << 16\n"
              "        else:\n"
              "            info.create_system = 0\n"
              "        info.external_attr |= dos\n"
              "        z.writestr(info, content.encode('utf-8'))\n");
    const std::string command = "python3 '" + script.string() + "' '" + spec.string() + "' '" + path.string() + "'";
    const bool ok = std::system(command.c_str()) == 0;
    fs::remove(spec);
    fs::remove(script);
    return ok;
}

// The file's SHA-256 in lower-case hex (from sha256sum); empty when it failed.
inline std::string sha256Of(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char digest[65] = {};
    const size_t n = std::fread(digest, 1, 64, pipe);
    ::pclose(pipe);
    return n == 64 ? std::string(digest, 64) : "";
}

}  // namespace ostrel::test
