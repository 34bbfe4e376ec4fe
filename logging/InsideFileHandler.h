// Private to the file handler: marks that this thread is running file-handler code, so that the
// handler's own messages (and anything logged by code it calls) pass it by instead of re-entering it.
#pragma once

#include "logging/Logger.h"

// The file handler's own messages: raw, untagged, delivered without a level test.
#define QV_FILE_HANDLER_MESSAGE(level, fmt, ...) \
    LogMessage(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME(), level, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace qvlog_detail {

inline thread_local bool t_insideFileHandler = false;

class InsideFileHandler {
public:
    InsideFileHandler() : saved_(t_insideFileHandler) { t_insideFileHandler = true; }
    ~InsideFileHandler() { t_insideFileHandler = saved_; }
    InsideFileHandler(const InsideFileHandler&) = delete;
    InsideFileHandler& operator=(const InsideFileHandler&) = delete;

private:
    bool saved_;
};

}  // namespace qvlog_detail
