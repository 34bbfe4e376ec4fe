// The lifecycle manager of the headset. It answers the self-info request with the package, visible and component
// names of its settings (LifecycleCommandHandler), and it sends the application's lifecycle commands (stopping,
// pausing, focus lost, ...) to the peer device that produces its lifecycle event channel, waiting for each reply.
// It also asks the server for the registered SDK applications and prints them. The commands and the listing are
// operations for code in the same process and run on the device's thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "sparsedevices/sparsedevice/SparseDevice.h"

class AMessagePipeRequestReply;
class LifecycleCommandHandler;
namespace qv::dov {
class GetQVSDKApplicationInfos_Reply;
}

// The commands of SendCommand, numbered as the lifecycle event requests are declared.
enum LifecycleCommandType : int32_t {
    LifecycleCommand_Stopping = 0,
    LifecycleCommand_Pausing = 1,
    LifecycleCommand_Resuming = 2,
    LifecycleCommand_UnloadingResources = 3,
    LifecycleCommand_DeviceActive = 4,
    LifecycleCommand_DeviceReality = 5,
    LifecycleCommand_DeviceStandby = 6,
    LifecycleCommand_FocusLost = 7,
    LifecycleCommand_FocusGained = 8,
};

// What may accompany a command; only the focus-lost command reads its data.
struct LifecycleCommandData {
    virtual ~LifecycleCommandData() = default;
};

struct FocusLostData : LifecycleCommandData {
    explicit FocusLostData(int32_t reasonValue) : reason(reasonValue) {}
    int32_t reason;  // a QVLifecycleFocusLostReason: -1 or 0
};

class LifecycleManagerSparseDevice : public SparseDevice {
public:
    static constexpr const char* kLifecycleEventChannelProperty = "LifecycleEventChannel";
    static constexpr const char* kPackageNameProperty = "PackageName";
    static constexpr const char* kVisibleNameProperty = "VisibleName";
    static constexpr const char* kComponentNameProperty = "ComponentName";
    // Bounds the send of an exchange and again the wait for its answer.
    static constexpr int64_t kExchangeTimeoutMs = 15000;

    // Takes the handler, which the device owns from here on.
    explicit LifecycleManagerSparseDevice(LifecycleCommandHandler* handler);
    ~LifecycleManagerSparseDevice() override;

    // Reads the lifecycle event channel's name once; later changes of the setting do not reach the device.
    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;

    // Looks up the device that produces the lifecycle event channel and opens a pipe to it.
    bool GetLifecycleReplyPipe();
    // Sends the command's request to that device and waits for its reply: true only for the expected reply. The
    // device is looked up at the first command and, after a failed lookup, at every later one.
    bool SendCommand(int32_t commandType, const LifecycleCommandData* data);
    // The server's list of registered SDK applications (the reply is cleared first, and stays so on failure).
    bool GetQVSDKApplicationInfos(qv::dov::GetQVSDKApplicationInfos_Reply& reply);
    // "Registered Applications:" and one line per application (id, process id and name, tab-separated) on
    // standard output; false, printing nothing, when the server does not answer.
    bool PrintRegisteredApplications();
    bool PrintRegisteredApplications(std::ostream& out);

    // The text of a setting (created from its property's default when missing); empty unless it holds text.
    std::string GetSettingText(const std::string& name) { return ConfigurationText(name); }
    const std::string& GetLifecycleEventChannelName() const { return lifecycleEventChannel_; }

protected:
    // The exchanges' time-out; tests shorten it.
    int64_t exchangeTimeoutMs_ = kExchangeTimeoutMs;

private:
    template <class Request>
    bool Exchange(const Request& request);

    AMessagePipeRequestReply* lifecycleReplyPipe_ = nullptr;  // owned by the pipe provider
    std::string lifecycleEventChannel_;
};
