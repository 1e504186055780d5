/*
 * Runs an external program, given by file path, through posix_spawn and waits for it to end.
 * find_program searches PATH for an executable. run refuses every option it does not implement,
 * then builds a null-terminated argv from the command strings. It spawns the child with every
 * signal at its default action and none blocked, using a SpawnAttributes object that lives only
 * for the spawn, and blocks in waitpid until the child finishes.
 */
#include "vorn-subprocess.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace subprocess {

namespace {

// stat follows symbolic links, so a link to a regular file counts. A failed stat counts as not a
// file.
bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void refuseUnsupported(bool unsupported, const char* option) {
    if (unsupported) {
        throw SubprocessError(std::string("subprocess::run does not support the option ") + option + "!");
    }
}

// Owns one initialised spawn-attribute object for the length of a spawn.
class SpawnAttributes {
public:
    SpawnAttributes() { check(posix_spawnattr_init(&mAttributes), "posix_spawnattr_init"); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&mAttributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The child must not inherit the handlers and mask of its parent (CPython installs both),
    // so every signal goes back to its default action and none is blocked.
    void resetSignals() {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        check(posix_spawnattr_setsigdefault(&mAttributes, &all), "posix_spawnattr_setsigdefault");
        check(posix_spawnattr_setsigmask(&mAttributes, &none), "posix_spawnattr_setsigmask");
        check(posix_spawnattr_setflags(&mAttributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
              "posix_spawnattr_setflags");
    }

    const posix_spawnattr_t* get() const { return &mAttributes; }

private:
    static void check(int error, const char* call) {
        if (error != 0) {
            throw OSError(std::string(call) + " failed with error: " + std::strerror(error));
        }
    }

    posix_spawnattr_t mAttributes;
};

}  // namespace

// Returns the first absolute PATH entry that holds a regular, executable file of that name.
// Returns an empty string when PATH is unset or no entry matches.
std::string find_program(const std::string& name) {
    const char* searchPath = std::getenv("PATH");
    if (searchPath == nullptr) {
        return "";
    }
    std::string_view rest(searchPath);
    while (true) {
        const size_t colon = rest.find(':');
        // With no colon left, substr(0, npos) takes the whole remainder. For PATH "/usr/bin::/bin"
        // the entries seen are "/usr/bin", "" and "/bin".
        const std::string_view directory = rest.substr(0, colon);
        // Empty and relative entries would resolve against the working directory, which the
        // compilers share with their temporary files.
        if (!directory.empty() && directory.front() == '/') {
            const std::string candidate = std::string(directory) + "/" + name;
            if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return "";
        }
        rest.remove_prefix(colon + 1);
    }
}

CompletedProcess run(std::vector<std::string> command, RunOptions options) {
    // The program must be a path to an existing regular file, because PATH is not searched here.
    if (command.empty() || !isRegularFile(command.front())) {
        throw CommandNotFoundError("command not found " + (command.empty() ? std::string() : command.front()));
    }
    refuseUnsupported(options.new_process_group, "new_process_group");
    refuseUnsupported(!options.cwd.empty(), "cwd");
    refuseUnsupported(options.timeout >= 0, "timeout");
    refuseUnsupported(options.check, "check");
    refuseUnsupported(!options.env.empty(), "env");

    // argv points into the strings of command, which stays alive and unchanged until the spawn
    // returns. posix_spawn needs the trailing null pointer.
    std::vector<char*> argv;
    for (std::string& item : command) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    attributes.resetSignals();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv.front(), nullptr, attributes.get(), argv.data(), environ);
    if (spawned != 0) {
        throw SpawnError(std::string("posix_spawn failed with error: ") + std::strerror(spawned));
    }

    int status = 0;
    // Retries when a signal interrupts the wait, so a signal handled in the parent does not make
    // run fail.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw OSError(std::string("waitpid failed with error: ") + std::strerror(errno));
        }
    }
    // A child killed by a signal reports the negated signal number, so SIGKILL gives -9. Otherwise
    // the exit status is returned.
    const int returncode = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    return CompletedProcess{std::move(command), returncode};
}

}  // namespace subprocess
