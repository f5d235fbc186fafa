#include "framework/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/input_limits.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"

namespace fw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "fw::store";

// A store file is damaged when it is no regular file (a FIFO, a socket, a device or a folder,
// also behind a link: never opened for reading, so nothing waits), is larger than
// kMaxStoreFileBytes, nests deeper than kMaxJsonNestingDepth, is no JSON (truncated,
// ill-formed UTF-8 ...) or holds no JSON object. It is read once: moved aside as
// "<file>.damaged-<UTC time>" (the newest kKeptDamagedCopies of them are kept), one warning
// names both paths, and the store's policy decides the rest. A file that cannot be read at all
// (no permission) is not damaged: it is left as it is, told once, and never written over.

std::string errno_text(int code) { return std::system_category().message(code); }

// Creates each missing folder of `dir` private to the user: store files hold credentials.
Status create_private_directories(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (fs::is_directory(partial, ec)) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return err("failed to create folder " + partial.string() + ": " + errno_text(errno));
        }
    }
    if (!fs::is_directory(dir, ec)) return err("failed to create folder " + dir.string() + ": not a folder");
    return {};
}

Status write_all(int fd, const std::string& contents) {
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

// Makes the rename itself durable.
void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

std::string json_type_name(const Json& value) {
    if (value.is_array()) return "an array";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_null()) return "null";
    return value.type_name();
}

// A store name is a relative path that stays inside the store folder.
bool is_safe_store_name(const std::string& name) {
    if (name.empty()) return false;
    fs::path path(name);
    if (path.is_absolute() || !path.has_filename()) return false;
    for (const auto& part : path) {
        if (part == "..") return false;
    }
    return true;
}

std::string temporary_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// The name mkostemp gives: the prefix and six letters or digits.
bool is_temporary_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// An interrupted save leaves its temporary copy beside the file, holding the store's contents.
// Only our own pattern and our own regular files go: nothing else in the folder is touched.
void remove_stale_temporaries(const fs::path& path) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string prefix = temporary_prefix(path);
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!is_temporary_name(name, prefix)) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        ::unlink(entry.path().c_str());
    }
}

// The reader's message without the text it last read: that may be a stored secret, or megabytes.
std::string reader_message(const Json::exception& e) {
    std::string_view message = e.what();
    if (auto echo = message.find("; last read: "); echo != std::string_view::npos) message = message.substr(0, echo);
    return log::outside_text(message);
}

// An open file's bytes in blocks, never more than `limit` of them: a file that grows past it while
// it is read is not read on.
class BoundedFile {
public:
    BoundedFile(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

    // The next block; empty at the end (or once the file failed or went past the limit).
    std::string_view next_block() {
        while (!done_) {
            const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error_ = errno_text(errno);
                done_ = true;
            } else if (got == 0) {
                done_ = true;
            } else if (total_ + static_cast<std::size_t>(got) > limit_) {
                too_large_ = true;
                done_ = true;
            } else {
                total_ += static_cast<std::size_t>(got);
                return {buffer_.data(), static_cast<std::size_t>(got)};
            }
        }
        return {};
    }

    bool too_large() const { return too_large_; }
    const std::string& error() const { return error_; }

private:
    int fd_;
    std::size_t limit_;
    std::array<char, 65536> buffer_{};
    std::size_t total_ = 0;
    bool done_ = false;
    bool too_large_ = false;
    std::string error_;
};

// The JSON reader's view of a BoundedFile: an input iterator over its blocks, at its end when
// the file is. Within a block it is a plain pointer, so reading costs what reading a text does.
class FileBytes {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    FileBytes() = default;
    explicit FileBytes(BoundedFile& file) : file_(&file) {}
    char operator*() const { return *at_; }
    FileBytes& operator++() {
        ++at_;
        return *this;
    }
    bool operator==(const FileBytes& other) const { return at_end() == other.at_end(); }
    bool operator!=(const FileBytes& other) const { return !(*this == other); }

private:
    bool at_end() const {
        if (at_ != end_) return false;
        if (!file_) return true;
        const std::string_view block = file_->next_block();
        at_ = block.data();
        end_ = block.data() + block.size();
        return block.empty();
    }

    BoundedFile* file_ = nullptr;
    mutable const char* at_ = nullptr;
    mutable const char* end_ = nullptr;
};

