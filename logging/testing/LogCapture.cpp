/*
 * Keeps copies of log records in a store guarded by a mutex and answers the questions of tests
 * about them. LogCapture hooks into the process logger's filter, which stores a record and returns
 * false to keep it from the handlers, while CapturedProcessLog makes a capturing handler the
 * logger's only one. Queries go through Records(), which copies the list under the lock, so they
 * scan without holding up threads that log. LogCapture objects must end in the reverse order of
 * their start, since each puts back the filter and level it found.
 */
#include "logging/testing/LogCapture.h"

#include <sstream>

#include "logging/LogRepeatLimiter.h"

namespace qvtest {

CapturedRecords::CapturedRecords() : store_(std::make_shared<Store>()) {}

// Copies the text behind the record's pointers, so that what is kept does not depend on their
// lifetime. A null function or file becomes an empty string, and of the tag only its presence is
// kept. The lock is taken after the copying and covers just the insertion.
void CapturedRecords::Store::Add(const LogRecord& record) {
    CapturedRecord kept;
    kept.level = record.level;
    kept.raw = record.raw;
    kept.isError = record.isError;
    kept.hasTag = record.tag != nullptr;
    kept.function = record.function != nullptr ? record.function : "";
    kept.file = record.file != nullptr ? record.file : "";
    kept.line = record.line;
    kept.message = record.message;
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(std::move(kept));
}

// Returns a snapshot: records that arrive later do not show up in it, and two queries in a row may
// see different lists.
std::vector<CapturedRecord> CapturedRecords::Records() const {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->records;
}

std::vector<std::string> CapturedRecords::Messages() const {
    std::vector<std::string> messages;
    for (const CapturedRecord& record : Records())
        messages.push_back(record.message);
    return messages;
}

int CapturedRecords::Count(int level, const std::string& message) const {
    int count = 0;
    for (const CapturedRecord& record : Records())
        count += record.level == level && record.message == message ? 1 : 0;
    return count;
}

bool CapturedRecords::Has(int level, const std::string& function, const std::string& message) const {
    for (const CapturedRecord& record : Records()) {
        if (record.level == level && record.function == function && record.message == message)
            return true;
    }
    return false;
}

int CapturedRecords::CountExactly(const std::string& message) const {
    int count = 0;
    for (const CapturedRecord& record : Records())
        count += record.message == message ? 1 : 0;
    return count;
}

// A record counts once, however often the text occurs in it; an empty text matches every record.
int CapturedRecords::CountMentions(const std::string& text) const {
    int count = 0;
    for (const CapturedRecord& record : Records())
        count += record.message.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Lower numbers are more severe, so level 2 counts fatal, error and warning records.
int CapturedRecords::CountAtLevelOrWorse(int level) const {
    int count = 0;
    for (const CapturedRecord& record : Records())
        count += record.level <= level ? 1 : 0;
    return count;
}

void CapturedRecords::Clear() {
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->records.clear();
}

std::string CapturedRecords::Dump() const {
    std::ostringstream text;
    for (const CapturedRecord& record : Records())
        text << record.level << (record.raw ? " raw" : "") << " [" << record.function << "] " << record.message << "\n";
    return text.str();
}

LogCapture::LogCapture(int level) {
    // Lines limited by kind count from here: a test sees the first lines of each kind, whatever tests before it logged.
    LogRepeatLimiter::RestartAll();
    previousLevel_ = Logger::Instance().SetLevel(level);
    // The filter holds the store, not the capture: a record still being filtered on another thread when the
    // capture ends lands in the store and is dropped with it.
    previousFilter_ = Logger::Instance().SetFilter([store = store_](const LogRecord& record) {
        store->Add(record);
        return false;
    });
}

// If an outer capture ended before an inner one, the inner would put the outer's filter back here.
// That filter shares ownership of its store, so it would go on swallowing records unseen.
LogCapture::~LogCapture() {
    Logger::Instance().SetFilter(previousFilter_);
    Logger::Instance().SetLevel(previousLevel_);
}

CapturedProcessLog::CapturedProcessLog() {
    LogRepeatLimiter::RestartAll();
    Logger& logger = Logger::Instance();
    // The reset leaves the logger without handlers, so the one added next is the only one. It is
    // not deleted by this class, and the reference from Handler() must not be used once the
    // destructor has reset the logger.
    logger.Reset(false);
    handler_ = new CapturingHandler(&logger);
    logger.AddHandler(handler_);
}

CapturedProcessLog::~CapturedProcessLog() {
    // Brings back the defaults, not the set-up from before the object: a level, filter or handler
    // set earlier has to be set again.
    Logger::Instance().Reset(true);
}

}  // namespace qvtest
