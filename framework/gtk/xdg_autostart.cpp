#include "xdg_autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace fw::gtk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kDeletedSuffix = " (deleted)";

std::string errno_text(int code) { return std::strerror(code); }

// Only an absolute value counts: the base directory rules ignore a relative one.
std::optional<fs::path> absolute_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

Result<fs::path> config_home() {
    if (auto configured = absolute_from("XDG_CONFIG_HOME")) return *configured;
    if (auto home = absolute_from("HOME")) return *home / ".config";
    const char* fallback = g_get_home_dir();
    if (fallback && *fallback && fs::path(fallback).is_absolute()) return fs::path(fallback) / ".config";
    return err("cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

// A key file's string escapes; the value never starts with a blank (it is quoted then).
std::string escape_string_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

Result<std::string> own_program() {
    std::error_code error;
    std::string path = fs::read_symlink("/proc/self/exe", error).string();
    if (error) return err("cannot find this program's own file: " + error.message());
    // The file was replaced while running (an update): the new one is what should start.
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - std::strlen(kDeletedSuffix));
    return path;
}

Status write_atomically(const fs::path& target, const std::string& content) {
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return err("cannot write " + target.string() + ": " + errno_text(errno));
    auto fail = [&](const std::string& step) {
        const std::string reason = errno_text(errno);
        ::close(fd);
        ::unlink(temporary.c_str());
        return err("cannot write " + target.string() + " (" + step + "): " + reason);
    };
    if (::fchmod(fd, 0644) != 0) return fail("mode");
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return fail("write");
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        const std::string reason = errno_text(errno);
        ::unlink(temporary.c_str());
        return err("cannot write " + target.string() + ": " + reason);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string reason = errno_text(errno);
        ::unlink(temporary.c_str());
        return err("cannot write " + target.string() + ": " + reason);
    }
    // The rename itself survives a crash only once the folder is on disk.
    if (const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

// True when the key is present and reads `value`.
bool boolean_is(GKeyFile* file, const char* key, bool value) {
    GError* error = nullptr;
    const gboolean read = g_key_file_get_boolean(file, kEntryGroup, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return (read == TRUE) == value;
}

}  // namespace

std::string desktop_exec_value(const std::string& program) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = program.find_first_of(kReserved) != std::string::npos;
    std::string argument;
    if (quote) argument.push_back('"');
    for (char c : program) {
        if (c == '%') {
            argument += "%%";  // field codes begin with '%'
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument.push_back('\\');
        argument.push_back(c);
    }
    if (quote) argument.push_back('"');
    return escape_string_value(argument);
}

Result<fs::path> XdgAutostart::entry_path() const {
    const std::string identifier = host_.app_identifier();
    if (identifier.empty()) return err("the application has no identifier to name its autostart entry");
    if (identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos) {
        return err("the application identifier `" + identifier + "` cannot name a file");
    }
    auto base = config_home();
    if (!base) return base.failure();
    return base.value() / "autostart" / (identifier + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
    std::lock_guard lock(mutex_);
    auto path = entry_path();
    if (!path) return path.failure();
    std::error_code error;
    const fs::file_status status = fs::status(path.value(), error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return err("cannot read " + path.value().string() + ": " + error.message());
    }
    if (!fs::exists(status)) return false;

    GKeyFile* file = g_key_file_new();
    GError* load_error = nullptr;
    const bool loaded = g_key_file_load_from_file(file, path.value().c_str(), G_KEY_FILE_NONE, &load_error);
    // An entry the session cannot read starts nothing.
    const bool enabled = loaded && g_key_file_has_group(file, kEntryGroup) && !boolean_is(file, "Hidden", true) &&
                         !boolean_is(file, "X-GNOME-Autostart-enabled", false);
    if (load_error) g_error_free(load_error);
    g_key_file_free(file);
    return enabled;
}

Status XdgAutostart::enable() {
    std::lock_guard lock(mutex_);
    auto path = entry_path();
    if (!path) return path.failure();
    auto program = own_program();
    if (!program) return program.failure();
    if (!g_utf8_validate(program.value().data(), static_cast<gssize>(program.value().size()), nullptr)) {
        return err("this program's path is not UTF-8, which an autostart entry cannot hold: " + program.value());
    }
    std::error_code error;
    fs::create_directories(path.value().parent_path(), error);
    if (error) return err("cannot create " + path.value().parent_path().string() + ": " + error.message());

    std::string name = host_.app_name();
    if (name.empty()) name = path.value().stem().string();
    const std::string entry = std::string("[") + kEntryGroup + "]\n" +
                              "Type=Application\n"
                              "Name=" +
                              escape_string_value(name) + "\n" + "Exec=" + desktop_exec_value(program.value()) + "\n" +
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    return write_atomically(path.value(), entry);
}

Status XdgAutostart::disable() {
    std::lock_guard lock(mutex_);
    auto path = entry_path();
    if (!path) return path.failure();
    std::error_code error;
    fs::remove(path.value(), error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return err("cannot remove " + path.value().string() + ": " + error.message());
    }
    return {};
}

}  // namespace fw::gtk
