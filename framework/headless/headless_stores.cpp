/*
 * Wraps the store manager so that opening and saving stores can be made to fail on demand. open
 * asks the injector about "store.open" with the store's name, then defers to StoreManager::open,
 * so even a store already cached can fail. Stores built by make_store are HeadlessStore objects,
 * whose save asks about "store.save" with the store's name before calling the base save. Every
 * store and the manager hold the same injector by reference.
 */
#include "framework/headless/headless_stores.hpp"

#include <utility>

namespace fw::headless {

namespace {

class HeadlessStore final : public Store {
public:
    HeadlessStore(std::string name, std::filesystem::path path, Json::object_t entries, FaultInjector& faults)
        : Store(std::move(name), std::move(path), std::move(entries)), faults_(faults) {}

    Status save() override {
        if (auto injected = faults_.take("store.save", name())) return err(*injected);
        return Store::save();
    }

private:
    // A reference: the injector must outlive every store created with it.
    FaultInjector& faults_;
};

}  // namespace

HeadlessStores::HeadlessStores(std::filesystem::path directory, FaultInjector& faults)
    : StoreManager(std::move(directory)), faults_(faults) {}

Result<std::shared_ptr<Store>> HeadlessStores::open(const std::string& name) {
    // Asked before the cache: an open of a store already in memory can fail too.
    if (auto injected = faults_.take("store.open", name)) return err(*injected);
    return StoreManager::open(name);
}

std::shared_ptr<Store> HeadlessStores::make_store(std::string name, std::filesystem::path path,
                                                  Json::object_t entries) {
    return std::make_shared<HeadlessStore>(std::move(name), std::move(path), std::move(entries), faults_);
}

}  // namespace fw::headless
