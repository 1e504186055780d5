// A small process layer for the external shader compilers: find a program on PATH and run it to
// completion with the caller's standard streams, working directory and environment. It owns no
// state; every child it starts has been waited for when `run` returns or throws.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace subprocess {

struct SubprocessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The first item of the command names no existing file.
struct CommandNotFoundError : SubprocessError {
    using SubprocessError::SubprocessError;
};

// posix_spawn refused to start the child.
struct SpawnError : SubprocessError {
    using SubprocessError::SubprocessError;
};

// A system call around the child failed.
struct OSError : SubprocessError {
    using SubprocessError::SubprocessError;
};

enum class PipeOption { inherit };

// Only the defaults are supported; `run` refuses any other value with SubprocessError.
struct RunOptions {
    PipeOption cin = PipeOption::inherit;
    PipeOption cout = PipeOption::inherit;
    PipeOption cerr = PipeOption::inherit;
    bool new_process_group = false;
    std::string cwd;
    double timeout = -1.0;
    bool check = false;
    std::map<std::string, std::string> env;
};

struct CompletedProcess {
    std::vector<std::string> args;
    // The exit status, or minus the signal number when a signal ended the child.
    int returncode = 0;
};

// The path of the first executable regular file `name` in the absolute directories of PATH, or "".
std::string find_program(const std::string& name);

// Starts command[0] (a path) with the other items as its arguments and waits until it has ended.
CompletedProcess run(std::vector<std::string> command, RunOptions options = {});

}  // namespace subprocess
