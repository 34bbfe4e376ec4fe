#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/Logger.h"
#include "logging/StdioLogHandler.h"
#include "logging/testing/LogCapture.h"

using qvtest::CapturedProcessLog;
using qvtest::CapturingHandler;

namespace {

int g_evaluations = 0;
int CountEvaluation() {
    return ++g_evaluations;
}

// The first two processors this process may run on; fewer when it may use fewer.
std::vector<int> FirstTwoProcessors() {
    std::vector<int> processors;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return processors;
    for (int processor = 0; processor < CPU_SETSIZE && processors.size() < 2; ++processor) {
        if (CPU_ISSET(processor, &allowed))
            processors.push_back(processor);
    }
    return processors;
}

void KeepThisThreadOn(int processor) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

struct Widget {
    void Report() { QV_LOG_INFO("from a method"); }
    void ReportFromLambda() {
        auto report = [] { QV_LOG_INFO("from a lambda"); };
        report();
    }
};

}  // namespace

TEST(Logger, DisabledLevelEvaluatesNoArgumentAndDeliversNothing) {
    CapturedProcessLog log;
    g_evaluations = 0;
    QV_LOG_VERBOSE("%d", CountEvaluation());
    QV_LOG_STREAM(kLogLevelTrace) << CountEvaluation();
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(log.Handler().Records().empty());
    QV_LOG_INFO("%d", CountEvaluation());
    EXPECT_EQ(g_evaluations, 1);
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("1"));
}

TEST(Logger, MessageTextIsDeliveredWholeAndUnformattedForPercentS) {
    CapturedProcessLog log;
    QV_LOG_INFO("%s", "100%");
    std::string longText(5000, 'x');
    longText += "end";
    QV_LOG_INFO("<%s>", longText.c_str());
    QV_LOG_STREAM(kLogLevelWarning) << "50% " << 7;
    LogMessage(false, "", __FILE__, __LINE__, "f", kLogLevelInfo, nullptr);  // null format: nothing
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("100%", "<" + longText + ">", "50% 7"));
}

TEST(Logger, RecordFieldsFollowTheCallSite) {
    CapturedProcessLog log;
    int line = __LINE__ + 1;
    QV_LOG_WARNING("w");
    LogMessage(true, "tag", nullptr, 3, nullptr, kLogLevelInfo, "r");
    auto records = log.Handler().Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, kLogLevelWarning);
    EXPECT_TRUE(records[0].isError);
    EXPECT_FALSE(records[0].hasTag);  // the macros pass an empty tag: delivered as null
    EXPECT_FALSE(records[0].raw);
    EXPECT_EQ(records[0].line, line);
    EXPECT_THAT(records[0].file, testing::EndsWith("LoggerTest.cpp"));
    EXPECT_EQ(records[0].function, "Logger_RecordFieldsFollowTheCallSite_Test::TestBody");
    EXPECT_TRUE(records[1].raw);
    EXPECT_TRUE(records[1].hasTag);
    EXPECT_FALSE(records[1].isError);
    EXPECT_EQ(records[1].file, "");
    EXPECT_EQ(records[1].function, "");
}

TEST(Logger, FunctionNamesAreClassAndMethod) {
    CapturedProcessLog log;
    Widget().Report();
    Widget().ReportFromLambda();
    auto records = log.Handler().Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].function, "{anonymous}::Widget::Report");
    EXPECT_EQ(records[1].function, "{anonymous}::Widget::ReportFromLambda::<lambda>::operator()");
}

TEST(Logger, NormalizeFunctionNameTable) {
    struct Case {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"int main()", "main"},
        {"static int ns::K<T>::S(int) [with T = int]", "ns::K::S"},
        {"void ns::K<T>::M() const [with T = int]", "ns::K::M"},
        {"ns::K<T>::K() [with T = int]", "ns::K::K"},
        {"ns::K<T>::~K() [with T = int]", "ns::K::~K"},
        {"int ns::K<T>::operator()(int) [with T = int]", "ns::K::operator()"},
        {"bool ns::K<T>::operator<(const ns::K<T>&) const [with T = int]", "ns::K::operator<"},
        {"std::function<void()> ns::P::H()", "ns::P::H"},
        {"virtual void {anonymous}::A::TestBody()", "{anonymous}::A::TestBody"},
        {"U tf(U) [with U = int]", "tf"},
        {"ns::K<int>::M() const::<lambda(int)>", "ns::K::M::<lambda>::operator()"},
        {"main()::<lambda()>", "main::<lambda>::operator()"},
        // clang's forms of the same.
        {"static int ns::K<int>::S(int) [T = int]", "ns::K::S"},
        {"bool ns::K<int>::operator<(const ns::K<int> &) const [T = int]", "ns::K::operator<"},
        {"Channel *ns::F::Create(const std::string &)", "ns::F::Create"},
        {"const std::string &ns::F::Name() const", "ns::F::Name"},
        {"ns::K<int> *ns::K<int>::operator*() [T = int]", "ns::K::operator*"},
        {"virtual void (anonymous namespace)::A::TestBody()", "{anonymous}::A::TestBody"},
        {"auto (anonymous namespace)::W::R()::(anonymous class)::operator()() const",
         "{anonymous}::W::R::<lambda>::operator()"},
        {"auto ns::K<int>::M()::(lambda at a.cpp:3:5)::operator()(int) const [T = int]",
         "ns::K::M::<lambda>::operator()"},
        {"int ns::K<int>::operator[](int)", "ns::K::operator[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pretty);
        EXPECT_EQ(qvlog_detail::NormalizeFunctionName(c.pretty), c.expected);
    }
}

