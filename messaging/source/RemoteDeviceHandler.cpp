#include "messaging/include/RemoteDeviceHandler.h"

RemoteDeviceHandler::~RemoteDeviceHandler() {
    DisconnectAll();
}

void RemoteDeviceHandler::DisconnectAll() {
    clients.clear();
}