// Builds a file's entries as they are read. Every text is moved out of the reader's buffer into
// its place, never copied: a long text a newer version (or the user) keeps is held once, while
// it is read and after. Levels deeper than kMaxJsonNestingDepth stop the read, so nothing deep is
// ever built; the reader itself does not recurse.
class EntriesBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool value) override { return place(Json(value)); }
    bool number_integer(number_integer_t value) override { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
    bool string(string_t& value) override {
        // The reader's buffer grew by doubling; a long text keeps only the room it needs.
        if (value.capacity() - value.size() > 64 * 1024) value.shrink_to_fit();
        return place(Json(std::move(value)));
    }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        problem_ = reader_message(e);
        return false;
    }

    // Why the file is damaged; empty when `entries` holds it.
    std::string finish(Json::object_t& entries) {
        if (too_deep_) return "nests deeper than " + std::to_string(kMaxJsonNestingDepth) + " levels";
        if (!problem_.empty()) return problem_;
        if (!root_.is_object()) return "expected a JSON object, found " + json_type_name(root_);
        entries = std::move(root_.get_ref<Json::object_t&>());
        return {};
    }

private:
    // The new value's slot: the root, the end of the open array, or the open object's key.
    Json* slot_for(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool place(Json&& value) {
        (void)slot_for(std::move(value));
        return true;
    }
    // The root is level 0; a container is opened only up to the limit.
    bool open(Json&& container) {
        if (open_.size() > static_cast<std::size_t>(kMaxJsonNestingDepth)) {
            too_deep_ = true;
            return false;
        }
        // Only a closed container's parent ever grows, so the pointers kept here stay valid.
        open_.push_back(slot_for(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    std::string key_;
    bool too_deep_ = false;
    std::string problem_;
};

enum class ReadOutcome { Read, Missing, Failed, TooLarge, NotRegular };

// Reads the store file at `path` into `entries` as it goes, at most `limit` bytes of it (a larger
// file is not read on: a sparse one would cost a read of its whole length, and its memory). The
// file's text is never held whole, and anything but a regular file is not opened at all.
// `narrow` takes group and other permissions off the file it reads; `damage` says why a file
// that was read is damaged.
ReadOutcome read_entries(const fs::path& path, std::size_t limit, bool narrow, Json::object_t& entries,
                         std::string& error, std::string& damage) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = errno_text(errno);
        return ReadOutcome::Failed;
    }
    if (!S_ISREG(named.st_mode)) {
        error = file_kind(named.st_mode);
        return ReadOutcome::NotRegular;
    }
    // Non-blocking: a FIFO put in the file's place since the look above cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = errno_text(errno);
        return ReadOutcome::Failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = file_kind(info.st_mode);
        ::close(fd);
        return ReadOutcome::NotRegular;
    }
    if (narrow && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        ::close(fd);
        return ReadOutcome::TooLarge;
    }
    BoundedFile file(fd, limit);
    EntriesBuilder builder;
    (void)Json::sax_parse(FileBytes(file), FileBytes(), &builder);
    ::close(fd);
    if (file.too_large()) return ReadOutcome::TooLarge;
    if (!file.error().empty()) {
        error = file.error();
        return ReadOutcome::Failed;
    }
    damage = builder.finish(entries);
    return ReadOutcome::Read;
}

// "<file>.damaged-20261217T105432Z" beside the file, with "-2", "-3" ... when that is taken.
fs::path aside_path(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    (void)std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.string() + ".damaged-" + stamp.data();
    fs::path candidate = base;
    struct stat info {};
    for (int n = 2; ::lstat(candidate.c_str(), &info) == 0; ++n) candidate = base + "-" + std::to_string(n);
    return candidate;
}

// The set-aside copies of `path` beside it, oldest first: "<file>.damaged-<stamp>" in the
// order of their stamps, and "-2", "-3" ... within one second. Folders are never counted.
std::vector<fs::path> set_aside_copies(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".damaged-";
    constexpr std::size_t kStampLength = 16;  // 20261217T105432Z
    std::vector<std::tuple<std::string, long, fs::path>> found;
    std::error_code ec;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() < prefix.size() + kStampLength) continue;
        std::error_code kind;
        if (entry.is_directory(kind) && !entry.is_symlink(kind)) continue;
        const std::string stamp = name.substr(prefix.size(), kStampLength);
        const std::string rest = name.substr(prefix.size() + kStampLength);
        long number = 1;
        if (!rest.empty()) {
            if (rest.size() < 2 || rest[0] != '-' || rest.find_first_not_of("0123456789", 1) != std::string::npos) continue;
            number = std::stol(rest.substr(1, 9));
        }
        found.emplace_back(stamp, number, entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> copies;
    for (auto& [stamp, number, copy] : found) copies.push_back(std::move(copy));
    return copies;
}

