/*
 * Reads machine figures from system calls and from text files under /proc, /sys, /etc and /usr.
 * LinuxSystemProbe fetches the input and leaves the interpretation to parseMeminfo, parseOsRelease
 * and listPciDisplayAdapters, which work on whatever text or folder the caller passes. Adapter ids
 * found in sysfs become names through the PCI id database, with a built-in vendor word as the
 * fallback. Callers get their probe from systemProbe, which checks the shared pointer gReplacement
 * on each call before using the static real probe.
 */
#include "platform/SystemProbe.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copies up to the end of the stream instead of asking for a size, because files under /proc
    // report size 0. An empty file gives an empty string, not an absent one: only the state of
    // `in` is tested afterwards.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// A sysfs number file ("0x8086", "0x030000", "17179869184").
std::optional<uint64_t> readNumberFile(const fs::path& path) {
    std::optional<std::string> text = readSmallFile(path);
    if (!text) return std::nullopt;
    std::string t = trimmed(*text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    // Base 0 lets the prefix decide: "0x8086" is read as hexadecimal, "17179869184" as decimal.
    // Text left over after the number makes the whole file count as unreadable.
    unsigned long long v = std::strtoull(t.c_str(), &end, 0);
    if (end == t.c_str() || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(v);
}

const char* vendorWord(uint32_t vendorId) {
    switch (vendorId) {
        case 0x10DE: return "NVIDIA";
        case 0x1002:
        case 0x1022: return "AMD";
        case 0x8086: return "Intel";
        default: return nullptr;
    }
}

// The device's name from the PCI id database when one is installed: the vendor line is
// "vvvv  Name", its devices follow as "\tdddd  Name".
std::string pciDatabaseName(uint32_t vendorId, uint32_t deviceId) {
    for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        std::ifstream in(db);
        if (!in) continue;
        char vendorHex[8], deviceHex[8];
        // The comparison is on text, so ids are formatted as the database writes them, in four
        // lower-case digits: 0x10DE becomes "10de".
        std::snprintf(vendorHex, sizeof vendorHex, "%04x", vendorId);
        std::snprintf(deviceHex, sizeof deviceHex, "%04x", deviceId);
        std::string line, vendorName;
        bool inVendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // Device ids are unique only within a vendor. The next unindented line ends the
                // vendor's block, and reading on could match another vendor's device.
                if (inVendor) break;
                if (line.compare(0, 4, vendorHex) == 0 && line.size() > 6) {
                    inVendor = true;
                    vendorName = trimmed(line.substr(4));
                }
                continue;
            }
            // A second tab marks a subsystem entry below a device, which must not be taken for a
            // device line.
            if (inVendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, deviceHex) == 0)
                return trimmed(line.substr(5));
        }
        // A known vendor with an unlisted device ends the search with a general name; the second
        // database is tried only when the first is absent or lacks the vendor.
        if (inVendor) return vendorName + " display adapter";
    }
    return "";
}

// Without a database entry the ids stay visible in the name: 0x8086 and 0x1234 give "Intel display
// adapter [8086:1234]".
std::string adapterName(uint32_t vendorId, uint32_t deviceId) {
    std::string name = pciDatabaseName(vendorId, deviceId);
    if (!name.empty()) return name;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendorId, deviceId);
    const char* vendor = vendorWord(vendorId);
    return std::string(vendor ? vendor : "PCI") + " display adapter [" + ids + "]";
}

class LinuxSystemProbe final : public SystemProbe {
public:
    int32_t logicalProcessors() override {
        // sysconf returns -1 on failure, which is reported as one processor so that callers can
        // divide by the count.
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int32_t>(n) : 1;
    }

    std::optional<int32_t> affinityCount() override {
        cpu_set_t set;
        CPU_ZERO(&set);
        // The call also fails when the kernel's mask is larger than cpu_set_t; the count is then
        // absent.
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
        int n = CPU_COUNT(&set);
        if (n <= 0) return std::nullopt;
        return n;
    }

    std::optional<MemoryFigures> memory() override {
        std::optional<std::string> text = readSmallFile("/proc/meminfo");
        if (!text) return std::nullopt;
        return parseMeminfo(*text);
    }

