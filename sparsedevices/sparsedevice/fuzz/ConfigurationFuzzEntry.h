#pragma once

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bytes to a device's configuration as a peer's SetDeviceConfiguration request (the request's
// settings, converted to the types of a fixed set of properties), then resets and removes what the request named,
// each change reported the way a device reports it (an event holding the whole configuration). Traps when a bound
// breaks: more settings or changes than a peer may cause, a stored setting larger than a setting may be.
int FuzzConfigurationRequest(const uint8_t* data, size_t size);
