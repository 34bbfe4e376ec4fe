/*
 * Answers which nested answer messages a server request can have and what their full type names
 * are. The usual path starts with a full type name, finds its row, turns the row's answer category
 * into a list of nested names and joins one of them to the request's name. For
 * "qv.dov.GetDeviceInfo" the row says ReplyOrError, the list is "Reply" and "Error", and the
 * joined name for the second is "qv.dov.GetDeviceInfo.Error". The tables are compile-time
 * constants, so the functions share no changing state and can be called in any order.
 */
#include "messaging/protobuf/ServerRequests.h"

#include <algorithm>
#include <array>

namespace qv::dov {
namespace {

using enum RequestAnswers;

// Columns are the full type name, the nested answers and whether this program sends the request.
// The rows are kept by hand, so a change in the schema or a new sender needs its row changed here
// too. The lookup goes by name and does not depend on the row order, but callers walking the whole
// span see it. Two rows, DeviceApplicationInfo and QVSDKApplicationInfo, are records and have no
// nested answers.
constexpr std::array kServerRequests{
    ServerRequest{"qv.dov.Ping", Reply, false},
    ServerRequest{"qv.dov.GetDataPath", Reply, false},
    ServerRequest{"qv.dov.GetVersion", Reply, false},
    ServerRequest{"qv.dov.GetProtocolVersion", Reply, false},
    ServerRequest{"qv.dov.GetQVSDKCompatibilityVersion", Reply, false},
    ServerRequest{"qv.dov.SetQVSDKCompatibilityVersion", Reply, false},
    ServerRequest{"qv.dov.KillServer", Reply, false},
    ServerRequest{"qv.dov.ConnectRemoteDevice", Reply, false},
    ServerRequest{"qv.dov.DisconnectRemoteDevice", Reply, false},
    ServerRequest{"qv.dov.GetLogParameters", Reply, false},
    ServerRequest{"qv.dov.SetLogParameters", Reply, false},
    ServerRequest{"qv.dov.GetDeviceInfos", Reply, true},
    ServerRequest{"qv.dov.GetDeviceInfo", ReplyOrError, true},
    ServerRequest{"qv.dov.GetDevicesOfType", Reply, true},
    ServerRequest{"qv.dov.GetChannelsOfType", Reply, true},
    ServerRequest{"qv.dov.GetChannelInfos", Reply, true},
    ServerRequest{"qv.dov.GetChannelMappings", Reply, true},
    ServerRequest{"qv.dov.GetAvailableDeviceApplications", Reply, false},
    ServerRequest{"qv.dov.LaunchDeviceApplication", ReplyOrError, false},
    ServerRequest{"qv.dov.KillDeviceApplication", ReplyOrError, false},
    ServerRequest{"qv.dov.AddChannelMappings", ReplyOrError, true},
    ServerRequest{"qv.dov.RemoveChannelMappings", ReplyOrError, false},
    ServerRequest{"qv.dov.ClearChannelMappings", Reply, false},
    ServerRequest{"qv.dov.GetDeviceRequestReplyAddress", Reply, true},
    ServerRequest{"qv.dov.PruneDevice", ReplyOrError, false},
    ServerRequest{"qv.dov.SetDevicePruneSettings", Reply, false},
    ServerRequest{"qv.dov.GetDevicePruneSettings", Reply, false},
    ServerRequest{"qv.dov.GetServerEventAddress", Reply, true},
    ServerRequest{"qv.dov.GetServerDataEventBroadcastAddress", Reply, true},
    ServerRequest{"qv.dov.GetServerHeartbeatEventAddress", Reply, true},
    ServerRequest{"qv.dov.CreateServerDataEventListenerAddress", Reply, true},
    ServerRequest{"qv.dov.CreateServerSharedMemory", Reply, true},
    ServerRequest{"qv.dov.DeleteServerSharedMemory", Reply, false},
    ServerRequest{"qv.dov.FindServerSharedMemory", Reply, true},
    ServerRequest{"qv.dov.ResizeServerSharedMemory", Reply, true},
    ServerRequest{"qv.dov.SetPortableSharedMemoryConfiguration", Reply, true},
    ServerRequest{"qv.dov.ClearPortableSharedMemoryConfiguration", Reply, true},
    ServerRequest{"qv.dov.GetPortableSharedMemoryConfiguration", ReplyOrNotPortable, true},
    ServerRequest{"qv.dov.MapRemotePort", Reply, false},
    ServerRequest{"qv.dov.RegisterSparseDevice", Reply, true},
    ServerRequest{"qv.dov.RegisterSparseDeviceChannels", Reply, true},
    ServerRequest{"qv.dov.ReportSparseDeviceInitialized", Reply, true},
    ServerRequest{"qv.dov.UnregisterSparseDevice", Reply, true},
    ServerRequest{"qv.dov.UnregisterSparseDeviceChannels", Reply, true},
    ServerRequest{"qv.dov.SparseDeviceStatsUpdate", ReplyOrError, true},
    ServerRequest{"qv.dov.SendSparseDeviceEvent", ReplyOrError, true},
    ServerRequest{"qv.dov.GetRecordingStatus", Reply, false},
    ServerRequest{"qv.dov.GetPlaybackStatus", Reply, false},
    ServerRequest{"qv.dov.GetRecordingArchivePath", Reply, false},
    ServerRequest{"qv.dov.GetPlaybackArchivePath", Reply, false},
    ServerRequest{"qv.dov.StartRecording", ReplyOrError, false},
    ServerRequest{"qv.dov.StopRecording", ReplyOrError, false},
    ServerRequest{"qv.dov.LoadPlaybackArchive", ReplyOrError, false},
    ServerRequest{"qv.dov.UnloadPlaybackArchive", ReplyOrError, false},
    ServerRequest{"qv.dov.StartPlayback", ReplyOrError, false},
    ServerRequest{"qv.dov.StopPlayback", ReplyOrError, false},
    ServerRequest{"qv.dov.GetDeviceStats", ReplyOrError, false},
    ServerRequest{"qv.dov.EnableAutomaticStatsCollection", ReplyOrError, false},
    ServerRequest{"qv.dov.ResendLatestChannelData", Reply, false},
    ServerRequest{"qv.dov.GetLatestChannelData", Reply, false},
    ServerRequest{"qv.dov.SetAbsoluteChannelData", ReplyOrError, false},
    ServerRequest{"qv.dov.GetAbsoluteChannelData", ReplyOrError, false},
    ServerRequest{"qv.dov.ResetAbsoluteChannelData", ReplyOrError, false},
    ServerRequest{"qv.dov.RegisterDeviceApplication", ReplyOrError, true},
    ServerRequest{"qv.dov.ReportDeviceApplicationInitialized", ReplyOrError, true},
    ServerRequest{"qv.dov.UnregisterDeviceApplication", Reply, true},
    ServerRequest{"qv.dov.DeviceApplicationInfo", Record, false},
    ServerRequest{"qv.dov.GetDeviceApplicationInfos", Reply, false},
    ServerRequest{"qv.dov.GetDevicePropertyInfo", ReplyOrError, false},
    ServerRequest{"qv.dov.RegisterQVSDKApplication", ReplyOrError, false},
    ServerRequest{"qv.dov.UnregisterQVSDKApplication", Reply, false},
    ServerRequest{"qv.dov.QVSDKApplicationInfo", Record, false},
    ServerRequest{"qv.dov.GetQVSDKApplicationInfos", Reply, true},
};

// These arrays have static storage because NestedAnswerNames returns spans over them; arrays local
// to that function would leave the caller with a dangling span.
constexpr std::array<std::string_view, 1> kReplyOnly{"Reply"};
constexpr std::array<std::string_view, 2> kReplyOrError{"Reply", "Error"};
constexpr std::array<std::string_view, 2> kReplyOrNotPortable{"Reply", "NotPortable"};

}  // namespace

// Rows are exposed read-only, and pointers or spans into them never expire.
std::span<const ServerRequest> ServerRequests() {
    return kServerRequests;
}

// A linear search that compares the whole name, case included. "qv.dov.GetDeviceInfo" and
// "qv.dov.GetDeviceInfos" are therefore separate rows with different answers, and a nested name
// such as "qv.dov.Ping.Reply" gives nullptr, as does the general "qv.dov.Error", which has no row.
const ServerRequest* FindServerRequest(std::string_view typeName) {
    auto it = std::ranges::find(kServerRequests, typeName, &ServerRequest::typeName);
    return it == kServerRequests.end() ? nullptr : &*it;
}

// The arrays differ in length, so the result is a span whose size is known at run time: one name
// for Reply, two for the other request categories.
std::span<const std::string_view> NestedAnswerNames(RequestAnswers answers) {
    // Without a default label, compilers that warn about unhandled enumerators can point here when
    // a category is added.
    switch (answers) {
        case Reply:
            return kReplyOnly;
        case ReplyOrError:
            return kReplyOrError;
        case ReplyOrNotPortable:
            return kReplyOrNotPortable;
        case Record:
            break;
    }
    // Reached for Record, and also for a value outside the enumeration; both give an empty span,
    // so a loop over the result simply does nothing.
    return {};
}

// Only joins text: nestedName is not checked against the request's answers. Take it from
// NestedAnswerNames(request.answers), or the result may name a message the schema does not have.
std::string NestedTypeName(const ServerRequest& request, std::string_view nestedName) {
    // The string is built first and then appended to, since a string_view does not convert to
    // std::string implicitly.
    std::string name(request.typeName);
    name += '.';
    name += nestedName;
    return name;
}

}  // namespace qv::dov
