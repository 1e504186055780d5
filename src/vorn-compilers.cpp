#include "vorn-compilers.hpp"

#include "vorn-subprocess.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace vorn_compilers {

namespace {

constexpr const char* OUTPUT_PATH = "tmp.spv";

// The file names are fixed, so two runs at once would overwrite each other's files: threads of this
// process take turns through the mutex, processes in one working directory through its lock.
std::mutex compilerRunMutex;

struct CompilerRun {
    const char* sourcePath;
    const char* program;
    std::vector<std::string> arguments;
    const char* failureMessage;
};

// Owns one open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor() { ::close(mFd); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// An exclusive flock on the working directory, released on every way out. Unlocked before it is
// closed, so a process forked meanwhile, which shares the lock, does not keep it.
class WorkingDirectoryLock {
public:
    WorkingDirectoryLock() : mDirectory(openWorkingDirectory()) {
        while (::flock(mDirectory.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw std::runtime_error("failed to lock the working directory for the compiler!");
            }
        }
    }
    ~WorkingDirectoryLock() { ::flock(mDirectory.get(), LOCK_UN); }
    WorkingDirectoryLock(const WorkingDirectoryLock&) = delete;
    WorkingDirectoryLock& operator=(const WorkingDirectoryLock&) = delete;

private:
    static int openWorkingDirectory() {
        const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("failed to lock the working directory for the compiler!");
        }
        return fd;
    }

    FileDescriptor mDirectory;
};

// Removes the compiler's output on every way out of a run; the next run removes anything left.
struct OutputRemoval {
    ~OutputRemoval() {
        std::error_code ignored;
        std::filesystem::remove(OUTPUT_PATH, ignored);
    }
};

// O_EXCL with O_NOFOLLOW: the source goes into a file this run created, never through a link.
void writeSource(const char* path, const std::string& src) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("failed to open file!");
    }
    const FileDescriptor file(fd);
    size_t written = 0;
    while (written < src.size()) {
        const ssize_t count = ::write(file.get(), src.data() + written, src.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw std::runtime_error("failed to write the whole source file!");
        }
        written += static_cast<size_t>(count);
    }
}

// N bytes of output give floor(N/4) words; trailing bytes are ignored.
std::vector<uint32_t> readOutput(const char* failureMessage) {
    const int fd = ::open(OUTPUT_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            throw std::runtime_error(failureMessage);
        }
        if (errno == ELOOP) {
            throw std::runtime_error("compiler output is not a regular file!");
        }
        throw std::runtime_error("failed to read the compiler output!");
    }
    const FileDescriptor file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw std::runtime_error("failed to read the compiler output!");
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error("compiler output is not a regular file!");
    }
    std::vector<uint32_t> words(static_cast<size_t>(status.st_size) / sizeof(uint32_t));
    char* bytes = reinterpret_cast<char*>(words.data());
    const size_t wanted = words.size() * sizeof(uint32_t);
    size_t done = 0;
    while (done < wanted) {
        const ssize_t count = ::read(file.get(), bytes + done, wanted - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw std::runtime_error("failed to read the compiler output!");
        }
        done += static_cast<size_t>(count);
    }
    return words;
}

std::vector<uint32_t> runCompiler(const CompilerRun& compiler, const std::string& src) {
    const std::lock_guard<std::mutex> lock(compilerRunMutex);
    // Declared before the output's removal, so the output is gone before another process may start.
    const WorkingDirectoryLock directoryLock;

    // remove() does not follow links, so a planted link is dropped, not its target.
    std::filesystem::remove(compiler.sourcePath);
    writeSource(compiler.sourcePath, src);
    if (!std::filesystem::exists(std::filesystem::symlink_status(compiler.sourcePath))) {
        throw std::runtime_error("file could not be generated for some reason!");
    }

    // Whatever is read afterwards can only come from this run.
    std::filesystem::remove(OUTPUT_PATH);
    const OutputRemoval removeOutput;

    std::vector<std::string> command{subprocess::find_program(compiler.program)};
    command.insert(command.end(), compiler.arguments.begin(), compiler.arguments.end());
    const subprocess::CompletedProcess completed = subprocess::run(command, subprocess::RunOptions{});
    if (completed.returncode != 0) {
        throw std::runtime_error(compiler.failureMessage);
    }
    return readOutput(compiler.failureMessage);
}

}  // namespace

std::vector<uint32_t> runGlslangSubprocess(const std::string& src) {
    static const CompilerRun glslang{
        "tmp.comp", "glslang",
        {"tmp.comp", "-S", "comp", "-V", "-o", OUTPUT_PATH, "--target-env", "vulkan1.3"},
        "compile with glslang failed!"};
    return runCompiler(glslang, src);
}

std::vector<uint32_t> runCLSPVSubprocess(const std::string& src) {
    static const CompilerRun clspv{
        "tmp.cl", "clspv", {"tmp.cl", "-o", OUTPUT_PATH, "-w"}, "compile with clspv failed!"};
    return runCompiler(clspv, src);
}

std::vector<uint32_t> compileGLSL(const std::string& src) { return runGlslangSubprocess(src); }

std::vector<uint32_t> compileCL(const std::string& src) { return runCLSPVSubprocess(src); }

}  // namespace vorn_compilers
