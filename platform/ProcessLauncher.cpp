/*
 * Starts programs without waiting for them to end and reports whether the start worked as an error
 * number. launchDetached copies the shared launcher under its mutex and runs the copy, or falls
 * back to spawnDetached when none is set. spawnDetached lets SpawnSetup describe the child's
 * session, signals and streams, then leaves the wait to a background thread. ScopedLauncher swaps
 * the shared launcher, so nested replacements must end in reverse order of their creation.
 */
#include "platform/ProcessLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/Mutex.h"

extern char** environ;

namespace ostrel::platform {
namespace {

Mutex gLauncherMutex;
Launcher gLauncher OSTREL_GUARDED_BY(gLauncherMutex);  // empty: spawnDetached

// Owns the spawn attributes and file actions.
class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = posix_spawnattr_init(&attr_) == 0;
        ok_ = posix_spawn_file_actions_init(&actions_) == 0 && ok_;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(const std::string& workDir) {
        if (!ok_) return ENOMEM;
        // SIGPIPE is ignored in this process; the child gets it back.
        sigset_t restored;
        sigset_t none;
        sigemptyset(&restored);
        sigaddset(&restored, SIGPIPE);
        sigemptyset(&none);
        // The two signal sets below take effect only with their flags. An ignored signal stays
        // ignored across exec, so SIGPIPE needs an explicit reset; the empty mask keeps the child
        // from inheriting signals blocked in the calling thread.
        int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &restored);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
        for (int fd = 0; fd <= 2 && rc == 0; ++fd)
            rc = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc == 0 && !workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions_, workDir.c_str());
        return rc;
    }
    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

}  // namespace

int spawnDetached(const std::vector<std::string>& argv, const std::string& workDir) {
    if (argv.empty() || argv[0].empty()) return EINVAL;
    SpawnSetup setup;
    if (int rc = setup.prepare(workDir); rc != 0) return rc;
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the null pointer added after
    // them ends the list for exec.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
    if (rc != 0) return rc;
    // An ended child stays a zombie until it is waited for. The pid is captured by value because
    // this function may return before the thread runs.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

int launchDetached(const std::vector<std::string>& argv, const std::string& workDir) {
    Launcher launcher;
    {
        MutexLock guard(gLauncherMutex);
        // The copy is called after the lock is released, so a slow launcher, or one that installs
        // another, does not block on this mutex.
        launcher = gLauncher;
    }
    return launcher ? launcher(argv, workDir) : spawnDetached(argv, workDir);
}

int openWithDesktop(const std::string& target) { return launchDetached({"xdg-open", target}); }

ScopedLauncher::ScopedLauncher(Launcher launcher) {
    MutexLock guard(gLauncherMutex);
    previous_ = std::move(gLauncher);
    gLauncher = std::move(launcher);
}

ScopedLauncher::~ScopedLauncher() {
    MutexLock guard(gLauncherMutex);
    gLauncher = std::move(previous_);
}

}  // namespace ostrel::platform
