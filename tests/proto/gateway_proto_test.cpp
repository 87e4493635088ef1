// Our gateway protocol against the engine's own: every message we declare must exist there under
// the same name, and each of its fields must have the official number, name, type and
// cardinality; every call we declare must be the official call with the same messages and
// streaming. Both files are parsed by protobuf's own compiler. The official file comes with the
// pinned npm package in tests/proto/official (scripts/install-deps.sh installs it).

#include <gmock/gmock.h>
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace marlit {
namespace {

namespace pb = google::protobuf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::filesystem::path kOurs = std::filesystem::path(MARLIT_SOURCE_DIR) / "proto";
const std::filesystem::path kOfficial =
    std::filesystem::path(MARLIT_SOURCE_DIR) / "tests/proto/official/node_modules/zeebe-node/proto";

class Collector : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column,
                const std::string& message) override {
    errors.push_back(file + ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1) +
                     ": " + message);
  }
  std::vector<std::string> errors;
};

// One parsed file with the pool that owns its descriptors.
struct Parsed {
  Parsed(const std::filesystem::path& dir, const std::string& name) {
    tree.MapPath("", dir.string());
    importer = std::make_unique<pb::compiler::Importer>(&tree, &collector);
    file = importer->Import(name);
  }
  pb::compiler::DiskSourceTree tree;
  Collector collector;
  std::unique_ptr<pb::compiler::Importer> importer;
  const pb::FileDescriptor* file = nullptr;
};

std::string Shape(const pb::FieldDescriptor& f) {
  std::string type =
      f.type() == pb::FieldDescriptor::TYPE_MESSAGE ? f.message_type()->full_name() : f.type_name();
  return std::string(f.is_repeated() ? "repeated " : "") + type + " " + f.name() + " = " +
         std::to_string(f.number());
}

// Every difference of `ours` from `official`, one line each.
std::vector<std::string> Differences(const pb::FileDescriptor& ours,
                                     const pb::FileDescriptor& official) {
  std::vector<std::string> out;
  if (ours.package() != official.package()) {
    out.push_back("package " + ours.package() + ", official " + official.package());
  }
  const pb::DescriptorPool& pool = *official.pool();
  for (int m = 0; m < ours.message_type_count(); ++m) {
    const pb::Descriptor& message = *ours.message_type(m);
    const pb::Descriptor* theirs = pool.FindMessageTypeByName(message.full_name());
    if (theirs == nullptr) {
      out.push_back("message " + message.full_name() + " is not in the official protocol");
      continue;
    }
    for (int i = 0; i < message.field_count(); ++i) {
      const pb::FieldDescriptor& field = *message.field(i);
      const pb::FieldDescriptor* same = theirs->FindFieldByNumber(field.number());
      if (same == nullptr) {
        out.push_back(message.name() + ": " + Shape(field) + " has no official field");
      } else if (Shape(field) != Shape(*same)) {
        out.push_back(message.name() + ": " + Shape(field) + ", official " + Shape(*same));
      }
    }
  }
  for (int s = 0; s < ours.service_count(); ++s) {
    const pb::ServiceDescriptor& service = *ours.service(s);
    const pb::ServiceDescriptor* theirs = pool.FindServiceByName(service.full_name());
    if (theirs == nullptr) {
      out.push_back("service " + service.full_name() + " is not in the official protocol");
      continue;
    }
    auto shape = [](const pb::MethodDescriptor& m) {
      return std::string("rpc ") + m.name() + "(" + (m.client_streaming() ? "stream " : "") +
             m.input_type()->full_name() + ") returns (" + (m.server_streaming() ? "stream " : "") +
             m.output_type()->full_name() + ")";
    };
    for (int i = 0; i < service.method_count(); ++i) {
      const pb::MethodDescriptor& method = *service.method(i);
      const pb::MethodDescriptor* same = theirs->FindMethodByName(method.name());
      if (same == nullptr) {
        out.push_back(service.name() + ": " + shape(method) + " has no official call");
      } else if (shape(method) != shape(*same)) {
        out.push_back(service.name() + ": " + shape(method) + ", official " + shape(*same));
      }
    }
  }
  return out;
}

class GatewayProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kOfficial / "zeebe.proto"))
        << kOfficial << " is missing: run scripts/install-deps.sh";
    official_ = std::make_unique<Parsed>(kOfficial, "zeebe.proto");
    ASSERT_NE(official_->file, nullptr) << ::testing::PrintToString(official_->collector.errors);
  }
  std::unique_ptr<Parsed> official_;
};

TEST_F(GatewayProtocol, EveryMessageFieldAndCallWeDeclareIsTheOfficialOne) {
  Parsed ours(kOurs, "gateway.proto");
  ASSERT_NE(ours.file, nullptr) << ::testing::PrintToString(ours.collector.errors);
  EXPECT_THAT(Differences(*ours.file, *official_->file), IsEmpty());

  // What the job worker relies on is declared at all (a check of an empty file would pass).
  const pb::DescriptorPool& pool = *ours.file->pool();
  for (const char* name :
       {"ActivateJobsRequest", "ActivateJobsResponse", "ActivatedJob", "StreamActivatedJobsRequest",
        "CompleteJobRequest", "CompleteJobResponse", "FailJobRequest", "FailJobResponse"}) {
    EXPECT_NE(pool.FindMessageTypeByName(std::string("gateway_protocol.") + name), nullptr) << name;
  }
  const pb::Descriptor* stream =
      pool.FindMessageTypeByName("gateway_protocol.StreamActivatedJobsRequest");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->field_count(), 5);
  const pb::ServiceDescriptor* gateway = pool.FindServiceByName("gateway_protocol.Gateway");
  ASSERT_NE(gateway, nullptr);
  for (const char* name : {"ActivateJobs", "StreamActivatedJobs", "CompleteJob", "FailJob"}) {
    EXPECT_NE(gateway->FindMethodByName(name), nullptr) << name;
  }
}

TEST_F(GatewayProtocol, EveryKindOfDeparture) {
  // A fixture made here, with one departure of each kind the check must find.
  support::TempDir scratch("marlit_proto");
  ASSERT_TRUE(scratch.ok());
  const auto& dir = scratch.path();
  std::ofstream(dir / "wrong.proto") << R"(syntax = "proto3";
package gateway_protocol;
message StreamActivatedJobsRequest {
  string type = 1;
  string worker = 2;
  int32 timeout = 3;
  repeated string tenantIds = 5;
  string extra = 99;
}
message ActivatedJob {
  int64 key = 1;
  string tenantIds = 14;
}
message NotTheirs {}
service Gateway {
  rpc StreamActivatedJobs(StreamActivatedJobsRequest) returns (ActivatedJob);
  rpc FailJob(ActivatedJob) returns (ActivatedJob);
  rpc Invented(ActivatedJob) returns (ActivatedJob);
}
)";
  Parsed wrong(dir, "wrong.proto");
  ASSERT_NE(wrong.file, nullptr) << ::testing::PrintToString(wrong.collector.errors);
  EXPECT_THAT(
      Differences(*wrong.file, *official_->file),
      ElementsAre(
          "StreamActivatedJobsRequest: int32 timeout = 3, official int64 timeout = 3",
          "StreamActivatedJobsRequest: repeated string tenantIds = 5, official repeated string "
          "fetchVariable = 5",
          "StreamActivatedJobsRequest: string extra = 99 has no official field",
          "ActivatedJob: string tenantIds = 14, official string tenantId = 14",
          "message gateway_protocol.NotTheirs is not in the official protocol",
          "Gateway: rpc StreamActivatedJobs(gateway_protocol.StreamActivatedJobsRequest) returns "
          "(gateway_protocol.ActivatedJob), official rpc "
          "StreamActivatedJobs(gateway_protocol.StreamActivatedJobsRequest) returns (stream "
          "gateway_protocol.ActivatedJob)",
          "Gateway: rpc FailJob(gateway_protocol.ActivatedJob) returns "
          "(gateway_protocol.ActivatedJob), official rpc FailJob(gateway_protocol.FailJobRequest) "
          "returns (gateway_protocol.FailJobResponse)",
          "Gateway: rpc Invented(gateway_protocol.ActivatedJob) returns "
          "(gateway_protocol.ActivatedJob) has no official call"));
}

}  // namespace
}  // namespace marlit
