// Filler texts of the keep-alive HelloDataEvent. No receiver reads them, but peers expect exactly these.
#pragma once

#include <string_view>

namespace qv::ch {

// Sent on each producer channel, without a value.
inline constexpr std::string_view kProducerChannelHelloText =
    "mystical martian marauders gerrymandering generally outside obeying orders";

// Sent once per device with an empty channel name, the device id as value.
inline constexpr std::string_view kDeviceHelloText =
    "dweeble dorble altogether nonsensical neverending nonsense whoopsie";

}  // namespace qv::ch