    std::optional<DiskFigures> diskSpace(const std::string& path) override {
        struct statvfs st {};
        if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
        // statvfs counts blocks in f_frsize units; f_bsize stands in when that is 0. The available
        // figure uses f_bavail, which leaves out blocks reserved for privileged users.
        const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        return DiskFigures{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
    }

    std::vector<PciDisplayAdapter> displayAdapters() override {
        return listPciDisplayAdapters("/sys/bus/pci/devices");
    }

    OsRelease osRelease() override {
        OsRelease out;
        struct utsname u {};
        if (::uname(&u) == 0) {
            out.sysname = u.sysname;
            out.release = u.release;
        }
        std::optional<std::string> text = readSmallFile("/etc/os-release");
        if (!text) text = readSmallFile("/usr/lib/os-release");
        if (text) parseOsRelease(*text, out);
        return out;
    }
};

std::atomic<SystemProbe*> gReplacement{nullptr};

}  // namespace

SystemProbe& systemProbe() {
    if (SystemProbe* p = gReplacement.load(std::memory_order_acquire)) return *p;
    static LinuxSystemProbe real;
    return real;
}

// Release here pairs with the acquire in systemProbe, so a thread that sees the pointer also sees
// the finished object. Callers may still hold a reference to the earlier replacement, which must
// stay alive until they are done.
void setSystemProbe(SystemProbe* replacement) { gReplacement.store(replacement, std::memory_order_release); }

std::optional<MemoryFigures> parseMeminfo(const std::string& text) {
    std::istringstream in(text);
    std::string key;
    uint64_t total = 0, available = 0, freeKb = 0, buffers = 0, cached = 0;
    bool haveTotal = false, haveAvailable = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t kb = 0;
        // Takes the key and the number and leaves the "kB" unit unread. Lines without a number in
        // second place are skipped.
        if (!(fields >> key >> kb)) continue;
        if (key == "MemTotal:") total = kb, haveTotal = true;
        else if (key == "MemAvailable:") available = kb, haveAvailable = true;
        else if (key == "MemFree:") freeKb = kb;
        else if (key == "Buffers:") buffers = kb;
        else if (key == "Cached:") cached = kb;
    }
    // A zero total would also be a division by zero in the load figure.
    if (!haveTotal || total == 0) return std::nullopt;
    if (!haveAvailable) available = freeKb + buffers + cached;
    // The subtraction below is unsigned, so an available figure above the total would wrap to a
    // huge load.
    available = std::min(available, total);
    MemoryFigures m;
    m.totalBytes = total * 1024;
    m.availableBytes = available * 1024;
    // Rounds down: a total of 16000 with 4000 available gives 12000 * 100 / 16000 = 75.
    m.loadPercent = static_cast<int32_t>((total - available) * 100 / total);
    return m;
}

void parseOsRelease(const std::string& text, OsRelease& out) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the character after it kept as it is, so a\$b becomes
            // a$b. A backslash at the very end stays.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        // A repeated key overwrites the earlier value, and a key that does not occur leaves its
        // member of `out` unchanged.
        if (key == "ID") out.id = unescaped;
        else if (key == "VERSION_ID") out.versionId = unescaped;
        else if (key == "PRETTY_NAME") out.prettyName = unescaped;
        else if (key == "NAME") out.name = unescaped;
    }
}

std::vector<PciDisplayAdapter> listPciDisplayAdapters(const std::string& devicesDir) {
    std::vector<fs::path> devices;
    std::error_code ec;
    // With the error code passed in, a missing folder or a failed step ends the listing instead of
    // throwing; entries read so far are kept.
    for (fs::directory_iterator it(devicesDir, ec), end; !ec && it != end; it.increment(ec))
        devices.push_back(it->path());
    // Directory order is unspecified. The names are zero-padded addresses such as "0000:00:02.0",
    // so sorting them as text gives bus order.
    std::sort(devices.begin(), devices.end());
    std::vector<PciDisplayAdapter> out;
    for (const fs::path& dev : devices) {
        std::optional<uint64_t> cls = readNumberFile(dev / "class");
        // The base class sits in bits 16 to 23: 0x030000 gives 0x03 and is kept, 0x020000 gives
        // 0x02 and is skipped.
        if (!cls || ((*cls >> 16) & 0xFF) != 0x03) continue;
        std::optional<uint64_t> vendor = readNumberFile(dev / "vendor");
        std::optional<uint64_t> device = readNumberFile(dev / "device");
        if (!vendor || !device) continue;
        PciDisplayAdapter a;
        a.vendorId = static_cast<uint32_t>(*vendor);
        a.deviceId = static_cast<uint32_t>(*device);
        a.name = adapterName(a.vendorId, a.deviceId);
        a.dedicatedMemoryBytes = readNumberFile(dev / "mem_info_vram_total").value_or(0);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace ostrel::platform
