#pragma once
// Runs one of the operating system's own tools as a child process: a program name and an
// argument vector, never a shell, with its output dropped.
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace tavrin::services {

class SystemTool {
public:
    virtual ~SystemTool() = default;
    // Waits for the tool to end and answers its exit code; the error says why it could not
    // be started (or waited for).
    virtual fw::Result<int> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Looks the program up in PATH; standard input, output and error are the null device.
class ProcessSystemTool final : public SystemTool {
public:
    fw::Result<int> run(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace tavrin::services
