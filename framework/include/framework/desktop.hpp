#pragma once
// The smaller desktop services behind the plug-ins: notifications, start at login,
// dialogs, opening addresses, OS information.
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace fw {

class NotificationBackend {
public:
    virtual ~NotificationBackend() = default;
    virtual Status show(const std::string& title, const std::string& body) = 0;
};

class AutostartBackend {
public:
    virtual ~AutostartBackend() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

// A yes/no question as a page words it.
struct Question {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;  // the icon beside the message
    std::string yes_label = "Yes";
    std::string no_label = "No";
};

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    // Asks and waits for the answer; true for yes.
    virtual Result<bool> ask(const Question& question) = 0;
    // The plain form: an information question with the buttons "Yes" and "No".
    Result<bool> ask(const std::string& title, const std::string& message) {
        Question question;
        question.title = title;
        question.message = message;
        return ask(question);
    }
};

// Launches an address with the desktop's handler, with an argument vector, never a shell.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual Status launch(const std::string& url) = 0;
};

// Only http, https, mailto and tel addresses may be opened.
Status check_openable_url(const std::string& url);

struct OsInfo {
    std::string platform;  // "linux"
    std::string version;   // kernel release
    std::string arch;      // "x86_64"
    std::string family;    // "unix"
};
OsInfo os_info();

}  // namespace fw
