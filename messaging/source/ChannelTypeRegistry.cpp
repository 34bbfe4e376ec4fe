// The process-wide table of channel types and the registration of the 25 built-in ones.
#include <mutex>
#include <utility>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/ChannelFactory.h"
#include "messaging/protobuf/ChannelTypes.h"

// A function-local static is built on first use, and the language makes that thread-safe, so code
// that runs during static initialisation can register types without depending on the order of
// source files.
ChannelFactory::Registrar& ChannelFactory::GetRegistrar() {
    static Registrar registrar;
    return registrar;
}

// Registering a name again replaces its channel creator but appends a further data creator. After
// two calls with the same new name the channel creator count has grown by 1 and the data creator
// count by 2.
void ChannelFactory::Registrar::Register(ChannelCreator channelCreator, DataCreator dataCreator,
                                         const std::string& typeName) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        channelCreators[typeName] = std::move(channelCreator);
        dataCreators.push_back(std::move(dataCreator));
    }
    // Logged after the inner block has released the mutex, so that other threads do not wait for
    // the log.
    QV_LOG_VERBOSE("ChannelFactory Registrar received registration for %s", typeName.c_str());
}

// Returns a copy, so the caller can use it without the lock. An unknown name gives an empty
// creator, which the caller must test for before calling it.
ChannelFactory::ChannelCreator ChannelFactory::Registrar::GetChannelCreator(const std::string& typeName) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = channelCreators.find(typeName);
    return found != channelCreators.end() ? found->second : ChannelCreator();
}

// The copy lets the caller walk the creators while other threads register more. They carry no type
// name; the built-in ones return null for a message that does not decode as their event.
std::vector<ChannelFactory::DataCreator> ChannelFactory::Registrar::GetDataCreators() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dataCreators;
}

size_t ChannelFactory::Registrar::ChannelCreatorCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return channelCreators.size();
}

size_t ChannelFactory::Registrar::DataCreatorCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dataCreators.size();
}

bool ChannelFactory::Registrar::IsEmpty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return channelCreators.empty();
}

namespace {

// One channel type: its event T and item D, registered under the name the channel-type table binds to T.
template <class T, class D>
void RegisterType(ChannelFactory::Registrar& registrar) {
    // The lookup goes from the event's protobuf name to the table row, and the row's own name
    // becomes the registration key. An event without a row is logged and skipped; the other types
    // still get registered.
    const qv::ch::ChannelType* type = qv::ch::FindChannelTypeByEvent(T::default_instance().GetTypeName());
    if (type == nullptr) {
        QV_LOG_ERROR("No channel type carries %s", T::default_instance().GetTypeName().c_str());
        return;
    }
    // Neither lambda captures anything: T and D are fixed when the template is instantiated, so
    // the creators stay valid after this function returns.
    registrar.Register(
        [](ChannelFactory* factory, ChannelDescriptor* descriptor, qv::ch::ChannelRole role) -> Channel* {
            return factory->CreateChannelOfType<T, D>(descriptor, role);
        },
        [](AMessageContext* context, AChannelMessage* message) -> IData* {
            T event;
            if (context == nullptr || message == nullptr || !context->DecodeMessage(message, event)) {
                return nullptr;
            }
            // The new item is returned as a raw pointer, and the caller has to take ownership of
            // it.
            return new D(event);
        },
        std::string(type->name));
}

template <class T>
void RegisterProtoType(ChannelFactory::Registrar& registrar) {
    RegisterType<T, ProtoMessageDataTemplate<T>>(registrar);
}

}  // namespace

void ChannelFactory::RegisterBuiltInTypes() {
    // Filled once per process, by whichever factory comes first, even when two device threads start together.
    static std::once_flag once;
    std::call_once(once, [] {
        Registrar& registrar = GetRegistrar();
        // A table that already holds a channel creator is left as it is, and none of the built-in
        // types is added to it.
        if (!registrar.IsEmpty()) {
            return;
        }
        using namespace qv::ch;
        RegisterProtoType<IntegerChannelDataEvent>(registrar);
        RegisterProtoType<TimestampChannelDataEvent>(registrar);
        RegisterProtoType<Vec3ChannelDataEvent>(registrar);
        RegisterProtoType<QuatChannelDataEvent>(registrar);
        RegisterProtoType<TransformChannelDataEvent>(registrar);
        RegisterProtoType<IndexedTransformChannelDataEvent>(registrar);
        RegisterProtoType<AudioBufferChannelDataEvent>(registrar);
        RegisterProtoType<AudioOutputStatusChannelDataEvent>(registrar);
        // This type names its own item class; the others here use the generic
        // ProtoMessageDataTemplate.
        RegisterType<SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>(registrar);
        RegisterProtoType<HeadTrackingStateDataEvent>(registrar);
        RegisterProtoType<GraphicsContractChannelDataEvent>(registrar);
        RegisterProtoType<EyeTrackingStateDataEvent>(registrar);
        RegisterProtoType<HandTrackingKeypointDataEvent>(registrar);
        RegisterProtoType<HandTrackingDataEvent>(registrar);
        RegisterProtoType<InputControllerDataEvent>(registrar);
        RegisterProtoType<LifecycleDataEvent>(registrar);
        RegisterProtoType<FeatureChannelDataEvent>(registrar);
        RegisterProtoType<ImageTargetResultDataEvent>(registrar);
        RegisterProtoType<RaycastResultsDataEvent>(registrar);
        RegisterProtoType<MeshDataEvent>(registrar);
        RegisterProtoType<MeshInfoDataEvent>(registrar);
        RegisterProtoType<PlaneDataEvent>(registrar);
        RegisterProtoType<PcfDataEvent>(registrar);
        RegisterProtoType<ControllerSystemStateDataEvent>(registrar);
        RegisterProtoType<KeyboardDataEvent>(registrar);
    });
}