TEST(Logger, FilterDecidesDelivery) {
    CapturedProcessLog log;
    Logger& logger = Logger::Instance();
    Logger::Filter previous = logger.SetFilter([](const LogRecord& r) { return r.message != "drop"; });
    EXPECT_FALSE(previous);
    QV_LOG_INFO("keep");
    QV_LOG_INFO("drop");
    previous = logger.SetFilter(Logger::Filter());
    EXPECT_TRUE(previous);
    QV_LOG_INFO("drop");
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("keep", "drop"));
}

TEST(Logger, RawRecordsReachSwitchedOffHandlers) {
    CapturedProcessLog log;
    log.Handler().SetDisabled(true);
    QV_LOG_INFO("plain");
    QV_LOG_RAW(kLogLevelInfo, "raw");
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("raw"));
}

TEST(Logger, HandlerListKeepsOrderAndRefusesDuplicates) {
    Logger logger(false);
    auto* first = new CapturingHandler(&logger, kLogTargetStdout);
    auto* second = new CapturingHandler(&logger, kLogTargetFile);
    EXPECT_FALSE(logger.AddHandler(static_cast<LogHandler*>(nullptr)));
    EXPECT_TRUE(logger.AddHandler(first));
    EXPECT_TRUE(logger.AddHandler(second));
    EXPECT_FALSE(logger.AddHandler(first));
    ASSERT_EQ(logger.GetHandlers().size(), 2u);
    EXPECT_EQ(logger.GetHandlers()[0].get(), first);
    EXPECT_EQ(logger.FindHandler(kLogTargetFile), second);
    EXPECT_EQ(logger.GetFileHandler(), second);
    EXPECT_EQ(logger.FindHandler(kLogTargetStderr), nullptr);

    CapturingHandler unlisted(&logger);
    EXPECT_FALSE(logger.RemoveHandler(&unlisted));
    LogHandlerPtr removed = logger.RemoveHandler(first);
    EXPECT_EQ(removed.get(), first);  // unlisted, not destroyed while held
    EXPECT_EQ(logger.GetHandlers().size(), 1u);
}

// Two callers that ask for a handler at once, or hand over the same one at once, end with it listed once: no record
// is written twice by two file handlers, and a handler handed over twice is taken over by one caller, stays alive
// while it is listed, and is destroyed once, with the logger.
TEST(Logger, CallersAtOnceListOneHandlerOfAKindAndOwnAHandlerOnce) {
    // Counts its destructions in a counter that outlives it.
    struct CountedHandler : LogHandler {
        std::atomic<int>& destroyed;
        CountedHandler(Logger* owner, std::atomic<int>& count)
            : LogHandler(owner, kLogTargetStdout), destroyed(count) {}
        ~CountedHandler() override { destroyed.fetch_add(1); }
        void Log(const LogRecord&) override {}
    };
    constexpr int kRounds = 200;
    // Runs the two calls on two threads released together; their results. The first thread spins while it waits
    // for the second: back from a yield, it would start its call a microsecond or so late, longer than the race
    // takes (on a busy machine the spin lasts until the second thread runs, at worst a time slice). Each thread
    // keeps to a processor of its own when there are two: on a machine busy with other work, a second thread
    // started beside the spinning one would mostly run only once the spinning one had stopped.
    const std::vector<int> processors = FirstTwoProcessors();
    const auto together = [&processors](auto call) {
        std::atomic<int> ready{0};
        decltype(call()) results[2] = {};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] {
                if (processors.size() == 2)
                    KeepThisThreadOn(processors[static_cast<size_t>(i)]);
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                results[i] = call();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        return std::make_pair(results[0], results[1]);
    };
    int twoListed = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> destroyed{0};
        {
            Logger logger(false);
            const auto found = together([&logger] { return logger.GetOrCreateHandler(kLogTargetFile); });
            EXPECT_EQ(found.first, found.second);
            twoListed += logger.GetHandlers().size() != 1 ? 1 : 0;

            auto* handler = new CountedHandler(&logger, destroyed);
            const auto added = together([&logger, handler] { return logger.AddHandler(handler); });
            // A handler destroyed here is still listed, and the logger destroys it again when it ends: the test
            // stops at the first such round, with its report written before that second destruction.
            ASSERT_EQ(destroyed.load(), 0) << "the handler was destroyed while the logger lists it";
            EXPECT_NE(added.first, added.second) << "both or neither of the two callers took the handler over";
            const auto handlers = logger.GetHandlers();
            EXPECT_EQ(std::count_if(handlers.begin(), handlers.end(),
                                    [handler](const LogHandlerPtr& listed) { return listed.get() == handler; }),
                      1);
        }
        EXPECT_EQ(destroyed.load(), 1) << "destructions of the handler when its logger ended";
    }
    EXPECT_EQ(twoListed, 0) << "of " << kRounds;
}

