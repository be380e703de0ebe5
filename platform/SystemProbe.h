// Figures of the machine as the operating system reports them: processors, memory, disk
// space, display adapters and the operating system's name. Queries report absence (an empty
// optional or list, empty texts) instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

struct MemoryFigures {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;
    int32_t loadPercent = 0;  // share of the total that is not available, 0..100
};

struct DiskFigures {
    uint64_t capacityBytes = 0;
    uint64_t availableBytes = 0;  // free space usable by this process
};

struct PciDisplayAdapter {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    std::string name;
    uint64_t dedicatedMemoryBytes = 0;  // 0 when the driver does not publish it
};

// uname and /etc/os-release.
struct OsRelease {
    std::string sysname;     // "Linux"
    std::string release;     // kernel release, e.g. "6.1.0-18-amd64"
    std::string id;          // ID, e.g. "debian"
    std::string versionId;   // VERSION_ID, e.g. "12"
    std::string prettyName;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
    std::string name;        // NAME
};

class SystemProbe {
public:
    virtual ~SystemProbe() = default;
    // Processors online (at least 1).
    virtual int32_t logicalProcessors() = 0;
    // Processors in this process's affinity mask; empty when it cannot be read or is empty.
    virtual std::optional<int32_t> affinityCount() = 0;
    virtual std::optional<MemoryFigures> memory() = 0;
    // The file system that holds `path`; empty when the query fails (missing folder, access).
    virtual std::optional<DiskFigures> diskSpace(const std::string& path) = 0;
    // Display controllers (PCI class 0x03) in bus order.
    virtual std::vector<PciDisplayAdapter> displayAdapters() = 0;
    virtual OsRelease osRelease() = 0;
};

// The process's probe: the one installed with setSystemProbe, else the real one.
SystemProbe& systemProbe();
// Installs a replacement (tests); nullptr restores the real probe. Not owned.
void setSystemProbe(SystemProbe* replacement);

// The parsers behind the real probe, for files given by the caller.
// /proc/meminfo text: MemTotal and MemAvailable (MemFree + Buffers + Cached without it).
std::optional<MemoryFigures> parseMeminfo(const std::string& text);
// os-release text (KEY=value lines, values optionally quoted) into the os-release members.
void parseOsRelease(const std::string& text, OsRelease& out);
// The display controllers under a sysfs PCI device folder such as "/sys/bus/pci/devices".
std::vector<PciDisplayAdapter> listPciDisplayAdapters(const std::string& devicesDir);

}  // namespace ostrel::platform
