// State that the application registers by type and commands look up by type
// (DesktopState, the install flow, the self-test nonce). Registration happens
// before the window exists; lookups may come from any thread afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class ManagedState {
public:
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_[std::type_index(typeid(T))] = std::move(value);
    }

    // The registered instance, or nullptr when none was registered.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// The process's registry.
ManagedState& managed();

}  // namespace shell
