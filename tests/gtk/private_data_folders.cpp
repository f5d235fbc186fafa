// Every process of the GTK tests keeps its web view data and cache in a fresh folder of its
// own, not the user's, set before main so no web view has read the variables yet.
#include <stdlib.h>

#include "support/scoped_test_env.hpp"

namespace {

struct PrivateDataFolders {
    PrivateDataFolders() {
        setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    }
    tavrin::test::TempDir root{"tavrin-gtk-tests"};
};
const PrivateDataFolders kPrivateDataFolders;

}  // namespace
