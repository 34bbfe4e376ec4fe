// The sharing peer (qv_gl_sharing_peer, tests/GLSharingPeer.cpp) as a child process, for the sharing tests and the
// sharing benchmark.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "graphicsdriverinterface/gl/testing/AnsweringProcess.h"
#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qvtest {

// The sharing peer, answering as an AnsweringProcess.
class PeerProcess : public AnsweringProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& arguments)
        : AnsweringProcess(QV_GL_SHARING_PEER_PATH, arguments) {}
};

// A shared surface as the peer's arguments: W H FORMAT LAYERS MEMORY SEMAPHORE SIZE.
std::vector<std::string> Describe(const std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>& surface);
std::vector<std::string> Arguments(std::initializer_list<std::vector<std::string>> parts);

}  // namespace qvtest
