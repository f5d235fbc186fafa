#pragma once
// The headless backend's stores: the files themselves, but every open and every save first
// asks the failure injection ("store.open", "store.save", with the store's name as subject).
#include <filesystem>
#include <memory>
#include <string>

#include "framework/headless/diagnostics.hpp"
#include "framework/store.hpp"

namespace fw::headless {

class HeadlessStores final : public StoreManager {
public:
    // `faults` must outlive the manager and every store it opens.
    HeadlessStores(std::filesystem::path directory, FaultInjector& faults);

    Result<std::shared_ptr<Store>> open(const std::string& name) override;

protected:
    std::shared_ptr<Store> make_store(std::string name, std::filesystem::path path, Json::object_t entries) override;

private:
    FaultInjector& faults_;
};

}  // namespace fw::headless
