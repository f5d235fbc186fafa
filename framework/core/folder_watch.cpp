/*
 * Watches one folder with inotify on a background thread, and reports batches of added, removed
 * and attribute-changed entry names to a listener once changes have been quiet for the settle
 * time. The parent folder is watched too, so the folder may vanish and come back. When it is
 * created again, its watch is renewed and its current entries are reported as added. The
 * destructor wakes the thread through a pipe and joins it before closing any descriptor. If
 * inotify cannot start, both watches fail, or the pipe cannot be made, no thread runs and nothing
 * is reported.
 */
#include "framework/folder_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "framework/panic.hpp"
#include "thread_name.hpp"

namespace fw {
namespace {

// IN_ONLYDIR makes a watch fail unless the path is a directory.
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::filesystem::path without_trailing_separator(std::filesystem::path folder) {
    folder = folder.lexically_normal();
    // "/a/b/" becomes "/a/b", so filename() and parent_path() name the folder and its parent; "/"
    // stays as it is.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

}  // namespace

FolderWatch::FolderWatch(std::filesystem::path folder, Listener changed, std::chrono::milliseconds settle)
    : folder_(without_trailing_separator(std::move(folder))), changed_(std::move(changed)), settle_(settle) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    // The parent tells when the folder itself comes or goes.
    parent_watch_ = ::inotify_add_watch(inotify_, folder_.parent_path().c_str(), kParentEvents);
    folder_watch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents);
    // One watch is enough: when the folder does not exist yet, the parent's watch still reports
    // its creation.
    const bool watched = parent_watch_ >= 0 || folder_watch_ >= 0;
    if (!watched || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(inotify_);
        inotify_ = -1;
        return;
    }
    // The thread reads every descriptor and watch id, so it starts only after all of them are set.
    thread_ = std::thread([this] {
        detail::name_this_thread("folder watch");
        run();
    });
}

FolderWatch::~FolderWatch() {
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {inotify_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void FolderWatch::run() {
    alignas(inotify_event) char buffer[4096];
    std::vector<FolderChange> changes;
    // The settle time counts from the last change, not from the last word of the kernel: a busy
    // parent folder does not hold the folder's changes back.
    auto due = std::chrono::steady_clock::now();
    while (true) {
        int timeout = -1;
        if (!changes.empty()) {
            // Rounding up keeps poll from waking a millisecond early and spinning, and an overdue
            // batch gives a zero timeout; with nothing pending, -1 blocks until an event arrives.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake request wins over pending changes, which are then dropped unreported.
        if (fds[1].revents != 0) return;
        if (ready > 0) {
            const std::size_t before = changes.size();
            // Because the descriptor is nonblocking, read may return -1, and then take_events
            // reads nothing.
            take_events(buffer, ::read(inotify_, buffer, sizeof buffer), changes);
            // With a settle time of 100 ms, a change at 0 ms is due at 100 ms, and another at 60
            // ms moves it to 160 ms.
            if (changes.size() > before) due = std::chrono::steady_clock::now() + settle_;
            if (std::chrono::steady_clock::now() < due) continue;
        }
        if (changes.empty()) continue;
        try {
            // The listener runs on the watch thread, and its exceptions are reported so that the
            // thread keeps watching.
            changed_(changes);
        } catch (...) {
            report_panic(panic_info_from_current_exception("folder watch"));
        }
        changes.clear();
    }
}

void FolderWatch::take_events(const char* buffer, long length, std::vector<FolderChange>& changes) {
    const std::string folder_name = folder_.filename().string();
    for (long offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Each record is a header followed by len bytes of name, which are zero-padded, so the
        // offset moves by both.
        offset += static_cast<long>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (parent_watch_ >= 0 && event->wd == parent_watch_) {
            // Parent events about any other name are ignored.
            if (name != folder_name) continue;
            if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                watch_folder(changes);
            } else if (folder_watch_ >= 0) {
                (void)::inotify_rm_watch(inotify_, folder_watch_);
                folder_watch_ = -1;
            }
            continue;
        }
        // A folder watch given up earlier still ends with a word from the kernel: not ours now.
        if (event->wd != folder_watch_ || folder_watch_ < 0) continue;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // IN_IGNORED means the kernel has already removed the watch, and after DELETE_SELF the
            // IN_IGNORED that follows is skipped because the id is now -1.
            if (!(event->mask & IN_IGNORED)) (void)::inotify_rm_watch(inotify_, folder_watch_);
            folder_watch_ = -1;
        } else if (name.empty()) {
            continue;  // the folder's own permissions
        } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
            changes.push_back({FolderChange::Kind::Added, name});
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
            changes.push_back({FolderChange::Kind::Removed, name});
        } else if (event->mask & IN_ATTRIB) {
            changes.push_back({FolderChange::Kind::Attributes, name});
        }
    }
}

void FolderWatch::watch_folder(std::vector<FolderChange>& changes) {
    if (folder_watch_ >= 0) (void)::inotify_rm_watch(inotify_, folder_watch_);
    folder_watch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents);
    if (folder_watch_ < 0) return;
    // What was made in it before the watch took hold is told from a listing; an entry made just
    // as the watch began may be told twice.
    std::vector<std::string> names;
    std::error_code error;
    // A listing error ends the listing quietly, and the names are sorted so their Added reports
    // come in name order.
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (auto& name : names) changes.push_back({FolderChange::Kind::Added, std::move(name)});
}

}  // namespace fw
