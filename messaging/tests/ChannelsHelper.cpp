// The other process of the shared-buffer channel tests and benchmark. It talks to the server named by QV_DOV_ADDRESS
// (the test's stand-in) and takes one command per line on its standard input; every answer is one line on its
// standard output that starts with "QVH ".
//
//   qv_channels_helper <channel> <resizable 0|1> <publish port or 0> <listen port or 0>
//
// publish port: the producer's event sender connects there (a test's bound listener).
// listen port:  the observer's listener connects there (a test's bound event sender).
//
// Commands:
//   hello                                   publish one hello            -> "hello <sent>"
//   write <buffer size> <offset> <length> <byte>
//                                           fill the range with the byte -> "written <ok> <generation> <block size>"
//   hold <buffer size>                      lock for writing, keep it    -> "holding <ok>"
//   readgen <size> <generation> <timeout>   read lock at the generation  -> "read <ok> <timed out> <counter>"
//   trylock <size>                          lock without waiting         -> "trylock <ok> <timed out>"
//   waithello <timeout>                     until a hello arrives        -> "hello-seen <seen>"
//   readnext <timeout>                      read the next announced range -> "got <ok> <generation> <offset> <size>
//                                                                            <sum of the bytes>"
//   serve <count> <timeout> [slice]         readnext count times, copying the range out in slices of that
//                                           many bytes (0 or none: one memcpy)   -> "ack <generation> <received>
//                                           <read>" each: steady-clock nanoseconds (messagingtest::SteadyNowNs)
//                                           when the announcement was in hand and when the block was unlocked
//                                           after the copy
//   rawserve <memory> <size> <kind> <slice> [zeromq port]
//                                           the same copy without a channel: maps the named shared memory once
//                                           (kind 1 file-backed, 2 page file)    -> "rawready <ok>", then copies
//                                           it out for every input line "next"   -> "rawack <n> <received>
//                                           <read>" (the request read, the copy done); any other line ends it.
//                                           With a port, the requests are bare ZeroMQ messages instead, from a
//                                           publisher bound there: "next", "probe" (-> "rawprobe"), anything else
//                                           or 10 s without one ends it
//   quit
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/MonitoredSharedMemoryLock.h"
#include "messaging/include/SharedBufferChannelObserverTemplate.h"
#include "messaging/include/SharedBufferChannelProducerTemplate.h"
#include "messaging/tests/FrameCopy.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

namespace {

void Answer(const std::string& text) {
    std::cout << "QVH " << text << std::endl;
}

class Helper {
public:
    Helper(const std::string& channel, bool resizable, int publishPort, int listenPort)
        : descriptor(channel, channel, "Shared Buffer Data", "", resizable, true) {
        AMessageManager* manager = GetMessageManager();
        context = manager->CreateContext(manager->GetServerAddress());
        AMessagePipeProvider* provider = context->GetPipeProvider();
        AMessagePipeEventSender* sender = nullptr;
        if (publishPort > 0) {
            sender = provider->GetEventSender(
                MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(publishPort)), "", 1);
        }
        if (listenPort > 0) {
            listener = provider->GetEventListener(
                MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(listenPort)), "", 1);
        }
        producer = std::make_unique<SharedBufferChannelProducerTemplate>(context, &descriptor);
        producer->SetEventSender(sender);
        observer = std::make_unique<SharedBufferChannelObserverTemplate>(context, listener, &descriptor);
    }

    bool Run(const std::string& line) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") {
            return false;
        }
        if (command == "hello") {
            Answer("hello " + std::to_string(producer->SendHello() ? 1 : 0));
        } else if (command == "write") {
            uint64_t bufferSize = 0, offset = 0, length = 0;
            unsigned byte = 0;
            in >> bufferSize >> offset >> length >> byte;
            Write(bufferSize, offset, length, static_cast<uint8_t>(byte));
        } else if (command == "hold") {
            uint64_t bufferSize = 0;
            in >> bufferSize;
            SharedMemoryAccessor* accessor = producer->GetAccessorWithSizeCheck(bufferSize);
            void* memory = accessor != nullptr ? accessor->Lock(SharedMemory::ReadWrite, 5000, nullptr) : nullptr;
            Answer("holding " + std::to_string(memory != nullptr ? 1 : 0));
        } else if (command == "readgen") {
            uint64_t size = 0, wanted = 0;
            int64_t timeoutMs = 0;
            in >> size >> wanted >> timeoutMs;
            ReadAtGeneration(size, wanted, timeoutMs);
        } else if (command == "trylock") {
            uint64_t size = 0;
            in >> size;
            SharedMemoryAccessor* accessor = observer->GetAccessorWithSizeCheck(size);
            bool timedOut = false;
            void* memory = accessor != nullptr ? accessor->Lock(SharedMemory::Read, 0, &timedOut) : nullptr;
            if (memory != nullptr) {
                accessor->Unlock();
            }
            Answer("trylock " + std::to_string(memory != nullptr ? 1 : 0) + " " + std::to_string(timedOut ? 1 : 0));
        } else if (command == "waithello") {
            int64_t timeoutMs = 0;
            in >> timeoutMs;
            Answer("hello-seen " + std::to_string(WaitForHello(timeoutMs) ? 1 : 0));
        } else if (command == "readnext") {
            int64_t timeoutMs = 0;
            in >> timeoutMs;
            ReadNext(timeoutMs, false);
        } else if (command == "serve") {
            int count = 0;
            int64_t timeoutMs = 0;
            in >> count >> timeoutMs;
            if (!(in >> slice)) {
                slice = 0;
            }
            for (int i = 0; i < count; ++i) {
                if (!ReadNext(timeoutMs, true)) {
                    break;
                }
            }
        } else if (command == "rawserve") {
            std::string memoryName;
            uint64_t size = 0;
            int kind = 0;
            int zeroMqPort = 0;
            in >> memoryName >> size >> kind >> slice;
            if (!(in >> zeroMqPort)) {
                zeroMqPort = 0;
            }
            RawServe(memoryName, size, kind, zeroMqPort);
        } else {
            Answer("unknown " + command);
        }
        return true;
    }

