// Every process of the GTK tests keeps its web view data and cache in a fresh folder of its
// own, not the user's, set before main so no web view has read the variables yet.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

[[maybe_unused]] const bool kPrivateDataFolders = [] {
    std::string base = (std::filesystem::temp_directory_path() / "tavrin-gtk-tests-XXXXXX").string();
    if (const char* made = mkdtemp(base.data())) {
        setenv("XDG_DATA_HOME", (std::string(made) + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (std::string(made) + "/cache").c_str(), 1);
    }
    return true;
}();

}  // namespace
