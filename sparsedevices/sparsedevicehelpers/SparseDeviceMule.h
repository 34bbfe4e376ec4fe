// The host of one sparse device: it builds and initialises the device on a thread of its own, repeats the
// device's update there, runs on that thread the tasks that other threads post (Async), and finally releases
// the device and joins the thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevice/SparseDeviceMuleBase.h"
#include "sparsedevices/sparsedevice/StatsCollector.h"
#include "sparsedevices/sparsedevice/UpdateDevicesAndDetectEvents.h"

// Builds T with the extra arguments and runs Init, FinishInitialization and Start; null when any of them fails.
template <class T, class... Args>
std::unique_ptr<T> BuildInitedDevice(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application,
                                     Args... args) {
    auto device = std::make_unique<T>(args...);
    if (!device->Init(entry, application)) {
        QV_LOG_ERROR("Failed to initialize sparse device");
        return nullptr;
    }
    if (!device->FinishInitialization()) {
        QV_LOG_ERROR("Failed to finish initialization of sparse device");
        return nullptr;
    }
    if (!device->Start()) {
        QV_LOG_ERROR("Failed to start sparse device");
        return nullptr;
    }
    return device;
}

template <class T>
class SparseDeviceMule : public SparseDeviceMuleBase {
public:
    static constexpr int32_t kAsyncPriority = 101;
    static constexpr int64_t kTaskBudgetNs = 32'000'000;
    static constexpr int64_t kEventWaitTimeoutMs = 15000;
    static constexpr int64_t kEventWaitQuietMs = 1000;

    SparseDeviceMule() = default;
    ~SparseDeviceMule() override { SparseDeviceMule::StopDevice(); }
    SparseDeviceMule(const SparseDeviceMule&) = delete;
    SparseDeviceMule& operator=(const SparseDeviceMule&) = delete;

    // Blocks until the device is built, initialised and started on its thread (true) or its build failed.
    template <class... Args>
    bool StartDevice(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application, Args... args) {
        StopDevice();
        std::unique_lock<std::mutex> lock(mutex_);
        running_.exchange(true);
        thread_ = std::thread([this, entry, application, args...]() { UpdateLoop(entry, application, args...); });
        startCondition_.wait(lock, [this]() { return initialised_ || !running_.load(); });
        if (!HasDevice()) {
            QV_LOG_ERROR("Unable the build the sparse device.");
            running_.exchange(false);
            initialised_ = false;
            return false;
        }
        return true;
    }

    void RequestStop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.exchange(false);
            initialised_ = false;
        }
        wakeCondition_.notify_all();
    }

    void StopDevice() override {
        RequestStop();
        if (thread_.joinable()) {
            QV_LOG_VERBOSE("Joining thread...");
            thread_.join();
            QV_LOG_VERBOSE("Joined!");
        }
    }

    bool IsRunning() override { return running_.load() && HasDevice(); }

    const SparseDeviceDescriptor* GetDeviceDescriptor() override {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return device_ ? device_->GetDescriptor() : nullptr;
    }

    bool IsStopping() override {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return device_ ? device_->IsStopping() : false;
    }

    std::weak_ptr<SparseDevice> GetDevice() override {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return device_;
    }

    std::weak_ptr<T> GetTypedDevice() {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return device_;
    }

    // Runs the callable on the device thread; while the host is not running, at once on the calling thread.
    template <class Callable>
    std::future<bool> Async(Callable&& callable) {
        auto task = std::make_shared<std::packaged_task<bool()>>(std::forward<Callable>(callable));
        std::future<bool> future = task->get_future();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (running_.load()) {
                std::vector<HostTask>& queue = queues_[fillIndex_];
                queue.push_back(HostTask{kAsyncPriority, [task]() { (*task)(); }});
                std::push_heap(queue.begin(), queue.end(), LaterFirst);
                lock.unlock();
                wakeCondition_.notify_all();
                return future;
            }
        }
        QV_LOG_WARNING("The device is shutting down...");
        (*task)();
        return future;
    }

    // When set, the device thread waits for the server's registration event before reporting the device started.
    void SetWaitForEvents(bool wait) { waitForEvents_ = wait; }
    StatsCollector& GetStats() { return stats_; }

