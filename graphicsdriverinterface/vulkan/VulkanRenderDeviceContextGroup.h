// The contexts that share resources. Each context has a logical device of its own, so a Vulkan object made in one
// context cannot be used in another: a shareable resource (surface, fence) keeps one set of native handles per
// context of its group. The group keeps those sets complete: when a context joins, every shareable makes its
// handles for it; when a shareable is registered, it makes its handles for every context; when a context leaves,
// every shareable destroys its handles for it. The group also records which context each thread has made current,
// which is how resources pick the handles of the calling thread's context.
//
// Lock order: the group's mutex, then a shareable's own mutex; a shareable never calls into the group while it
// holds its own. The group holds its contexts and shareables until they are removed, and contexts hold their
// group: only the contexts' Release breaks that cycle.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;

// A resource with one set of native handles per context of its group.
class VulkanShareable : public std::enable_shared_from_this<VulkanShareable> {
public:
    virtual ~VulkanShareable() = default;
    // Makes the handles of the resource in the context; false when they could not be made.
    virtual bool AddContext(std::shared_ptr<VulkanRenderDeviceContext> context) = 0;
    // Destroys the handles of the resource in the context; false when it had none there.
    virtual bool RemoveContext(std::shared_ptr<VulkanRenderDeviceContext> context) = 0;
};

class VulkanRenderDeviceContextGroup {
public:
    // A context joins: every shareable makes its handles for it (results ignored). False, with "Existing context
    // found", when it is already listed.
    bool AddContext(std::shared_ptr<VulkanRenderDeviceContext> context);
    // A context leaves: no thread has it current any more, and every shareable destroys its handles for it. False,
    // with "Unable to find context", when it is not listed.
    bool RemoveContext(std::shared_ptr<VulkanRenderDeviceContext> context);
    // A shareable is registered: it makes its handles for every context (results ignored). False, with "Existing
    // shareable found", when it is already listed.
    bool AddShareable(std::shared_ptr<VulkanShareable> shareable);
    // A shareable leaves the list; it has destroyed its handles itself. False, with "Failed to find shareable".
    bool RemoveShareable(std::shared_ptr<VulkanShareable> shareable);
    // The context becomes the calling thread's current one. False, with "Unable to find context", for a context of
    // another group.
    bool MakeContextCurrent(std::shared_ptr<VulkanRenderDeviceContext> context);
    // The calling thread's current context, or empty.
    std::shared_ptr<VulkanRenderDeviceContext> GetCurrentContext();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<VulkanRenderDeviceContext>> contexts_;  // in joining order
    std::unordered_map<std::thread::id, std::shared_ptr<VulkanRenderDeviceContext>> currentContexts_;
    std::vector<std::shared_ptr<VulkanShareable>> shareables_;  // in registration order
};

}  // namespace qv::graphics::DriverInterface