// Only the newest copies stay: each start that finds a damaged file would otherwise leave one
// more, and a copy of a secret keeps the secret.
void keep_newest_copies(const fs::path& path) {
    auto copies = set_aside_copies(path);
    if (copies.size() <= kKeptDamagedCopies) return;
    for (std::size_t i = 0; i + kKeptDamagedCopies < copies.size(); ++i) ::unlink(copies[i].c_str());
}

// Moves a damaged file aside, so no later open (nor the next start) reads it again, and says so.
// Answers the text that an open error carries about it; `moved` says whether it went.
std::string set_aside(const std::string& name, const fs::path& path, const std::string& problem,
                      DamagedFilePolicy policy, bool is_private, bool& moved) {
    const fs::path aside = aside_path(path);
    moved = ::rename(path.c_str(), aside.c_str()) == 0;
    if (!moved) {
        const std::string why = errno_text(errno);
        log::warn(kLogTarget, "store \"{}\": {} is damaged ({}); it {}, and it could not be moved aside: {}", name,
                  path.string(), problem, policy == DamagedFilePolicy::OpenEmpty ? "opens empty" : "does not open", why);
        return problem + "; it could not be moved aside: " + why;
    }
    struct stat info {};
    if (is_private && ::lstat(aside.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)::chmod(aside.c_str(), 0600);
    keep_newest_copies(path);
    log::warn(kLogTarget, "store \"{}\": {} is damaged ({}); {}, and the file was moved aside to {}", name,
              path.string(), problem,
              policy == DamagedFilePolicy::OpenEmpty ? "it opens empty" : "this open fails and the next ones start anew",
              aside.string());
    return problem + "; the file was moved aside to " + aside.string();
}

// What the cache keeps for a FailToOpen store whose file was found damaged: its open error,
// answered again at every open of this run without a look at the disk. Never handed out;
// forget_all drops it with the open stores.
class DamagedMark final : public Store {
public:
    DamagedMark(std::string name, std::filesystem::path path, std::string error)
        : Store(std::move(name), std::move(path), {}), error_(std::move(error)) {}
    const std::string& error() const { return error_; }

private:
    std::string error_;
};

}  // namespace

Store::Store(std::string name, std::filesystem::path path, Json::object_t entries)
    : name_(std::move(name)), path_(std::move(path)), entries_(std::move(entries)) {}

std::optional<Json> Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return *found;
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

void Store::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    return entries_.erase(key) > 0;
}

void Store::clear() {
    std::lock_guard lock(mutex_);
    entries_ = Json::object();
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& item : entries_.items()) result.push_back(item.key());
    return result;
}

Json Store::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void Store::keep_file_untouched(std::string reason) {
    std::lock_guard lock(mutex_);
    untouched_file_ = std::move(reason);
}

Status Store::save() {
    // The lock spans the write so two saves cannot land out of order.
    std::lock_guard lock(mutex_);
    if (untouched_file_)
        return err("failed to save store \"" + name_ + "\": " + path_.string() + " " + *untouched_file_ +
                   ", so it is not written over");
    std::string text;
    try {
        text = entries_.dump(2) + "\n";
    } catch (const Json::exception& e) {
        return err("failed to save store \"" + name_ + "\": " + e.what());
    }
    auto written = write_file_atomically(path_, text);
    if (!written) return err("failed to save store \"" + name_ + "\": " + written.error());
    return {};
}

StoreManager::StoreManager(std::filesystem::path directory) : directory_(std::move(directory)) {}

void StoreManager::set_policy(const std::string& name, DamagedFilePolicy policy) {
    std::lock_guard lock(mutex_);
    policies_[name] = policy;
}

std::filesystem::path StoreManager::path_for(const std::string& name) const {
    fs::path file(name);
    if (file.has_extension()) return directory_ / file;
    return directory_ / (name + ".json");
}

void StoreManager::keep_private(const std::string& name) {
    std::lock_guard lock(mutex_);
    private_.insert(name);
}

void StoreManager::on_unreadable(std::function<void(const UnreadableStore&)> listener) {
    std::vector<UnreadableStore> earlier;
    {
        std::lock_guard lock(unreadable_mutex_);
        unreadable_listener_ = listener;
        for (const auto& [name, found] : unreadable_told_) earlier.push_back(found);
    }
    if (!listener) return;
    for (const auto& found : earlier) listener(found);
}

