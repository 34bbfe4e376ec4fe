// The per-context handle table of a shareable resource: for each context of the group, the native handles of the
// resource in that context, made by the resource's CreateVkHandles when the context is added and destroyed by its
// ClearVkHandles when the context is removed. The table holds a strong reference to each context it has handles
// for; its mutex is taken after the group's, never before.
#pragma once

#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"

namespace qv::graphics::DriverInterface {

template <typename Self, typename... Handles>
class VulkanShareableTemplate : public VulkanShareable {
public:
    using ContextPtr = std::shared_ptr<VulkanRenderDeviceContext>;

    // Makes the handles (outside the mutex) and enters them. A context that already has handles keeps them; the
    // new ones are destroyed and the answer is false.
    bool AddContext(ContextPtr context) override {
        std::tuple<Handles...> handles{};
        const bool made =
            std::apply([this, &context](Handles&... out) { return CreateVkHandles(context, out...); }, handles);
        if (!made) {
            return false;
        }
        std::lock_guard lock(mutex_);
        if (!handles_.emplace(context, handles).second) {
            std::apply([this, &context](Handles... fresh) { ClearVkHandles(context, fresh...); }, handles);
            return false;
        }
        return true;
    }

    // Destroys the context's handles; false when it has none, or when they could not be destroyed (kept).
    bool RemoveContext(ContextPtr context) override {
        std::lock_guard lock(mutex_);
        const auto entry = handles_.find(context);
        if (entry == handles_.end()) {
            return false;
        }
        const bool cleared = std::apply(
            [this, &context](Handles... handles) { return ClearVkHandles(context, handles...); }, entry->second);
        if (!cleared) {
            return false;
        }
        handles_.erase(entry);
        return true;
    }

protected:
    // Makes the resource's handles in the context; false (nothing left made) when it cannot.
    virtual bool CreateVkHandles(const ContextPtr& context, Handles&... handles) = 0;
    // Destroys handles that CreateVkHandles made in the context.
    virtual bool ClearVkHandles(const ContextPtr& context, Handles... handles) = 0;

    // The context's handles; false, leaving the out-values as they were, when it has none.
    bool GetVkHandles(const ContextPtr& context, Handles&... handles) const {
        std::lock_guard lock(mutex_);
        const auto entry = handles_.find(context);
        if (entry == handles_.end()) {
            return false;
        }
        std::tie(handles...) = entry->second;
        return true;
    }

    // Destroys every context's handles and empties the table; true when every destruction succeeded.
    bool ClearAllVkHandles() {
        std::lock_guard lock(mutex_);
        bool cleared = true;
        for (auto& entry : handles_) {
            const ContextPtr& context = entry.first;  // a plain reference: clang 14 captures no structured binding
            cleared = std::apply([this, &context](Handles... made) { return ClearVkHandles(context, made...); },
                                 entry.second) &&
                      cleared;
        }
        handles_.clear();
        return cleared;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<ContextPtr, std::tuple<Handles...>> handles_;
};

}  // namespace qv::graphics::DriverInterface
