#pragma once
// Says what changes in one folder (entries made, renamed in, removed, renamed out, or their
// permissions changed) by the kernel's notifications: nothing is polled. A folder that does not
// exist yet, or goes and comes back, is waited for in its parent.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fw {

struct FolderChange {
    enum class Kind {
        Added,       // made in the folder, or renamed into it
        Removed,     // removed from the folder, or renamed out of it
        Attributes,  // permissions, owner or times changed
    };
    Kind kind;
    std::string name;  // the entry's name in the folder

    bool operator==(const FolderChange&) const = default;
};

class FolderWatch {
public:
    using Listener = std::function<void(const std::vector<FolderChange>&)>;

    // `changed` runs on the watch's own thread with the changes in the order they came: at once,
    // or with `settle` above zero once no change has come for that long (a burst told once). The
    // entries already in the folder at the start are not told; those of a folder that appears
    // later are told as added. The parent folder must exist.
    FolderWatch(std::filesystem::path folder, Listener changed,
                std::chrono::milliseconds settle = std::chrono::milliseconds(0));
    // Ends the watch; a callback under way finishes first, changes not yet told are dropped.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The kernel's notifications could be set up (on the folder or on its parent).
    bool watching() const { return inotify_ >= 0; }

private:
    void run();
    void take_events(const char* buffer, long length, std::vector<FolderChange>& changes);
    void watch_folder(std::vector<FolderChange>& changes);

    std::filesystem::path folder_;
    Listener changed_;
    std::chrono::milliseconds settle_;
    int inotify_ = -1;
    int parent_watch_ = -1;
    int folder_watch_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace fw