void StoreManager::tell_unreadable(const UnreadableStore& found) {
    std::function<void(const UnreadableStore&)> listener;
    {
        std::lock_guard lock(unreadable_mutex_);
        if (!unreadable_told_.emplace(found.name, found).second) return;
        listener = unreadable_listener_;
    }
    // Once per store: a FailToOpen store tries its file again at every open.
    log::warn(kLogTarget, "store \"{}\": {} cannot be read ({}); it is left as it is", found.name, found.path.string(),
              found.reason);
    if (listener) listener(found);
}

Result<std::shared_ptr<Store>> StoreManager::open(const std::string& name) {
    std::optional<UnreadableStore> unreadable;
    auto opened = open_under_lock(name, unreadable);
    if (unreadable) tell_unreadable(*unreadable);
    return opened;
}

Result<std::shared_ptr<Store>> StoreManager::open_under_lock(const std::string& name,
                                                            std::optional<UnreadableStore>& unreadable_found) {
    if (!is_safe_store_name(name)) {
        return err("invalid store name \"" + name + "\": it must be a relative path inside the store folder");
    }

    std::lock_guard lock(mutex_);
    if (auto found = open_.find(name); found != open_.end()) {
        if (const auto* damaged = dynamic_cast<const DamagedMark*>(found->second.get())) return err(damaged->error());
        return found->second;
    }

    auto path = path_for(name);
    auto policy = DamagedFilePolicy::FailToOpen;
    if (auto set = policies_.find(name); set != policies_.end()) policy = set->second;
    const bool is_private = private_.contains(name);

    remove_stale_temporaries(path);

    Json::object_t entries;
    std::string unreadable;
    std::string damage;
    switch (read_entries(path, kMaxStoreFileBytes, is_private, entries, unreadable, damage)) {
        case ReadOutcome::Missing: break;
        case ReadOutcome::Failed: break;
        case ReadOutcome::NotRegular:
            damage = "not a regular file but " + unreadable;
            unreadable.clear();
            break;
        case ReadOutcome::TooLarge:
            damage = "larger than " + std::to_string(kMaxStoreFileBytes / (1024 * 1024)) + " MiB";
            break;
        case ReadOutcome::Read: break;
    }
    const std::string opening = "failed to open store \"" + name + "\" from " + path.string() + ": ";
    if (!damage.empty()) {
        bool moved = false;
        const std::string told = set_aside(name, path, damage, policy, is_private, moved);
        if (policy == DamagedFilePolicy::FailToOpen) {
            const std::string error = opening + told;
            // Set aside, the file is gone and the next open starts anew; one that could not be
            // moved stays damaged for the whole run.
            if (!moved) open_.emplace(name, std::make_shared<DamagedMark>(name, path, error));
            return err(error);
        }
    } else if (!unreadable.empty()) {
        unreadable_found = UnreadableStore{name, path, unreadable};
        if (policy == DamagedFilePolicy::FailToOpen)
            return err(StoreErrc::Unreadable, opening + "cannot be read: " + unreadable);
    }

    auto store = make_store(name, path, std::move(entries));
    if (!unreadable.empty()) store->keep_file_untouched("cannot be read (" + unreadable + ")");
    open_.emplace(name, store);
    return store;
}

std::shared_ptr<Store> StoreManager::make_store(std::string name, std::filesystem::path path, Json::object_t entries) {
    return std::make_shared<Store>(std::move(name), std::move(path), std::move(entries));
}

void StoreManager::forget_all() {
    std::lock_guard lock(mutex_);
    open_.clear();
}

Status write_file_atomically(const std::filesystem::path& path, const std::string& contents,
                             std::filesystem::perms mode) {
    if (!path.has_filename()) return err("cannot write " + path.string() + ": not a file path");
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (auto made = create_private_directories(dir); !made) return made;

    std::string pattern = (dir / (temporary_prefix(path) + "XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return err("failed to create a temporary file beside " + path.string() + ": " + errno_text(errno));
    const std::string temp = pattern;

    auto fail = [&](const std::string& what, int code) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return err("failed to write " + path.string() + ": " + what + ": " + errno_text(code));
    };

    if (::fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0) return fail("chmod", errno);
    if (auto wrote = write_all(fd, contents); !wrote) {
        ::close(fd);
        ::unlink(temp.c_str());
        return err("failed to write " + path.string() + ": " + wrote.error());
    }
    if (::fsync(fd) != 0) return fail("fsync", errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    sync_directory(dir);
    return {};
}

}  // namespace fw