private:
    struct HostTask {
        int32_t priority = 0;
        std::function<void()> run;
    };

    // Heap order: the smallest priority at the top.
    static bool LaterFirst(const HostTask& a, const HostTask& b) { return a.priority > b.priority; }

    bool HasDevice() const {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        return static_cast<bool>(device_);
    }

    template <class... Args>
    void UpdateLoop(ManifestProcessor::ManifestData entry, SparseDeviceApplication* application, Args... args) {
        SetCurrentThreadName(entry.deviceName);
        OnThreadStart();
        std::shared_ptr<T> built;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A throwing build ends this device as a failed start, not the process.
            try {
                built = BuildInitedDevice<T>(entry, application, args...);
            } catch (const std::exception& error) {
                QV_LOG_ERROR("Exception while building sparse device %s: %s", entry.deviceName.c_str(), error.what());
            } catch (...) {
                QV_LOG_ERROR("Unknown exception while building sparse device %s", entry.deviceName.c_str());
            }
            std::lock_guard<std::mutex> deviceLock(deviceMutex_);
            device_ = built;
        }
        if (waitForEvents_ && built) {
            std::vector<SparseDevice*> devices{built.get()};
            try {
                UpdateDevicesAndDetectEvents(devices, kEventWaitTimeoutMs, kEventWaitQuietMs);
            } catch (const std::exception& error) {
                QV_LOG_ERROR("Exception while waiting for the start-up events of %s: %s", entry.deviceName.c_str(),
                             error.what());
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            initialised_ = true;
        }
        startCondition_.notify_one();
        if (!built) {
            return;
        }

        try {
            while (running_.load()) {
                RunPass(*built);
            }
        } catch (const std::exception& error) {
            QV_LOG_ERROR("Exception on the device thread of %s: %s", entry.deviceName.c_str(), error.what());
            running_.exchange(false);
        } catch (...) {
            QV_LOG_ERROR("Unknown exception on the device thread of %s", entry.deviceName.c_str());
            running_.exchange(false);
        }
        ReleaseDevice(std::move(built));
        for (std::vector<HostTask>& queue : queues_) {
            RunAll(queue);
        }
    }

    void RunPass(T& device) {
        StatsCollector::ScopedTimer runTimer(kStatsSparseDeviceMuleUpdateLoopRun, &stats_);
        std::vector<HostTask>* current = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current = &queues_[fillIndex_];
            fillIndex_ = 1 - fillIndex_;
        }
        if (!device.IsStopping()) {
            device.Update();
        } else {
            // A stopping device is no longer updated, so nothing paces the pass: wait for a task or the stop.
            std::unique_lock<std::mutex> lock(mutex_);
            wakeCondition_.wait_for(lock, std::chrono::milliseconds(5),
                                    [this]() { return !running_.load() || !queues_[fillIndex_].empty(); });
        }
        {
            StatsCollector::ScopedTimer pendingTimer(kStatsSparseDeviceMuleUpdateLoopSendPending, &stats_);
            const int64_t deadline = StatsCollector::NowNs() + kTaskBudgetNs;
            while (!current->empty() && StatsCollector::NowNs() <= deadline) {
                std::pop_heap(current->begin(), current->end(), LaterFirst);
                HostTask task = std::move(current->back());
                current->pop_back();
                task.run();
            }
        }
        startCondition_.notify_one();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current->empty()) {
            QV_LOG_VERBOSE("%d tasks haven't been finished", static_cast<int>(current->size()));
            std::vector<HostTask>& fill = queues_[fillIndex_];
            while (!current->empty()) {
                std::pop_heap(current->begin(), current->end(), LaterFirst);
                fill.push_back(std::move(current->back()));
                current->pop_back();
                std::push_heap(fill.begin(), fill.end(), LaterFirst);
            }
        }
    }

    // The device is destroyed on its own thread: a reference that another thread holds for a call is waited for
    // (briefly) so that the clean-up with its pipes does not run elsewhere.
    void ReleaseDevice(std::shared_ptr<T> last) {
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            device_.reset();
        }
        for (int i = 0; i < 2000 && last.use_count() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        last.reset();
    }

    static void RunAll(std::vector<HostTask>& queue) {
        while (!queue.empty()) {
            std::pop_heap(queue.begin(), queue.end(), LaterFirst);
            HostTask task = std::move(queue.back());
            queue.pop_back();
            task.run();
        }
    }

    std::shared_ptr<T> device_;
    mutable std::mutex deviceMutex_;  // guards device_ against the accessors of other threads
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool initialised_ = false;
    bool waitForEvents_ = false;
    std::condition_variable startCondition_;
    std::condition_variable wakeCondition_;
    std::vector<HostTask> queues_[2];
    uint32_t fillIndex_ = 0;
    StatsCollector stats_;
};
