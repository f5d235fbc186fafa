/*
 * Writes tray icon pixels as PNG files into one private folder per object, made on the first write
 * under the user's runtime folder. ensure_folder first sweeps stale folders with the same prefix,
 * then makes one named prefix, process id and a random suffix. write checks the image, saves it to
 * a .part file and renames it into place. A process-wide set records the folders made here; the
 * sweep spares them, and its static destructor removes any still listed at exit.
 */
#include "tray_icon_files.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

namespace fw::gtk {
namespace {

namespace fs = std::filesystem;

// Icon names travel over D-Bus and through icon lookups: plain characters only.
std::string plain(const std::string& text) {
    std::string out;
    // Anything outside letters, digits, '-', '_' and '.' becomes '_', so "my app!" becomes
    // "my_app_". An empty input becomes "icon".
    for (unsigned char c : text) out.push_back(std::isalnum(c) || c == '-' || c == '_' || c == '.' ? char(c) : '_');
    return out.empty() ? std::string("icon") : out;
}

void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The folders this process has made. The program may end with std::exit, which never
// destroys the backend: they go when the process ends all the same.
class MadeFolders {
public:
    ~MadeFolders() {
        for (const auto& folder : folders_) remove_folder(folder);
    }
    void add(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        folders_.insert(folder);
    }
    void remove(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        folders_.erase(folder);
    }
    bool contains(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        return folders_.count(folder) != 0;
    }

private:
    std::mutex mutex_;
    std::set<fs::path> folders_;
};

MadeFolders& made_folders() {
    // Made on first use and destroyed at process exit, when its destructor removes every folder
    // still listed.
    static MadeFolders folders;
    return folders;
}

// Folders "<prefix><pid>-…" left by a process that ended without cleaning up (a crash, or this
// very process before it restarted itself in place).
void sweep_stale(const fs::path& runtime, const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // For "app-tray-1234-abcdef" the digits are "1234". An empty or non-numeric run, or one
        // longer than nine digits, is skipped, so stol cannot overflow a pid.
        const std::size_t end = name.find('-', prefix.size());
        if (end == std::string::npos || end == prefix.size()) continue;
        const std::string digits = name.substr(prefix.size(), end - prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        const bool ours = pid == ::getpid();
        // Signal 0 only checks for the process. ESRCH means there is none, while another failure
        // such as EPERM means it exists, and its folder is kept.
        const bool gone = !ours && ::kill(pid, 0) != 0 && errno == ESRCH;
        // A folder bearing this process's id that the set does not list was not made by this run,
        // so it is removed too.
        if ((ours && !made_folders().contains(entry.path())) || gone) remove_folder(entry.path());
    }
}

}  // namespace

TrayIconFiles::~TrayIconFiles() {
    if (folder_.empty()) return;
    remove_folder(folder_);
    made_folders().remove(folder_);
}

Status TrayIconFiles::ensure_folder() {
    if (!folder_.empty()) return {};
    const fs::path runtime = g_get_user_runtime_dir();
    const std::string prefix = plain(owner_.empty() ? std::string("app") : owner_) + "-tray-";
    sweep_stale(runtime, prefix);
    std::string pattern = (runtime / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // g_mkdtemp_full fills in the XXXXXX inside pattern and makes the folder with mode 0700, so
    // pattern holds the real name on success.
    if (!g_mkdtemp_full(pattern.data(), 0700)) {
        return err("cannot create the tray icon folder in " + runtime.string() + ": " + g_strerror(errno));
    }
    folder_ = pattern;
    made_folders().add(folder_);
    return {};
}

Result<TrayIconFiles::Written> TrayIconFiles::write(const std::string& stem, const RgbaImage& image) {
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    // Exactly four bytes per pixel are required (a 2x3 image needs 24 bytes), and width*4 and
    // height must fit in int for gdk-pixbuf.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != expected ||
        image.width > std::numeric_limits<int>::max() / 4 || image.height > std::numeric_limits<int>::max()) {
        return err("the tray icon is not " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                   " RGBA pixels (" + std::to_string(image.rgba.size()) + " bytes)");
    }
    if (auto made = ensure_folder(); !made) return made.failure();

    // The counter makes each name new within the folder, so stem "main" gives main-1.png, then
    // main-2.png.
    const std::string name = plain(stem) + "-" + std::to_string(++counter_);
    const fs::path target = folder_ / (name + ".png");
    const fs::path partial = folder_ / (name + ".png.part");
    const int width = static_cast<int>(image.width);
    // The pixbuf borrows image.rgba without copying and with no destroy function, so it is
    // released right after the save while the image is still alive.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                                 static_cast<int>(image.height), width * 4, nullptr, nullptr);
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string reason = error ? error->message : "unknown error";
        g_clear_error(&error);
        (void)g_remove(partial.c_str());
        return err("cannot write the tray icon " + target.string() + ": " + reason);
    }
    // Renamed into place, so a host never reads half an image.
    if (g_rename(partial.c_str(), target.c_str()) != 0) {
        const std::string reason = g_strerror(errno);
        (void)g_remove(partial.c_str());
        return err("cannot write the tray icon " + target.string() + ": " + reason);
    }
    return Written{target};
}

}  // namespace fw::gtk
