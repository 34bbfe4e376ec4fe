// The descriptor pool of every schema of qv_proto, built with the full runtime from the descriptor set that protoc
// writes beside the generated code (the path comes from "qv_schemas_desc_path.h").
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "qv_schemas_desc_path.h"

namespace qvtest {

class SchemaPool {
public:
    static const SchemaPool& Instance() {
        static const SchemaPool pool;
        return pool;
    }
    // Empty when every file of the set was built.
    const std::string& error() const { return error_; }
    const google::protobuf::DescriptorPool& pool() const { return pool_; }
    const google::protobuf::FileDescriptor* FindFile(const std::string& name) const {
        return pool_.FindFileByName(name);
    }

private:
    SchemaPool() {
        std::ifstream in(QV_SCHEMAS_DESC_PATH, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        google::protobuf::FileDescriptorSet set;
        if (!in || !set.ParseFromString(bytes.str())) {
            error_ = std::string("cannot read the descriptor set ") + QV_SCHEMAS_DESC_PATH;
            return;
        }
        for (const google::protobuf::FileDescriptorProto& file : set.file()) {
            if (pool_.BuildFile(file) == nullptr) {
                error_ += "cannot build " + file.name() + " from the descriptor set; ";
            }
        }
    }
    google::protobuf::DescriptorPool pool_;
    std::string error_;
};

}  // namespace qvtest
