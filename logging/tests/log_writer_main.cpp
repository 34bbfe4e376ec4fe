// Test helper: writes numbered lines into a shared log file.
//   qv_log_writer <log path> <line count> <label> [maximum size in bytes]
#include <cstdlib>

#include "logging/FileLogHandler.h"

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    Logger& logger = Logger::Instance();
    logger.Reset(false);
    auto* file = new FileLogHandler(&logger);
    file->SetLogFilePath(argv[1]);
    if (argc > 4)
        file->SetMaxSize(atoll(argv[4]));
    logger.AddHandler(file);
    int count = atoi(argv[2]);
    for (int i = 0; i < count; ++i)
        QV_LOG_INFO("writer %s line %d", argv[3], i);
    return 0;
}
