// The doctor command: every check that decides whether a start can work, and the report archive.
#include <fmt/format.h>

#include <ostream>
#include <string>

#include "app/doctor.h"
#include "app/report.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/json_output.h"

namespace corvane::cli {
namespace {

std::string_view verdictLabel(app::Verdict verdict) {
  switch (verdict) {
    case app::Verdict::kPassed:
      return "通过";
    case app::Verdict::kWarning:
      return "警告";
    case app::Verdict::kFailed:
      return "失败";
  }
  return "失败";
}

// One line per check, its advice on the next when it did not pass, and a count at the end.
std::string DoctorText(const app::DoctorReport& report) {
  std::string text;
  int counts[3] = {0, 0, 0};
  for (const app::Check& check : report.Checks) {
    ++counts[static_cast<int>(check.Result)];
    // Details quote what the machine reported (paths, version lines, addresses): shown, not obeyed.
    text += fmt::format("[{}] {}：{}\n", verdictLabel(check.Result), check.Title,
                        corvane::text::VisibleControls(check.Detail));
    if (check.Result != app::Verdict::kPassed)
      text += fmt::format("      建议：{}\n", corvane::text::VisibleControls(check.Advice));
  }
  text += fmt::format("共 {} 项：{} 项通过，{} 项警告，{} 项失败\n", report.Checks.size(),
                      counts[0], counts[1], counts[2]);
  return text;
}

}  // namespace

Result<void> doctor(const app::Service& service, Args args, std::ostream& out, std::ostream& err) {
  const bool as_json = WantsJSON(args);
  FlagSet flags("doctor", FlagOutput(as_json, err));
  const std::string& report_path =
      flags.String("report", "", "把检查结果和诊断信息写入 .tar.gz 文件");
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));

  const app::DoctorReport report =
      app::RunDoctor(service, Context::Background().WithTimeout(app::kDoctorDeadline));
  const std::string text = DoctorText(report);
  json::Value reply = app::ToJSON(report);
  if (!report_path.empty()) {
    CORVANE_TRY(app::WriteReport(
        service, {.DoctorText = text, .DoctorJSON = reply, .EngineVersion = report.EngineVersion},
        report_path));
    reply.Set("report", report_path);
  }
  if (as_json) {
    CORVANE_TRY(PrintJSON(out, reply));
  } else {
    out << text;
    if (!report_path.empty())
      out << "报告已写入：" << corvane::text::VisibleControls(report_path) << "\n";
  }
  if (report.Failed()) return Fail("诊断发现问题，请按上面的建议处理。");
  return {};
}

}  // namespace corvane::cli
