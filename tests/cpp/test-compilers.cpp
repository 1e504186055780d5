// The process layer, the compiler front (with fake compilers written as shell scripts, and with the
// real glslang) and the project's clspv stand-in. Every case runs in a scratch working directory.
#include "vorn-compilers.hpp"
#include "vorn-spv-reflection.hpp"
#include "vorn-subprocess.hpp"

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Words = std::vector<uint32_t>;
using Strings = std::vector<std::string>;

// Replaces PATH for one scope and restores the old value.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) : mOld(std::getenv("PATH")) {
        setenv("PATH", value.c_str(), 1);
    }
    // The destructor puts back the string captured at construction, so any PATH change made inside
    // the scope is undone as well.
    ~ScopedPath() { setenv("PATH", mOld.c_str(), 1); }
    // Copying is deleted because each copy would restore the old PATH again in its own destructor.
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string mOld;
};

// Reads PATH at call time, so inside a ScopedPath it returns the replaced value; tests append it
// after their own directory so ordinary tools such as sh still resolve.
std::string currentPath() { return std::getenv("PATH"); }

// The stream is a temporary that is flushed and closed at the end of its statement, before the
// permissions are set; binary mode keeps the text byte for byte, and the 0644 default leaves the
// file without execute bits.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// A missing file makes the stream fail, so the iterator range is empty and the result is an empty
// string.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Newlines are stripped; a missing file yields an empty list, so an absent log never equals an
// expected non-empty one.
Strings readLines(const fs::path& path) {
    std::ifstream file(path);
    Strings lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// symlink_status does not follow links, so a dangling link or a fifo still counts as present where
// following the link would report nothing.
bool onDisk(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The class and text of what `action` throws, or "no error".
std::string failureOf(const std::function<void()>& action) {
    // Handlers are tried in the order written, so each subprocess error type is reported under its
    // own name before a broader handler below can match it; exceptions outside std::exception are
    // not caught.
    try {
        action();
    } catch (const subprocess::CommandNotFoundError& e) {
        return std::string("CommandNotFoundError: ") + e.what();
    } catch (const subprocess::SpawnError& e) {
        return std::string("SpawnError: ") + e.what();
    } catch (const subprocess::SubprocessError& e) {
        return std::string("SubprocessError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    // Reached only when the action returns normally; the tests compare against this exact text.
    return "no error";
}

// Owner read, write and execute; group and others read and execute, so the fake scripts can be
// started.
const fs::perms EXECUTABLE = fs::perms(0755);

// Whether a lock on the working directory, taken through a description of its own, would be granted now.
bool workingDirectoryUnlocked() {
    // flock locks belong to the open file description, so this fresh descriptor conflicts with a
    // lock held through any other one, even one held by this same process.
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened reports locked, so the check fails rather than passing.
    if (fd < 0) return false;
    // LOCK_NB makes a conflicting lock fail at once instead of waiting; a lock that is granted is
    // released by the close below.
    const bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return unlocked;
}

TEST(Subprocess, RunsAProgramFoundOnPath) {
    const test_support::ScopedWorkingDirectory scratch;
    fs::create_directory("bin");
    // The probe prints each argument and the inherited variable on separate lines, then exits 3,
    // so argument passing, environment inheritance and exit status are all checked by one run.
    writeFile("bin/rizaro-probe", "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$RIZARO_PROBE\" > seen.txt\nexit 3\n",
              EXECUTABLE);
    // The scratch bin comes first, so the lookup finds this probe and not any other program of
    // that name.
    const ScopedPath path(scratch.path() + "/bin:" + currentPath());
    // Set only in the parent; the child sees it because the run passes no environment of its own.
    setenv("RIZARO_PROBE", "inherited", 1);

    const std::string program = subprocess::find_program("rizaro-probe");
    EXPECT_EQ(program, scratch.path() + "/bin/rizaro-probe");
    // "two words" reaches the child as one argument because each vector entry becomes one argv
    // entry, with no shell splitting.
    const subprocess::CompletedProcess done = subprocess::run({program, "one", "two words"}, {});
    // Unset straight after the run so the variable does not reach later tests.
    unsetenv("RIZARO_PROBE");

    EXPECT_EQ(done.returncode, 3);
    EXPECT_EQ(done.args, (Strings{program, "one", "two words"}));
    // Written relative to the child's working directory, which is ours.
    EXPECT_EQ(readLines("seen.txt"), (Strings{"one", "two words", "inherited"}));
}

// CPython ignores some signals and may block others; the child must start from the defaults.
TEST(Subprocess, ChildSignalsStartFromTheirDefaults) {
    const test_support::ScopedWorkingDirectory scratch;
    writeFile("kill-term", "#!/bin/sh\nkill -TERM $$\nexit 0\n", EXECUTABLE);
    writeFile("kill-int", "#!/bin/sh\nkill -INT $$\nexit 0\n", EXECUTABLE);

    struct sigaction ignore {};
    struct sigaction previousTerm {};
    ignore.sa_handler = SIG_IGN;
    // An ignored disposition survives exec, so without a reset in the child kill -TERM would not
    // end the script.
    sigaction(SIGTERM, &ignore, &previousTerm);
    sigset_t blockInt;
    sigset_t previousMask;
    sigemptyset(&blockInt);
    sigaddset(&blockInt, SIGINT);
    // The blocked mask is inherited across exec too, so this tests a separate reset from the
    // SIGTERM case.
    sigprocmask(SIG_BLOCK, &blockInt, &previousMask);

    // A negative returncode means the child died of that signal, which is what the expectations
    // below compare.
    const int termStatus = subprocess::run({scratch.path() + "/kill-term"}, {}).returncode;
    const int intStatus = subprocess::run({scratch.path() + "/kill-int"}, {}).returncode;

    // The mask and handler are restored before any expectation is checked, so a failure cannot
    // leave the test process with SIGINT blocked or SIGTERM ignored.
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    EXPECT_EQ(termStatus, -SIGTERM) << "an ignored signal stayed ignored in the child";
    EXPECT_EQ(intStatus, -SIGINT) << "a blocked signal stayed blocked in the child";
}

// A handler installed without SA_RESTART interrupts the wait for the child; the run waits on.
TEST(Subprocess, WaitsThroughInterruptedWaits) {
    const test_support::ScopedWorkingDirectory scratch;
    writeFile("slow", "#!/bin/sh\nsleep 0.3\nexit 7\n", EXECUTABLE);

    // static because the handler is a captureless lambda and cannot capture; volatile sig_atomic_t
    // is the type a handler may safely write.
    static volatile sig_atomic_t interruptions = 0;
    struct sigaction count {};
    struct sigaction previous {};
    // A captureless lambda converts to the plain function pointer sa_handler expects.
    count.sa_handler = [](int) { interruptions = interruptions + 1; };
    // sa_flags stays zero from value-initialization, so SA_RESTART is not set and each alarm makes
    // a blocking wait return with EINTR.
    sigemptyset(&count.sa_mask);
    sigaction(SIGALRM, &count, &previous);
    // The first alarm fires after 20 ms and then every 20 ms, so the 0.3 s sleep takes about
    // fifteen of them.
    const itimerval every20ms{{0, 20000}, {0, 20000}};
    itimerval previousTimer{};
    setitimer(ITIMER_REAL, &every20ms, &previousTimer);

    // Any throw from an interrupted wait is turned into text, so the timer and handler are
    // restored before the result is judged.
    const std::string failure = failureOf([&] {
        EXPECT_EQ(subprocess::run({scratch.path() + "/slow"}, {}).returncode, 7);
    });

    setitimer(ITIMER_REAL, &previousTimer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(failure, "no error");
    // Shows alarms really arrived during the run; without them the test would pass without
    // exercising an interrupted wait.
    EXPECT_GT(static_cast<int>(interruptions), 0);
}

TEST(Subprocess, RefusesWhatItCannotStart) {
    const test_support::ScopedWorkingDirectory scratch;
    const std::string noShebang = scratch.path() + "/no-shebang";
    const std::string program = scratch.path() + "/true";
    // Executable but without a shebang: posix_spawn passes it to execve, which fails with ENOEXEC
    // rather than falling back to a shell.
    writeFile(noShebang, "echo hello\n", EXECUTABLE);
    // A script that does nothing, so in the option rows the failure can only come from the option.
    writeFile(program, "#!/bin/sh\n", EXECUTABLE);
    // Starts from default RunOptions and changes one field, so each row exercises exactly one
    // unsupported option.
    auto withOption = [](const std::function<void(subprocess::RunOptions&)>& set) {
        subprocess::RunOptions options;
        set(options);
        return options;
    };

    struct Case {
        const char* name;
        Strings command;
        subprocess::RunOptions options;
        std::string failure;
    };
    // Not-found texts end with the program name, which is empty for the first two rows, leaving a
    // trailing space; the option rows show each option is refused even with harmless values such
    // as timeout 0.0.
    const std::vector<Case> cases = {
        {"no command", {}, {}, "CommandNotFoundError: command not found "},
        {"an empty program", {""}, {}, "CommandNotFoundError: command not found "},
        {"a missing file", {scratch.path() + "/missing"}, {}, "CommandNotFoundError: command not found " +
                                                                  scratch.path() + "/missing"},
        {"a directory", {scratch.path()}, {}, "CommandNotFoundError: command not found " + scratch.path()},
        {"an executable without a shebang", {noShebang}, {},
         "SpawnError: posix_spawn failed with error: " + std::string(std::strerror(ENOEXEC))},
        {"a new process group", {program}, withOption([](auto& o) { o.new_process_group = true; }),
         "SubprocessError: subprocess::run does not support the option new_process_group!"},
        {"a working directory", {program}, withOption([](auto& o) { o.cwd = "/"; }),
         "SubprocessError: subprocess::run does not support the option cwd!"},
        {"a time limit", {program}, withOption([](auto& o) { o.timeout = 0.0; }),
         "SubprocessError: subprocess::run does not support the option timeout!"},
        {"a checked status", {program}, withOption([](auto& o) { o.check = true; }),
         "SubprocessError: subprocess::run does not support the option check!"},
        {"an environment", {program}, withOption([](auto& o) { o.env = {{"A", "B"}}; }),
         "SubprocessError: subprocess::run does not support the option env!"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf([&] { subprocess::run(row.command, row.options); }), row.failure);
    }
}

TEST(Subprocess, FindProgramTakesExecutableFilesInAbsoluteDirectories) {
    const test_support::ScopedWorkingDirectory scratch;
    const std::string root = scratch.path();
    for (const char* directory : {"relative", "plain", "good", "folder/tool"}) {
        fs::create_directories(directory);
    }
    // This tool in the working directory must never be found, which shows relative and empty PATH
    // entries are not resolved against the working directory.
    writeFile("tool", "#!/bin/sh\n", EXECUTABLE);
    writeFile("relative/tool", "#!/bin/sh\n", EXECUTABLE);
    // Left at the default 0644, so it has no execute bit.
    writeFile("plain/tool", "#!/bin/sh\n");
    writeFile("good/tool", "#!/bin/sh\n", EXECUTABLE);

    struct Case {
        const char* name;
        std::string path;
        std::string found;
    };
    // "::" holds three empty entries that a shell would read as the working directory; folder/tool
    // is a directory, skipped even though directories carry execute bits.
    const std::vector<Case> cases = {
        {"an absolute directory", root + "/good", root + "/good/tool"},
        {"a relative entry is skipped", "relative:" + root + "/good", root + "/good/tool"},
        {"only a relative entry", "relative", ""},
        {"empty entries are not the working directory", "::", ""},
        {"a file without execute permission is skipped", root + "/plain:" + root + "/good", root + "/good/tool"},
        {"a directory of that name is skipped", root + "/folder:" + root + "/good", root + "/good/tool"},
        {"nothing executable", root + "/plain", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own PATH, restored when the row's iteration ends.
        const ScopedPath path(row.path);
        EXPECT_EQ(subprocess::find_program("tool"), row.found);
    }
}

// Pairs a compile function with the program it runs, the source file it writes, the exact argument
// lines the fake logs, and the text thrown when compilation fails.
struct Language {
    const char* program;
    const char* sourceFile;
    std::function<Words(const std::string&)> compile;
    Strings arguments;
    std::string failure;
};

// The argument lists name tmp files relative to the working directory, so every compile in one
// directory uses the same fixed names.
const std::vector<Language> LANGUAGES = {
    {"glslang", "tmp.comp", vorn_compilers::compileGLSL,
     {"tmp.comp", "-S", "comp", "-V", "-o", "tmp.spv", "--target-env", "vulkan1.3"}, "compile with glslang failed!"},
    {"clspv", "tmp.cl", vorn_compilers::compileCL, {"tmp.cl", "-o", "tmp.spv", "-w"}, "compile with clspv failed!"},
};

// Eight bytes: the SPIR-V magic number and the version word 1.0, little-endian.
const char* const WRITE_MODULE = "printf '\\003\\002\\043\\007\\000\\000\\001\\000' > tmp.spv\n";
// The eight bytes of WRITE_MODULE read as two little-endian words.
const Words MODULE_WORDS = {0x07230203, 0x00010000};
// Marks rows whose expected text is the language's own failure message, so one case table serves
// both compilers.
const std::string LANGUAGE_FAILURE = "<the language's failure>";

// Each fake compiler logs its arguments and whether the working directory is locked while it runs,
// then runs the row's script there. The lock is released on every way out.
TEST(CompilerFront, RunsTheCompilerOnFixedFiles) {
    // staleOutput puts a valid module at tmp.spv before the run; sourceIsLink makes the source
    // path a link to another file.
    enum class Before { nothing, staleOutput, sourceIsLink };
    struct Case {
        const char* name;
        Before before;
        std::string script;
        Words words;          // when the run succeeds
        std::string failure;  // empty when the run succeeds
    };
    // With 10 bytes, 10 / 4 gives 2 whole words and the 2 extra bytes are dropped; output written
    // before a non-zero exit or a kill is not returned; a link or a fifo at tmp.spv is refused
    // before it is read.
    const std::vector<Case> cases = {
        {"valid output", Before::nothing, WRITE_MODULE, MODULE_WORDS, ""},
        {"no output", Before::nothing, "exit 0\n", {}, LANGUAGE_FAILURE},
        {"10 bytes give 2 words", Before::nothing,
         "printf '\\003\\002\\043\\007\\000\\000\\001\\000\\377\\377' > tmp.spv\n", MODULE_WORDS, ""},
        {"a stale output is never returned", Before::staleOutput, "exit 0\n", {}, LANGUAGE_FAILURE},
        {"a non-zero exit with output", Before::nothing, WRITE_MODULE + std::string("exit 1\n"), {},
         LANGUAGE_FAILURE},
        {"killed by a signal after writing output", Before::nothing, WRITE_MODULE + std::string("kill -KILL $$\n"),
         {}, LANGUAGE_FAILURE},
        {"an output that is a link", Before::nothing,
         WRITE_MODULE + std::string("mv tmp.spv real.spv\nln -s real.spv tmp.spv\n"), {},
         "compiler output is not a regular file!"},
        {"an output that is a pipe", Before::nothing, "mkfifo tmp.spv\n", {}, "compiler output is not a regular file!"},
        {"a stale source link is replaced, not followed", Before::sourceIsLink, WRITE_MODULE, MODULE_WORDS, ""},
    };
    // Two lines and no final newline, so the source file is checked byte for byte.
    const std::string source = "source text\nwith two lines";

    for (const Language& language : LANGUAGES) {
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(language.program) + ": " + row.name);
            const test_support::ScopedWorkingDirectory scratch;
            fs::create_directory("bin");
            // The fake logs its arguments, then tries a non-blocking flock on the directory:
            // "locked" means the compiler front holds the lock while the compiler runs.
            writeFile(std::string("bin/") + language.program,
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.log\n"
                      "if flock -n . true; then echo free; else echo locked; fi > lock.log\n" + row.script,
                      EXECUTABLE);
            const ScopedPath path(scratch.path() + "/bin:" + currentPath());
            if (row.before == Before::staleOutput) {
                // The same eight bytes the fake writes, so an empty result here proves the stale
                // file was not returned.
                writeFile("tmp.spv", std::string("\x03\x02\x23\x07\x00\x00\x01\x00", 8));
            }
            if (row.before == Before::sourceIsLink) {
                writeFile("victim", "untouched");
                // A relative link inside the scratch directory; writing through it would change
                // victim.
                fs::create_symlink("victim", language.sourceFile);
            }

            Words words;
            const std::string failure = failureOf([&] { words = language.compile(source); });

            // An empty row failure expects success, the marker expects the language's message, and
            // any other text is expected with the generic error prefix.
            EXPECT_EQ(failure, row.failure.empty()                ? "no error"
                               : row.failure == LANGUAGE_FAILURE ? "error: " + language.failure
                                                                 : "error: " + row.failure);
            EXPECT_EQ(words, row.words);
            EXPECT_EQ(readLines("args.log"), language.arguments);
            // Exactly one "locked" line shows the lock was held during the compiler run.
            EXPECT_EQ(readLines("lock.log"), Strings{"locked"});
            // The lock is gone after return or throw.
            EXPECT_TRUE(workingDirectoryUnlocked());
            // The source ends up a regular file with mode 0600 holding the text, not a file
            // written through the link.
            EXPECT_EQ(fs::symlink_status(language.sourceFile).type(), fs::file_type::regular);
            EXPECT_EQ(fs::status(language.sourceFile).permissions(), fs::perms(0600));
            EXPECT_EQ(readFile(language.sourceFile), source);
            // tmp.spv is removed on every path, including the link and fifo cases; onDisk also
            // counts a dangling link.
            EXPECT_FALSE(onDisk("tmp.spv"));
            if (row.before == Before::sourceIsLink) {
                EXPECT_EQ(readFile("victim"), "untouched");
            }
        }
    }
}

TEST(CompilerFront, RealGlslang) {
    const test_support::ScopedWorkingDirectory scratch;
    const std::string good = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    const Words words = vorn_compilers::compileGLSL(good);
    // More than the five-word SPIR-V header, so at least one instruction follows it.
    ASSERT_GT(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    // The source file stays behind after compiling; only the output is removed.
    EXPECT_EQ(readFile("tmp.comp"), good);
    EXPECT_FALSE(onDisk("tmp.spv"));

    // A compile error becomes the generic glslang failure, and no output is left behind either.
    EXPECT_EQ(failureOf([] { vorn_compilers::compileGLSL("#version 450\nvoid main() { undeclared = 1; }\n"); }),
              "error: compile with glslang failed!");
    EXPECT_FALSE(onDisk("tmp.spv"));
}

TEST(CompilerFront, NoClspvOnPath) {
    const test_support::ScopedWorkingDirectory scratch;
    fs::create_directory("empty");
    // PATH holds only an empty directory, so no clspv can be found.
    const ScopedPath path(scratch.path() + "/empty");
    EXPECT_EQ(failureOf([] { vorn_compilers::compileCL("__kernel void k() {}\n"); }),
              "CommandNotFoundError: command not found ");
    // The source is written even though the compiler is never found.
    EXPECT_EQ(readFile("tmp.cl"), "__kernel void k() {}\n");
}

class ClspvStandIn : public testing::Test {
protected:
    void SetUp() override {
        const char* tools = std::getenv("RIZARO_TEST_TOOLS");
        // A fatal failure in SetUp stops the test body from running.
        ASSERT_NE(tools, nullptr) << "RIZARO_TEST_TOOLS is not set";
        // optional because the ScopedPath can only be built once the variable has been read.
        mPath.emplace(std::string(tools) + ":" + currentPath());
    }

    // Declared before mPath, so it is destroyed after it: PATH is restored before the working
    // directory is.
    test_support::ScopedWorkingDirectory mScratch;
    std::optional<ScopedPath> mPath;
};

TEST_F(ClspvStandIn, TwoKernelsHaveTheRealCompilersShape) {
    const std::string source = R"(// comments are allowed
__kernel void scale(__global float* data, float factor) {
    int i = get_global_id(0);
    data[i] = data[i] * factor;
}

/* "out" is a GLSL keyword, which the stand-in must cope with */
__kernel void add(__global const int* a, __global const int* b, __global uint* out, int n, uint bias) {
    int i = get_global_id(0) + get_local_id(1) * get_local_size(2) * get_group_id(2);
    if (i < n) {
        out[i] = a[i] + b[i] + bias;
    }
}
)";
    const Words words = vorn_compilers::compileCL(source);
    ASSERT_GT(words.size(), 5u);
    // Words are written in host byte order, four bytes each.
    std::ofstream("module.spv", std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    // Exit status 0 means spirv-val accepted the module for Vulkan 1.3.
    EXPECT_EQ(std::system("spirv-val --target-env vulkan1.3 module.spv"), 0);

    struct Case {
        const char* entryPoint;
        uint32_t buffers;
        uint32_t pushSize;
    };
    // Three specialization entries with ids 0 to 2, each four bytes, at offsets 0, 4 and 8.
    const std::vector<vk::SpecializationMapEntry> workgroupIds = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
    // scale has one buffer and one float (4 bytes of push constants); add has three buffers plus
    // int n and uint bias (8 bytes).
    for (const Case& row : std::vector<Case>{{"scale", 1, 4}, {"add", 3, 8}}) {
        SCOPED_TRACE(row.entryPoint);
        const test_support::ReflectedEntryPoint reflected = test_support::reflectEntryPoint(words, row.entryPoint);

        ASSERT_EQ(reflected.sets.size(), 1u);
        ASSERT_EQ(reflected.sets[0].size(), row.buffers);
        // Buffers are storage-buffer bindings numbered 0 upward in argument order.
        for (uint32_t b = 0; b < row.buffers; ++b) {
            EXPECT_EQ(reflected.sets[0][b].binding, b);
            EXPECT_EQ(reflected.sets[0][b].descriptorType, vk::DescriptorType::eStorageBuffer);
        }
        EXPECT_EQ(reflected.pushCount, 1u);
        EXPECT_EQ(reflected.pushOffset, 0u);
        EXPECT_EQ(reflected.pushSize, row.pushSize);
        EXPECT_EQ(reflected.specEntries, workgroupIds);
    }
}

TEST_F(ClspvStandIn, UnusedArgumentsKeepTheirPlaces) {
    struct Case {
        const char* name;
        std::string source;
        uint32_t buffers;
        uint32_t pushCount;
        uint32_t pushSize;
    };
    // An unused buffer keeps binding 0 and pushes out to binding 1; unused scalars still take
    // space, so two four-byte scalars give 8 even when one or both are unused; with no scalars
    // there is no push block.
    const std::vector<Case> cases = {
        {"an unused buffer and an unused scalar",
         "__kernel void k(__global float* unused, __global float* out, float f, int n) {\n"
         "    out[get_global_id(0)] = 1.0f;\n}\n",
         2, 1, 8},
        {"only the last scalar used", "__kernel void k(__global int* out, uint a, int b) { out[0] = b; }\n", 1, 1, 8},
        {"nothing used", "__kernel void k(__global uint* a, __global uint* b) {}\n", 2, 0, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const test_support::ReflectedEntryPoint reflected =
            test_support::reflectEntryPoint(vorn_compilers::compileCL(row.source), "k");
        ASSERT_EQ(reflected.sets.size(), 1u);
        ASSERT_EQ(reflected.sets[0].size(), row.buffers);
        for (uint32_t b = 0; b < row.buffers; ++b) EXPECT_EQ(reflected.sets[0][b].binding, b);
        EXPECT_EQ(reflected.pushCount, row.pushCount);
        EXPECT_EQ(reflected.pushOffset, 0u);
        EXPECT_EQ(reflected.pushSize, row.pushSize);
    }
}

TEST_F(ClspvStandIn, RefusesWhatItCannotTranslate) {
    // A __local pointer argument and an undeclared name both end in the generic clspv failure.
    EXPECT_EQ(failureOf([] { vorn_compilers::compileCL("__kernel void k(__local float* tile) {}\n"); }),
              "error: compile with clspv failed!");
    EXPECT_EQ(failureOf([] { vorn_compilers::compileCL("__kernel void k() { undeclared = 1; }\n"); }),
              "error: compile with clspv failed!");
}

}  // namespace
