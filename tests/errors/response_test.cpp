/*
 * Checks the codes and texts of response errors: the predefined ones, one that wraps another
 * error, and ones built from a format. message() gives the text of ERR when that is set and
 * Message otherwise, so the tables also check that ERR is empty. Code and StatusCode are compared
 * separately because they can differ.
 */
#include "errors/response.h"

#include <gtest/gtest.h>

namespace marlit::errors {
namespace {

TEST(ResponseError, PredefinedInOrder) {
  struct Case {
    const ResponseError* err;
    int code;
    const char* message;
  } cases[] = {
      {&ErrBadRequest, 400, "请求发生错误"},
      {&ErrInvalidParent, 400, "无效的父级节点"},
      {&ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {&ErrNotAllowDelete, 400, "资源不允许删除"},
      {&ErrInvalidUserName, 400, "无效的用户名"},
      {&ErrInvalidPassword, 400, "无效的密码"},
      {&ErrInvalidUser, 400, "无效的用户"},
      {&ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {&ErrNoPerm, 401, "无访问权限"},
      {&ErrInvalidToken, 401, "令牌失效"},
      {&ErrNotToken, 401, "未找到令牌"},
      {&ErrNotFound, 404, "资源不存在"},
      {&ErrMethodNotAllow, 405, "方法不被允许"},
      {&ErrTooManyRequests, 429, "请求过于频繁"},
      {&ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Code, c.code) << c.message;
    EXPECT_EQ(c.err->StatusCode, c.code) << c.message;
    EXPECT_EQ(c.err->Message, c.message);
    EXPECT_EQ(c.err->message(), c.message);
    EXPECT_FALSE(c.err->ERR.has_value()) << c.message;
    EXPECT_EQ(c.err->Key, "") << c.message;
  }
}

TEST(ResponseError, UnderlyingErrorTextWins) {
  // Works on a copy, so that setting ERR leaves the shared ErrNotFound unchanged for other tests.
  ResponseError e = ErrNotFound;
  EXPECT_EQ(e.message(), "资源不存在");
  EXPECT_EQ(e.ToError().message(), "资源不存在");
  e.ERR = New("device 7 missing");
  EXPECT_EQ(e.message(), "device 7 missing");
  EXPECT_EQ(e.ToError().message(), "device 7 missing");
  EXPECT_TRUE(e.ToError().HasStack());
  // Setting ERR changes only the text that is reported; the stored Message and both codes stay as
  // they were.
  EXPECT_EQ(e.Message, "资源不存在");
  EXPECT_EQ(e.Code, 404);
  EXPECT_EQ(e.StatusCode, 404);
}

TEST(ResponseError, FormatIsAlwaysApplied) {
  struct Case {
    ResponseError got;
    std::string want;
  } cases[] = {
      {New400Response("参数{}无效", "name"), "参数name无效"},
      {New400Response("100%"), "100%"},                // no verbs in {fmt}: kept as written
      {New400Response("{{literal}}"), "{literal}"},    // formatted even with no values
      {New400Response(fmt::runtime("{bad")), "{bad"},  // unparsable runtime format kept
      {NewResponse(422, 409, "{}-{}", 1, 2.5), "1-2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Message, c.want);
    EXPECT_EQ(c.got.message(), c.want);
    EXPECT_FALSE(c.got.ERR.has_value());
  }
  EXPECT_EQ(cases[0].got.Code, 400);
  EXPECT_EQ(cases[0].got.StatusCode, 400);
  // The 400 cases have equal codes and could not reveal swapped arguments. Here 422 must land in
  // Code and 409 in StatusCode.
  EXPECT_EQ(cases[4].got.Code, 422);
  EXPECT_EQ(cases[4].got.StatusCode, 409);
}

}  // namespace
}  // namespace marlit::errors
