/*
 * Turns a format string and its packed arguments into message text, and builds the predefined
 * errors, whose texts all pass through that same step while static objects are initialised.
 */
#include "errors/response.h"

namespace marlit::errors {

namespace detail {
std::string FormatMessage(fmt::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    // A placeholder without a matching argument ends here too: "{} {}" given one value comes back
    // as "{} {}". The view need not end in a null byte, so its length is passed.
    return std::string(format.data(), format.size());
  }
}
}  // namespace detail

const ResponseError ErrBadRequest = New400Response("请求发生错误");
const ResponseError ErrInvalidParent = New400Response("无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = New400Response("含有子级，不能删除");
const ResponseError ErrNotAllowDelete = New400Response("资源不允许删除");
const ResponseError ErrInvalidUserName = New400Response("无效的用户名");
const ResponseError ErrInvalidPassword = New400Response("无效的密码");
const ResponseError ErrInvalidUser = New400Response("无效的用户");
const ResponseError ErrUserDisable = New400Response("用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = NewResponse(401, 401, "无访问权限");
const ResponseError ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const ResponseError ErrNotToken = NewResponse(401, 401, "未找到令牌");
const ResponseError ErrNotFound = NewResponse(404, 404, "资源不存在");
const ResponseError ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const ResponseError ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const ResponseError ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

}  // namespace marlit::errors