private:
    void Write(uint64_t bufferSize, uint64_t offset, uint64_t length, uint8_t byte) {
        qv::bd::BufferDescriptor bufferDescriptor;
        bufferDescriptor.mutable_raw_buffer();
        bufferDescriptor.set_buffersize(bufferSize);
        bool ok = false;
        uint64_t blockSize = 0;
        {
            MonitoredSharedMemoryLock lock(producer.get(), &bufferDescriptor, 5000, nullptr);
            if (lock.memory != nullptr) {
                blockSize = lock.accessor->GetSize();
                if (IsRangeInside(offset, length, blockSize)) {
                    std::memset(static_cast<uint8_t*>(lock.memory) + offset, byte, length);
                    lock.offset = offset;
                    lock.size = length;
                    lock.modified = true;
                    ok = true;
                }
            }
        }
        uint64_t generation = 0;
        if (auto* announced = dynamic_cast<SharedBufferDataChannelData*>(producer->data.get())) {
            generation = announced->generation;
        }
        Answer("written " + std::to_string(ok ? 1 : 0) + " " + std::to_string(generation) + " " +
               std::to_string(blockSize));
    }

    void ReadAtGeneration(uint64_t size, uint64_t wanted, int64_t timeoutMs) {
        SharedMemoryAccessor* accessor = observer->GetAccessorWithSizeCheck(size);
        bool timedOut = false;
        uint64_t counter = 0;
        void* memory =
            accessor != nullptr ? accessor->Lock(SharedMemory::Read, wanted, &counter, timeoutMs, &timedOut) : nullptr;
        const bool locked = accessor != nullptr && accessor->IsLocked();
        if (memory != nullptr) {
            accessor->Unlock();
        }
        Answer("read " + std::to_string(memory != nullptr ? 1 : 0) + " " + std::to_string(timedOut ? 1 : 0) + " " +
               std::to_string(counter) + " " + std::to_string(locked ? 1 : 0));
    }

    // Hands received events to the observer as the device framework does: this channel's, of a type it accepts.
    bool ReceiveOne(int64_t timeoutMs) {
        if (listener == nullptr) {
            return false;
        }
        bool timedOut = false;
        std::unique_ptr<AMessage> message(listener->ReceiveNext(timeoutMs, &timedOut));
        auto* event = dynamic_cast<AChannelMessage*>(message.get());
        if (event == nullptr) {
            return false;
        }
        if (event->GetChannelName() == descriptor.name && observer->AcceptsMessageType(event->GetType())) {
            observer->ProcessMessages({event});
        }
        return true;
    }

    bool WaitForHello(int64_t timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!observer->helloReceived && std::chrono::steady_clock::now() < deadline) {
            ReceiveOne(20);
        }
        return observer->helloReceived;
    }

    bool ReadNext(int64_t timeoutMs, bool ack) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::shared_ptr<IData> item;
        while (!(item = observer->PopNewestData()) && std::chrono::steady_clock::now() < deadline) {
            ReceiveOne(20);
        }
        const int64_t receivedNs = messagingtest::SteadyNowNs();
        auto* announced = dynamic_cast<SharedBufferDataChannelData*>(item.get());
        if (announced == nullptr) {
            Answer(ack ? "ack 0" : "got 0 0 0 0 0");
            return false;
        }
        bool ok = false;
        uint64_t sum = 0;
        const uint64_t offset = announced->updatedOffset;
        const uint64_t size = announced->updatedSize;
        // The announced range comes from a peer: it must lie inside the block before anything is read.
        SharedMemoryAccessor* accessor =
            offset <= UINT64_MAX - size ? observer->GetAccessorWithSizeCheck(offset + size) : nullptr;
        void* memory = accessor != nullptr
                           ? accessor->Lock(SharedMemory::Read, announced->generation, nullptr, timeoutMs, nullptr)
                           : nullptr;
        if (memory != nullptr) {
            if (IsRangeInside(offset, size, accessor->GetSize())) {
                copy.resize(size);
                messagingtest::CopyFrame(copy.data(), static_cast<const uint8_t*>(memory) + offset, size, slice);
                ok = true;
            }
            accessor->Unlock();
        }
        if (ack) {
            Answer("ack " + std::to_string(ok ? announced->generation : 0) + " " + std::to_string(receivedNs) + " " +
                   std::to_string(messagingtest::SteadyNowNs()));
            return ok;
        }
        for (uint8_t byte : copy) {
            sum += byte;
        }
        Answer("got " + std::to_string(ok ? 1 : 0) + " " + std::to_string(announced->generation) + " " +
               std::to_string(offset) + " " + std::to_string(size) + " " + std::to_string(sum));
        return ok;
    }

    void RawServe(const std::string& memoryName, uint64_t size, int kind, int zeroMqPort) {
        auto memory = SharedMemory::Make(memoryName, size, kind);
        const void* view = memory->Open() ? memory->Attach(SharedMemory::Read) : nullptr;
        zmq::context_t zeroMqContext;
        std::unique_ptr<zmq::socket_t> subscriber;
        if (view != nullptr && zeroMqPort > 0) {
            subscriber = std::make_unique<zmq::socket_t>(zeroMqContext, zmq::socket_type::sub);
            subscriber->set(zmq::sockopt::linger, 0);
            subscriber->set(zmq::sockopt::rcvtimeo, 10000);
            subscriber->set(zmq::sockopt::subscribe, "");
            subscriber->connect("tcp://127.0.0.1:" + std::to_string(zeroMqPort));
        }
        Answer("rawready " + std::to_string(view != nullptr ? 1 : 0));
        if (view == nullptr) {
            return;
        }
        copy.resize(size);
        for (uint64_t served = 1; NextRawRequest(subscriber.get()); ++served) {
            const int64_t receivedNs = messagingtest::SteadyNowNs();
            messagingtest::CopyFrame(copy.data(), view, size, slice);
            Answer("rawack " + std::to_string(served) + " " + std::to_string(receivedNs) + " " +
                   std::to_string(messagingtest::SteadyNowNs()));
        }
        memory->Close();
    }

    // Waits for the next raw copy's request: a line on the standard input, or a message from `subscriber` when
    // there is one (probes answered on the way).
    static bool NextRawRequest(zmq::socket_t* subscriber) {
        if (subscriber == nullptr) {
            std::string line;
            return std::getline(std::cin, line) && line == "next";
        }
        try {
            for (;;) {
                zmq::message_t message;
                if (!subscriber->recv(message)) {
                    return false;
                }
                const std::string text(message.data<char>(), message.size());
                if (text != "probe") {
                    return text == "next";
                }
                Answer("rawprobe");
            }
        } catch (const zmq::error_t&) {
            return false;
        }
    }

    ChannelDescriptor descriptor;
    AMessageContext* context = nullptr;
    AMessagePipeEventListener* listener = nullptr;
    std::unique_ptr<SharedBufferChannelProducerTemplate> producer;
    std::unique_ptr<SharedBufferChannelObserverTemplate> observer;
    std::vector<uint8_t> copy;
    size_t slice = 0;  // how frames are copied out (messagingtest::CopyFrame)
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " <channel> <resizable 0|1> <publish port> <listen port>\n";
        return 2;
    }
    // Log lines stay off the answer channel.
    Logger::Instance().SetLevel(kLogLevelError);
    Helper helper(argv[1], std::string(argv[2]) == "1", std::atoi(argv[3]), std::atoi(argv[4]));
    Answer("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!helper.Run(line)) {
            break;
        }
    }
    return 0;
}
