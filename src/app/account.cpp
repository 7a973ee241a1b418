// Account operations: signing in and out, the node list, the default node.
#include <utility>

#include "app/account_internal.h"
#include "app/service.h"
#include "base/text.h"

namespace corvane::app {

Result<api::Client> authenticatedClient(const Service& service) {
  CORVANE_ASSIGN_OR_RETURN(auto session, service.Session.Load());
  if (!session) {
    return Fail(Failure::WithPayload("请先登录：corvane login --email <email>", NotSignedIn{}));
  }
  auto client = api::NewClient(service.APIBaseURL);
  if (!client) return Fail(client.error());
  client->SetBearerToken((session)->Token);
  return client;
}

bool IsNotSignedIn(const Failure& error) {
  if (error.Find<NotSignedIn>() != nullptr) return true;
  return error.Find<api::Error>() != nullptr &&
         error.message().find("请先登录") != std::string::npos;
}

Failure handleAPIError(const Service& service, Failure err) {
  const api::Error* api_error = err.Find<api::Error>();
  if (api_error != nullptr && api_error->IsAuthorizationFailure()) {
    // The session is refused by the service; whether the file could be removed changes nothing
    // for the caller, who gets the service's error either way.
    (void)service.Session.Clear();
  }
  return err;
}

Result<store::UserSession> Login(const Service& service, const Context& ctx, std::string_view email,
                                 std::string_view password) {
  const std::string trimmed_email(text::TrimSpace(email));
  if (trimmed_email.empty()) return Fail("请提供邮箱：corvane login --email <email>");
  if (text::TrimSpace(password).empty()) return Fail("请输入密码");

  CORVANE_ASSIGN_OR_RETURN(auto client, api::NewClient(service.APIBaseURL));
  api::LoginResponseData data;
  // A failed login, even one the service answers with 401, leaves a stored session alone.
  CORVANE_TRY(client.Put(
      ctx, api::kLoginPath,
      api::LoginRequest{.Email = trimmed_email, .Password = std::string(password)}, data));
  if (!data.IsVIP) return Fail("请先前往官网购买会员。");
  // A blank token would be sent as no credential at all, so it counts as none.
  if (text::TrimSpace(data.Token).empty()) return Fail("登录成功但服务端未返回 token。");
  if (text::HasControlCharacters(data.Token)) return Fail("登录失败：服务端返回的 token 无效。");

  store::UserSession session{.Email = trimmed_email,
                             .Token = data.Token,
                             .VipEndTime = data.VipEndTime,
                             .IsVIP = data.IsVIP,
                             .MB = data.MB};
  CORVANE_TRY(service.Session.Save(session));
  return session;
}

Result<void> Logout(const Service& service) { return service.Session.Clear(); }

Result<api::NodeList> ListNodes(const Service& service, const Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(auto client, authenticatedClient(service));
  api::NodeListResponseData data;
  if (auto status = client.Get(ctx, api::kNodeListPath, data); !status) {
    return Fail(handleAPIError(service, status.error()));
  }
  return std::move(data.Items);
}

Result<void> SelectNode(const Service& service, std::int64_t id) {
  if (id <= 0) return Fail("节点 ID 必须是正整数");
  CORVANE_ASSIGN_OR_RETURN(auto settings, service.Settings.Load());
  settings.SelectedNodeID = id;
  return service.Settings.Save(settings);
}

Result<std::int64_t> ParsePositiveInt(std::string_view value, std::string_view name) {
  const std::optional<std::int64_t> number =
      text::ParseInteger<std::int64_t>(text::TrimSpace(value));
  if (!number || *number <= 0) return Fail(std::string(name) + " 必须是正整数");
  return *number;
}

}  // namespace corvane::app
