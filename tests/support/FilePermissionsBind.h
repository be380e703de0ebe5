// Makes file permissions bind the calling thread even when the tests run as root.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::test {

// For its lifetime the calling thread lacks the two capabilities that override file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) in its effective set; the permitted set
// keeps them, so the destructor restores them. Capabilities belong to a thread: threads started
// meanwhile inherit the reduced set and keep it, those that already run keep theirs. For a
// caller without these capabilities nothing changes. The calls are the raw system calls, since
// the C library offers no wrapper.
class FilePermissionsBind {
public:
    FilePermissionsBind() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) reduced[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FilePermissionsBind() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    FilePermissionsBind(const FilePermissionsBind&) = delete;
    FilePermissionsBind& operator=(const FilePermissionsBind&) = delete;

    // False when the capabilities could not be read or lowered.
    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace ostrel::test
