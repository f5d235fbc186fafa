// An exec in place keeps the process's children; the new image knows nothing of them, so
// without a watch each one that ends stays a zombie until the program ends.
#include <glib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/gtk/gtk_backend.hpp"

namespace fw::gtk {
namespace {

// The parent of `pid` from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may hold
// spaces and parentheses, so it is read from the last one).
pid_t parent_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::string state;
    long parent = -1;
    std::istringstream rest(line.substr(name_end + 1));
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
        if (parent_of(name) == self) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

void on_child_ended(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

void reap_inherited_children() {
    for (const pid_t child : own_children()) g_child_watch_add(child, on_child_ended, nullptr);
}

}  // namespace fw::gtk