TEST(Logger, ResetLeavesExactlyTheTwoConsoleHandlers) {
    Logger logger(false);
    EXPECT_EQ(logger.SetLevel(5), 3);
    logger.SetFilter([](const LogRecord&) { return false; });
    logger.AddHandler(logger.CreateHandler(kLogTargetFile));
    logger.Reset(true);
    EXPECT_EQ(logger.GetLevel(), 3);
    EXPECT_FALSE(logger.GetFilter());
    auto handlers = logger.GetHandlers();
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[0]->GetTarget(), kLogTargetStdout);
    EXPECT_EQ(handlers[1]->GetTarget(), kLogTargetStderr);
    EXPECT_NE(dynamic_cast<StdioLogHandler*>(handlers[0].get()), nullptr);
}

TEST(Logger, UnknownHandlerKindIsReportedOnStderr) {
    Logger logger(false);
    testing::internal::CaptureStderr();
    LogHandler* handler = logger.CreateHandler(7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown log target 7\n");
    EXPECT_EQ(handler, nullptr);
}

TEST(Logger, HandlerRemovedDuringDeliveryStaysValidUntilDeliveryEnds) {
    // A handler that holds its delivery open until released, and reports whether it was destroyed
    // while still in use.
    struct BlockingHandler : LogHandler {
        std::atomic<bool>& inside;
        std::atomic<bool>& release;
        std::atomic<bool>& destroyedWhileInside;
        std::atomic<int>& delivered;
        BlockingHandler(Logger* owner, std::atomic<bool>& in, std::atomic<bool>& go, std::atomic<bool>& bad,
                        std::atomic<int>& count)
            : LogHandler(owner, 6), inside(in), release(go), destroyedWhileInside(bad), delivered(count) {}
        ~BlockingHandler() override {
            if (inside.load())
                destroyedWhileInside.store(true);
        }
        void Log(const LogRecord&) override {
            inside.store(true);
            while (!release.load())
                std::this_thread::yield();
            delivered.fetch_add(1);
            inside.store(false);
        }
    };
    Logger& logger = Logger::Instance();
    logger.Reset(false);
    std::atomic<bool> inside{false}, release{false}, destroyedWhileInside{false};
    std::atomic<int> delivered{0};
    logger.AddHandler(new BlockingHandler(&logger, inside, release, destroyedWhileInside, delivered));
    std::thread writer([] { QV_LOG_INFO("held"); });
    while (!inside.load())
        std::this_thread::yield();
    logger.Reset(false);  // unlists and releases the handler while the writer is inside it
    EXPECT_FALSE(destroyedWhileInside.load());
    release.store(true);
    writer.join();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_FALSE(destroyedWhileInside.load());
    logger.Reset(true);
}

using LoggerDeathTest = testing::Test;

TEST_F(LoggerDeathTest, FailedCheckAbortsWithTheFatalLine) {
    int line = __LINE__ + 1;
    auto failCheck = [] { CHECK(1 + 1 == 3); };
    std::string expected = "F \\[LoggerTest\\.cpp:" + std::to_string(line) +
                           "\\] \\*\\*\\*\\* CHECK FAILED \\(aborting\\) \\*\\*\\*\\* \n";
    EXPECT_DEATH(failCheck(), expected);
}

TEST_F(LoggerDeathTest, FailedCheckAbortsAtLevelZero) {
    auto failCheck = [] {
        Logger::Instance().SetLevel(0);
        CHECK(false);
    };
    EXPECT_DEATH(failCheck(), "CHECK FAILED \\(aborting\\)");
}

TEST_F(LoggerDeathTest, FatalRecordAbortsEvenWhenFiltered) {
    auto fatal = [] {
        Logger::Instance().SetFilter([](const LogRecord&) { return false; });
        QV_LOG_FATAL("gone");
    };
    EXPECT_DEATH(fatal(), "");
}

TEST(Logger, CheckBelowLevelZeroNeitherLogsNorAborts) {
    CapturedProcessLog log;
    Logger::Instance().SetLevel(-1);
    CHECK(false);
    EXPECT_TRUE(log.Handler().Records().empty());
}
