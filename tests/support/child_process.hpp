#pragma once
// A program started by a test with pipes on its standard input and output.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

class ChildProcess {
public:
    // Starts `program` with these arguments (argv[0] is the program path); throws on failure.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_line(const std::string& line);
    // The next line of its output (without the line break); none when the deadline passes
    // or the output ends first. A line longer than kMaxLineBytes comes in pieces of that size:
    // a program that writes without end cannot fill the test's memory.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024;
    pid_t pid() const { return pid_; }
    // Its exit code once it has ended; none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    std::optional<int> exit_code_;
};

}  // namespace tavrin::test_support
