/*
 * Lets a test script the client's calls and check their arguments without a running platform. The
 * generic verbs and a few operations with their own signatures are mocked by hand, and the rest
 * come from the MARLIT_API_OPERATIONS list. JSON results travel through the util::json::Value
 * pointer, so an action has to write it; returning a status alone leaves it as the caller set it.
 * A call with no action gets a default-constructed return value, and where the type has none gmock
 * fails the call at run time.
 */
#pragma once
// A gmock stand-in for the REST client interface, for tests of modules that hold a Client:
//
//   auto api = std::make_shared<testing::NiceMock<marlit::api::MockClient>>();
//   EXPECT_CALL(*api, FindNodeById(testing::_, "d1", testing::_))
//       .WillOnce([](auto&, auto, marlit::util::json::Value* out) {
//         *out = marlit::util::json::Object{{"id", "d1"}};
//         return marlit::errors::Ok();
//       });

#include <gmock/gmock.h>

#include "api/client.h"

namespace marlit::api {

class MockClient : public Client {
 public:
  MOCK_METHOD((errors::Result<std::shared_ptr<const AuthToken>>), FindToken,
              (std::string_view project), (override));
  MOCK_METHOD(errors::Status, Get, (const Url&, Headers&, util::json::Value*), (override));
  MOCK_METHOD(errors::Status, Post, (const Url&, Headers&, const Body&, util::json::Value*),
              (override));
  MOCK_METHOD(errors::Status, Delete, (const Url&, Headers&, util::json::Value*), (override));
  MOCK_METHOD(errors::Status, Put, (const Url&, Headers&, const Body&, util::json::Value*),
              (override));
  MOCK_METHOD(errors::Status, Patch, (const Url&, Headers&, const Body&, util::json::Value*),
              (override));
  MOCK_METHOD(ResponseResult, GetResp, (const Url&, Headers&, util::json::Value*), (override));
  MOCK_METHOD(ResponseResult, PostResp, (const Url&, Headers&, const Body&, util::json::Value*),
              (override));
  MOCK_METHOD(ResponseResult, DeleteResp, (const Url&, Headers&, util::json::Value*), (override));
  MOCK_METHOD(ResponseResult, PutResp, (const Url&, Headers&, const Body&, util::json::Value*),
              (override));
  MOCK_METHOD(ResponseResult, PatchResp, (const Url&, Headers&, const Body&, util::json::Value*),
              (override));

// The shape picks the parameter list by token pasting, so the signature follows the list entry;
// verb, service and path are accepted but ignored, because a mock sends nothing.
#define MARLIT_API_MOCK(shape, name, verb, service, path) \
  MOCK_METHOD(errors::Status, name, (Headers & headers, MARLIT_API_PARAMS_##shape), (override));
  // Expands to one mock per listed operation, so an operation added to the list is mocked here
  // without an edit.
  MARLIT_API_OPERATIONS(MARLIT_API_MOCK)
#undef MARLIT_API_MOCK

  MOCK_METHOD(errors::Result<std::string>, DriverConfig,
              (Headers&, std::string_view driverId, std::string_view serviceId), (override));
  MOCK_METHOD(StatusResult, FindFlowTaskById, (Headers&, std::string_view, util::json::Value*),
              (override));
  MOCK_METHOD(StatusResult, FindProjectQuery,
              (Headers&, std::chrono::milliseconds, const util::json::Value&, util::json::Value*),
              (override));
  MOCK_METHOD(errors::Result<Response>, DataSourceProxy, (Headers&, std::string_view, const Body&),
              (override));
};

}  // namespace marlit::api
