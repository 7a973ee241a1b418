// The commands that concern the account and the default node: login, logout, nodes, select.
#include <fmt/format.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "app/service.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/json_output.h"
#include "cli/password.h"
#include "cli/tabwriter.h"

namespace corvane::cli {

Result<void> login(const app::Service& service, std::span<const std::string> args,
                   std::ostream& out, std::ostream& err) {
  const bool as_json = WantsJSON(args);
  FlagSet flags("login", FlagOutput(as_json, err));
  std::string& email = flags.String("email", "", "登录邮箱");
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));

  // Standard output carries only the JSON object, so the prompt goes to standard error.
  auto password = readPassword(as_json ? err : out);
  if (!password) return Fail(password.error());

  // The deadline starts once the password has been typed.
  const Context ctx = Context::Background().WithTimeout(app::kAccountCallDeadline);
  auto session = app::Login(service, ctx, email, *password);
  if (!session) return Fail(session.error());
  if (as_json) {
    return PrintJSON(out, json::Object{{"session", app::ToJSON(app::SessionStatusOf(*session))}});
  }
  out << "登录成功：" << text::VisibleControls(session->Email) << "\n";
  return {};
}

Result<void> logout(const app::Service& service, Args args, std::ostream& out) {
  CORVANE_TRY(app::Logout(service));
  if (WantsJSON(args)) return PrintJSON(out, json::Object{{"ok", true}});
  out << "已退出登录。\n";
  return {};
}

Result<void> nodes(const app::Service& service, Args args, std::ostream& out) {
  const Context ctx = Context::Background().WithTimeout(app::kAccountCallDeadline);
  CORVANE_ASSIGN_OR_RETURN(auto items, app::ListNodes(service, ctx));
  if (WantsJSON(args)) return PrintJSON(out, app::ToJSON(items));
  if (!items || (items)->empty()) {
    out << "暂无节点。\n";
    return {};
  }
  std::string table = "ID\t名称\n";
  for (const auto& item : *items)
    table += fmt::format("{}\t{}\n", item.ID, text::VisibleControls(item.Name));
  // The table is written in one piece; a failure of that write is the command's failure.
  errno = 0;
  out << AlignColumns(table) << std::flush;
  if (!out) return Fail(ErrnoError(errno != 0 ? errno : EIO, "write", "/dev/stdout"));
  return {};
}

Result<void> selectNode(const app::Service& service, std::span<const std::string> args,
                        std::ostream& out) {
  const std::vector<std::string> rest = WithoutJSON(args);
  if (rest.size() != 1) return Fail("用法：corvane select <node-id>");
  CORVANE_ASSIGN_OR_RETURN(auto id, app::ParsePositiveInt(rest[0], "节点 ID"));
  CORVANE_TRY(app::SelectNode(service, id));
  if (rest.size() != args.size()) return PrintJSON(out, json::Object{{"ok", true}});
  out << "已选择节点：" << id << "\n";
  return {};
}

}  // namespace corvane::cli
