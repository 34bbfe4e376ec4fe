// Turn the service name of a logical address into a concrete address on one transport.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "shared/utils/MessageAddress.h"

class TransportProvider {
public:
    virtual ~TransportProvider() = default;
    virtual MessageAddress Resolve(const std::string& name, bool retry) = 0;
};

// In-process endpoints: "<prefix>.<name>", or the prefix alone for the empty name.
class ZMQLoopbackAddressProvider : public TransportProvider {
public:
    explicit ZMQLoopbackAddressProvider(const std::string& prefix);
    MessageAddress Resolve(const std::string& name, bool retry) override;

private:
    std::string prefix;
};

// TCP endpoints: the empty name is the base port itself; every other name gets a port that the system chooses and
// keeps it until a retry draws a new one.
class ZMQSocketAddressProvider : public TransportProvider {
public:
    ZMQSocketAddressProvider(const std::string& host, int32_t port);
    MessageAddress Resolve(const std::string& name, bool retry) override;

private:
    std::string hostPrefix;
    int32_t basePort;
    std::unordered_map<std::string, int32_t> ports;
};
